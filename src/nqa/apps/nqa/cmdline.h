// The agent's command line and configuration file, as plain functions over a
// parser, a configuration object and the DOM, so that tests drive them without
// an application object. CAgentApp::OnInitCmdLine/OnCmdLineParsed call them.
#pragma once

#include <cstdint>
#include <string>

#include <wx/cmdline.h>
#include <wx/confbase.h>
#include <wx/string.h>

#include "options.h"

namespace NqaCore {
class CDom;
}

namespace nqa {

// The default trace list of the agent when the configuration has no "Trace".
extern const char* const kDefaultAgentTrace;

// How many agent events, and how many days of them, the event database keeps
// when the configuration has no "EventMaxCount"/"EventMaxDays".
constexpr int64_t kDefaultEventMaxCount = 10000;
constexpr int64_t kDefaultEventMaxDays = 90;

// What the command line decides beyond the DOM.
struct CmdLineState {
  wxString appName;  // in: the framework's default name; out: the name in force
  bool isAgent = false;
  bool background = false;
  bool installPlugins = false;
  wxString extDir;
  wxString zipPath;
  wxString unitTestScript;
};

// The line written to standard error for a -d value with no name before an
// "=" (the value as given, in UTF-8); nothing is set for it.
std::string InvalidDomainVarWarning(const std::string& value);

// Everything the parsed options write: DOM keys, the working folder (created
// owner-only when missing) and the state above. argv0 is the program path.
// False, with the reason on standard error, when the working folder belongs
// to another user or group or others may write to it, or when its
// "nq_agent.ini" is there but not a regular file: the agent must not start.
bool ApplyCommandLine(const wxCmdLineParser& parser, const wxString& argv0, NqaCore::CDom& dom,
                      CmdLineState& state);

// Reads "Trace"/"<app>.Trace", "FIPSMode", "DumpLevel", "EventMaxCount",
// "EventMaxDays" and "sqlite.config*" from the root group of cfg into the DOM.
void ApplyConfiguration(wxConfigBase& cfg, NqaCore::CDom& dom, bool isAgent, const wxString& appName);

// Opens the local ("app.path.ini") and global ("app.path.ini.global") files
// named in the DOM, local values over global ones, and makes the result the
// process-wide configuration. Returns it (owned by the framework).
wxConfigBase* OpenConfiguration(NqaCore::CDom& dom, const wxString& appName, const wxString& vendorName);

}  // namespace nqa
