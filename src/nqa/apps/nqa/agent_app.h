// The nq_agent application object. The framework creates exactly one CAgentApp
// and drives it through OnInit, OnRun and OnExit on the main thread. It owns
// the DOM root and the Lua interpreter; the script thread (script_thread.cpp)
// runs all Lua code, and the main thread only starts, waits and cleans up.
//
// Files: agent_app.cpp (construction, OnInit, OpenSSL once-flags, the
// command-line hooks over cmdline.h), run.cpp (OnRun), background.cpp
// (supervisor and pid file), worker.cpp (the worker step), exit_report.cpp
// (OnExit, OnUnhandledException), lua_host.cpp, script_thread.cpp,
// app_passes.cpp (the plugin passes of plugins.h and the archive list of
// archive_path.h, given the DOM and the release). The modules they call
// (cmdline.h, plugins.h, archive_path.h, trace.h) know nothing of this class.
#pragma once

#include <string>

#include <wx/app.h>
#include <wx/apptrait.h>
#include <wx/cmdline.h>
#include <wx/datetime.h>
#include <wx/intl.h>
#include <wx/stream.h>
#include <wx/string.h>

#include "trace.h"

struct lua_State;
class wxFileName;
class wxZipEntry;

namespace NqaCore {
class CDom;
class CLuaInterpreter;
}  // namespace NqaCore

class CAgentAppTraits : public wxConsoleAppTraits {
 public:
  wxLog* CreateLogTarget() override;
};

class CAgentApp : public wxAppConsole {
 public:
  static const char* const s_Trace;  // nqa::kTraceModule, "Appl"

  CAgentApp();
  ~CAgentApp() override;

  bool OnInit() override;
  int OnRun() override;
  int OnExit() override;
  void OnInitCmdLine(wxCmdLineParser& parser) override;
  bool OnCmdLineParsed(wxCmdLineParser& parser) override;
  void OnUnhandledException() override;
  wxAppTraits* CreateTraits() override;

  // Called before the framework starts, for an argument that is not valid
  // text: OnInit then refuses the command line (message and usage, status
  // 255) without parsing it.
  static void RefuseArgument(int index, const std::string& shown);

  // Each runs its body at most once per process.
  static void StartupInit();
  static void TerminationCleanup();

  // Lua host.
  int CreateLua();  // constructs m_lua and runs SetupLua in protected mode
  int SetupLua();
  static int SetupLua(lua_State* L);
  int RunChunk(wxInputStream& input, wxOutputStream& output, const wxString& chunkName);
  int RunCodeSnippet(const wxString& code);
  int RunAppMethod(const wchar_t* methodName);

  // Application-module lifecycle, on the script thread.
  int OnRunScript();
  int RunAppInteractively();
  int RunAppInit();
  int RunAppMain();
  int RunAppShutdown();
  int RunUnitTests();

  // Process supervision: the worker step (worker.cpp) never returns;
  // background mode (background.cpp) returns the supervisor's exit status.
  // OnRun calls either; background mode calls the worker step in each worker.
  [[noreturn]] void RunWorker();
  int RunBackground();

  // Plugin passes (plugins.cpp). The static callbacks take the application
  // object as context and answer false without one.
  void UninstallOldPlugins();
  void InstallNewPlugins();
  static bool CheckNQPVersion(const wxFileName& package);
  static bool InstallPluginZipCB(void* context, wxZipEntry* entry, const wxString* destinationPath);
  bool InstallPluginZipCB(wxZipEntry* entry);
  static bool UninstallPluginZipCB(void* context, wxZipEntry* entry, const wxString* destinationPath);
  bool UninstallPluginZipCB(wxZipEntry* entry, const wxString* destinationPath);

  // Lua code archive list.
  void ExpandZippath();
  bool ExtensionVersionIsOK(const wxString& archivePath);

  NqaCore::CDom* Dom() const { return m_dom; }
  bool IsAgent() const { return m_isAgent; }
  bool IsBackground() const { return m_background; }

 private:
  bool m_installPlugins = false;
  bool m_isAgent = false;
  bool m_background = false;
  wxString m_extDir;
  wxLocale m_locale;
  NqaCore::CDom* m_dom = nullptr;
  NqaCore::CLuaInterpreter* m_lua = nullptr;
  wxDateTime m_startTime;
  wxString m_unitTestScript;
  wxString m_zipPath;
  wxString m_pidFile;
};

wxDECLARE_APP(CAgentApp);
