// nq_test_sanitizer.h: whether this test program was built with a sanitizer.
// A few tests measure what only a plain build shows: the process's raw
// memory (the sanitizer's shadow and quarantine are in it), or how the
// program ends under a tight process or descriptor limit (the sanitizer's
// runtime needs threads and descriptors of its own before main).
#pragma once

namespace nq_test {

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kUnderSanitizer = true;
#else
constexpr bool kUnderSanitizer = false;
#endif

}  // namespace nq_test
