#pragma once

#include <wx/cmdline.h>

namespace nqa {

// The thirteen agent options and the script parameters (after the framework's
// own help and verbose options).
void AddCommandLineOptions(wxCmdLineParser& parser);

}  // namespace nqa
