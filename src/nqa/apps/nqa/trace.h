// The agent's trace module. Everything the agent traces is written under one
// module name, so that "Appl" in the trace list enables all of it; the
// application object, the plugin passes and the archive list share it
// without depending on one another.
#pragma once

#include <wx/string.h>

#include "nqa_core/log.h"

namespace nqa {

inline constexpr char kTraceModule[] = "Appl";

}  // namespace nqa

// The text is formatted only when the module is enabled.
#define NQA_TRACE(...)                                                                                   \
  do {                                                                                                   \
    if (NqaCore::LogTraceIsEnabled(nqa::kTraceModule))                                                   \
      NqaCore::LogTrace(nqa::kTraceModule, __FILE__, __LINE__, __func__, wxString::Format(__VA_ARGS__)); \
  } while (0)
