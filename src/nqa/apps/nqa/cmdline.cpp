#include "cmdline.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <memory>

#include <wx/config.h>
#include <wx/convauto.h>
#include <wx/filefn.h>
#include <wx/fileconf.h>
#include <wx/filename.h>
#include <wx/utils.h>

#include "agent_logic.h"
#include "options.h"
#include "nqa_core/nqa_core.h"

namespace nqa {

const char* const kDefaultAgentTrace = "Appl,Cmd,Srvc,nqa.Heartbeat,nqa.ListenThread,nqa.PluginUtils";

namespace {

constexpr int kNormalizeFlags = wxPATH_NORM_DOTS | wxPATH_NORM_TILDE | wxPATH_NORM_ABSOLUTE;

// The working folder holds this instance's data and is for the agent alone.
// Owner rwx: a folder without its execute bit cannot even be entered.
constexpr int kWorkdirPermissions = 0700;

const char kSqlitePrefix[] = "sqlite.config";
constexpr size_t kMaxSqliteKeys = 64;

// An optional sign and decimal digits, blanks around them allowed.
bool IsWholeNumber(wxString text) {
  text.Trim(true).Trim(false);
  size_t i = text.length() > 0 && (text[0] == '+' || text[0] == '-') ? 1 : 0;
  if (i == text.length()) return false;
  for (; i < text.length(); ++i)
    if (text[i] < '0' || text[i] > '9') return false;
  return true;
}

wxString StringOption(const wxCmdLineParser& parser, const char* name) {
  wxString value;
  parser.Found(name, &value);
  return value;
}

wxString WorkingFolder(const wxCmdLineParser& parser, const wxString& exePath) {
  wxFileName folder;
  wxString given;
  if (parser.Found("workdir", &given)) {
    folder.AssignDir(wxExpandEnvVars(given));
  } else {
    folder.AssignDir(wxFileName(exePath).GetPath(wxPATH_GET_VOLUME | wxPATH_GET_SEPARATOR));
    folder.AppendDir("work");
  }
  folder.Normalize(kNormalizeFlags);
  return folder.GetPath(wxPATH_GET_VOLUME);
}

// Why the working folder may not be used, or empty. Whoever else owns it or
// may write to it could plant the configuration the agent reads, or a FIFO or
// symlink where it writes its log and databases. Root owns the system's own
// folders and is trusted. A missing folder is not judged here: nothing is
// read from it.
wxString WorkingFolderProblem(const wxString& folder) {
  struct stat st;
  if (stat(folder.fn_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return wxString();
  if (st.st_uid != geteuid() && st.st_uid != 0)
    return wxString::Format("it belongs to another user (uid %u)", static_cast<unsigned>(st.st_uid));
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0)
    return wxString::Format("group or others may write to it (mode %04o)",
                            static_cast<unsigned>(st.st_mode & 07777));
  // Whoever may rename a folder on the way could swap the whole tree, so
  // every parent up to the root is held to the same rule, the real path
  // taken as symlinks lead. A folder that others may write to is fine when
  // sticky: there only the owner of an entry (us, or root, as checked one
  // level down) may rename or remove it.
  char* real = realpath(folder.fn_str(), nullptr);
  if (real == nullptr) return wxString();
  std::string path = real;
  free(real);
  while (path.size() > 1) {
    const size_t slash = path.rfind('/');
    path.erase(slash == 0 ? 1 : slash);
    if (stat(path.c_str(), &st) != 0) break;
    const wxString shown = wxString::FromUTF8(path.c_str());
    if (st.st_uid != geteuid() && st.st_uid != 0)
      return wxString::Format("its parent folder '%s' belongs to another user (uid %u)", shown,
                              static_cast<unsigned>(st.st_uid));
    if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0 && (st.st_mode & S_ISVTX) == 0)
      return wxString::Format("group or others may write to its parent folder '%s' (mode %04o)", shown,
                              static_cast<unsigned>(st.st_mode & 07777));
  }
  return wxString();
}

// Whether the configuration file may be read: absent (or out of reach: then
// the defaults apply), or a regular file that is not a symlink (a FIFO would
// stall the start). Looked at, not opened: in a folder that only the agent's
// user controls, nothing can swap it before the framework reads it.
bool ConfigurationFileUsable(const wxString& path) {
  struct stat st;
  return lstat(path.fn_str(), &st) != 0 || S_ISREG(st.st_mode);
}

}  // namespace

std::string InvalidDomainVarWarning(const std::string& value) {
  return "Ignoring invalid domain variable specification '" + value + "': expected name=value format\n";
}

bool ApplyCommandLine(const wxCmdLineParser& parser, const wxString& argv0, NqaCore::CDom& dom,
                      CmdLineState& state) {
  const wxString exePath = NormalizedProgramPath(argv0);
  dom.SetWx("app.path.exe", exePath);

  parser.Found("appname", &state.appName);
  dom.SetWx("app.name", state.appName);
  state.isAgent = state.appName == "nq_agent";

  if (parser.Found("background")) {
    dom.Set("app.background", true);
    state.background = true;
  }
  state.installPlugins = parser.Found("install_plugins");
  parser.Found("extdir", &state.extDir);

  const wxString plugins = StringOption(parser, "plugins");
  if (parser.Found("plugins")) dom.SetWx("app.plugins", plugins);

  wxString value;
  if (parser.Found("lua_cpath", &value)) dom.SetWx("app.lua.cpath", ExpandPathPlugins(value, plugins));
  if (parser.Found("lua_path", &value)) dom.SetWx("app.lua.path", ExpandPathPlugins(value, plugins));
  state.zipPath = ExpandPathPlugins(StringOption(parser, "zippath"), plugins);

  const wxString workdir = WorkingFolder(parser, exePath);
  // A folder that cannot be created is not reported; whatever else sits at
  // that path is left as it is.
  if (!wxDirExists(workdir) && wxFileName::Mkdir(workdir, kWorkdirPermissions, wxPATH_MKDIR_FULL))
    NqaCore::SecureFileOrDirectory(workdir, false);
  // Checked before the folder reaches the DOM: the log target opens its file
  // there as soon as it knows the folder.
  if (const wxString problem = WorkingFolderProblem(workdir); !problem.empty()) {
    fprintf(stderr, "Refusing the working folder '%s': %s\n", static_cast<const char*>(workdir.utf8_str()),
            static_cast<const char*>(problem.utf8_str()));
    return false;
  }
  const wxString ini = wxFileName(workdir, "nq_agent", "ini").GetFullPath();
  if (!ConfigurationFileUsable(ini)) {
    fprintf(stderr, "Refusing the configuration file '%s': not a regular file\n",
            static_cast<const char*>(ini.utf8_str()));
    return false;
  }
  dom.SetWx("app.path.work", workdir);
  dom.SetWx("app.path.ini", ini);
  dom.SetWx("app.path.ini.global", wxFileConfig::GetGlobalFile("nq_agent").GetFullPath());

  if (parser.Found("trace", &value)) dom.SetWx("app.trace", StripQuotes(value));

  // Each -d sets its own variable, in command-line order (Found would only
  // give the last one).
  for (const wxCmdLineArg& arg : parser.GetArguments()) {
    if (arg.GetKind() != wxCMD_LINE_OPTION || arg.GetLongName() != "domain_var") continue;
    value = arg.GetStrVal();
    if (const auto var = ParseDomainVar(value)) {
      dom.Set(var->key, var->value);
    } else {
      fputs(InvalidDomainVarWarning(std::string(value.utf8_str())).c_str(), stderr);
    }
  }

  if (parser.Found("unittest", &value)) {
    if (IsUnitTestScriptAccepted(value)) {
      state.unitTestScript = value;
      dom.Set("app.mode.unittest", true);
    } else {
      // No line end: kept as callers and readers of standard error see it.
      fprintf(stderr, "%s: not found", static_cast<const char*>(value.utf8_str()));
    }
  }
  if (parser.Found("test")) dom.Set("app.mode.unittest", true);
  return true;
}

wxConfigBase* OpenConfiguration(NqaCore::CDom& dom, const wxString& appName, const wxString& vendorName) {
  auto* cfg = new wxFileConfig(appName, vendorName, dom.GetWxString("app.path.ini"),
                               dom.GetWxString("app.path.ini.global"),
                               wxCONFIG_USE_LOCAL_FILE | wxCONFIG_USE_GLOBAL_FILE, wxConvAuto());
  delete wxConfigBase::Set(cfg);
  return cfg;
}

void ApplyConfiguration(wxConfigBase& cfg, NqaCore::CDom& dom, bool isAgent, const wxString& appName) {
  wxString trace;
  if (isAgent)
    cfg.Read("Trace", &trace, kDefaultAgentTrace);
  else
    cfg.Read(appName + ".Trace", &trace, wxString());

  wxString fips;
  if (cfg.Read("FIPSMode", &fips)) dom.SetWx("app.fipsmode", fips);
  dom.SetWx("app.trace+", trace);

  long dumpLevel = 0;
  if (!cfg.Read("DumpLevel", &dumpLevel)) dumpLevel = 0;
  dom.Set("app.fulldump", dumpLevel != 0);

  // Bounds of the event database: the configured numbers, or the defaults.
  const struct {
    const char* key;
    const char* domKey;
    int64_t fallback;
  } retention[] = {{"EventMaxCount", "app.events.maxcount", kDefaultEventMaxCount},
                   {"EventMaxDays", "app.events.maxdays", kDefaultEventMaxDays}};
  for (const auto& r : retention) {
    wxLongLong_t number = 0;
    dom.SetWx(r.domKey, cfg.Read(r.key, &number) ? static_cast<int64_t>(number) : r.fallback);
  }

  wxString name;
  long cookie = 0;
  // SQLite has a handful of settings: a file with thousands of such keys is
  // a mistake, and costs every start its time. Each kind of problem is
  // reported once.
  size_t taken = 0, passedOver = 0;
  wxArrayString outOfRange;
  for (bool more = cfg.GetFirstEntry(name, cookie); more; more = cfg.GetNextEntry(name, cookie)) {
    if (!name.StartsWith(kSqlitePrefix)) continue;
    if (taken == kMaxSqliteKeys) {
      ++passedOver;
      continue;
    }
    ++taken;
    wxLongLong_t number = 0;
    if (cfg.Read(name, &number)) {
      dom.SetWx(name, static_cast<int64_t>(number));
    } else if (IsWholeNumber(cfg.Read(name, wxString()))) {
      // Digits that do not fit a 64-bit integer; other text is simply not
      // an integer and is passed over.
      outOfRange.Add(name);
    }
  }
  if (!outOfRange.empty())
    wxLogWarning("SQLite settings out of the 64-bit integer range ignored: %s", wxJoin(outOfRange, ' ', '\0'));
  if (passedOver > 0)
    wxLogWarning("Only the first %zu '%s' keys of the configuration are used; %zu more ignored", kMaxSqliteKeys,
                 kSqlitePrefix, passedOver);
}

}  // namespace nqa
