// Start-up logic of nq_agent that does not need a running application object:
// installation paths, command-line value handling, the "@" plugin expansion,
// exception descriptions and the run-time text. Everything here is a plain
// function of its arguments (plus the file system where stated), so tests call
// it directly.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include <wx/buffer.h>
#include <wx/strconv.h>

#include <wx/string.h>
#include <wx/datetime.h>

#include "release.h"

namespace nqa {

// The agent version, a build constant; its first three numbers are the release
// numbers that extensions and plugin packages must carry.
constexpr int kVersionMajor = NQ_AGENT_VERSION_MAJOR;
constexpr int kVersionMinor = NQ_AGENT_VERSION_MINOR;
constexpr int kVersionPatch = NQ_AGENT_VERSION_PATCH;
constexpr int kVersionBuild = NQ_AGENT_VERSION_BUILD;
constexpr Release kAgentRelease{kVersionMajor, kVersionMinor, kVersionPatch};
const char* AgentVersion();  // "7.3.0.1180"

// Whether the user's messages locale (the first set of LC_ALL, LC_MESSAGES,
// LANG; null or empty counts as unset) is English or the C/POSIX locale, for
// which the framework's message catalogs translate nothing.
bool IsUntranslatedLocale(const char* lcAll, const char* lcMessages, const char* lang);

// Makes the C library (and with it the framework's conversions) take text as
// UTF-8 whatever the caller's locale says: arguments, file names and messages
// are UTF-8 on this system, and a service or a cron job often runs with no
// locale at all. Only the character type changes; the other categories stay
// the caller's. Call it after any setlocale of the whole locale.
void UseUtf8ForText();

// Folders the agent derives from its own program path.
struct AgentPaths {
  wxString bin;  // the executable's folder
  wxString lib;  // bin + "/lib"
  wxString vq;   // the maker folder ("Obrelo" somewhere in the parent path), else bin
};

// argv0 is taken as given (no search path): ".", ".." and "~" are resolved and
// a relative path is made absolute against cwd (the process's current folder
// when cwd is empty).
AgentPaths DiscoverPaths(const wxString& argv0, const wxString& cwd = wxString());

// Full path of the program, normalised as DiscoverPaths does.
wxString NormalizedProgramPath(const wxString& argv0, const wxString& cwd = wxString());

// The program's arguments as text, each in its own place. The framework's own
// conversion leaves out an argument that does not convert, and the options
// after it shift; here such an argument becomes empty text and `refused`
// holds the index of the first one (-1 when every argument converts), so
// that the command line can be refused instead.
struct ArgumentTexts {
  std::vector<wxWCharBuffer> args;
  int refused = -1;
};
ArgumentTexts ConvertArguments(int argc, char** argv, const wxMBConv& conv);

// An argument shown for a message: printable ASCII as it is, any other byte
// as \xHH.
std::string EscapedArgument(const char* arg);

// Repeats each ";"-separated element of paths once per ","-separated plugin,
// with every "@" replaced by the plugin's name; an empty plugin list leaves the
// paths as they are.
wxString ExpandPathPlugins(const wxString& paths, const wxString& plugins);

// "name=value" (value may be empty or hold further "="); nullopt when there is
// no "=" or it comes first.
struct DomainVar {
  std::string key;
  std::string value;
};
std::optional<DomainVar> ParseDomainVar(const wxString& spec);

// Removes every single and double quote.
wxString StripQuotes(const wxString& value);

// A unit-test script is accepted when it is a pattern ("*" or "?") or names a
// readable file.
bool IsUnitTestScriptAccepted(const wxString& value);

// The run status for a Lua result: 0 for a value that is not a number and
// for zero; a whole number within int as it is; any other number (beyond int,
// with a fraction, not a number at all) 255, so that it never reads as
// success.
int StatusFromLuaNumber(bool isNumber, double value);

// The process exit code for a run status. Only the low eight bits of an exit
// code reach the parent, so a non-zero status such as 256 would read as
// success; those become 255.
int ExitCodeFor(int status);

// Exit code of a worker or foreground agent that could not start (no script
// thread, no event loop): the system-error code of sysexits.h.
constexpr int kWorkerStartFailed = 71;

// Describes the exception in flight. Call only from inside a catch handler.
wxString DescribeCurrentException();

// "NQA <version> exiting. Run time was <%Dd %H:%M:%S.%l>"
wxString ExitMessage(const wxTimeSpan& runTime);

}  // namespace nqa
