// nqa_core/export.h
//
// NQA_CORE_API marks the names the core library exports; everything else in
// libnqa_core.so is hidden. Include it through the other nqa_core headers.
#pragma once

#if defined(NQA_CORE_BUILDING)
#define NQA_CORE_API __attribute__((visibility("default")))
#else
#define NQA_CORE_API
#endif
