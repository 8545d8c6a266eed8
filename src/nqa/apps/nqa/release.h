// The release numbers (major.minor.patch) that extension archives and plugin
// packages must carry. The agent passes its own in; tests pass others.
#pragma once

#include <wx/string.h>

namespace nqa {

struct Release {
  int major;
  int minor;
  int patch;

  wxString Text() const { return wxString::Format("%d.%d.%d", major, minor, patch); }
};

}  // namespace nqa
