// OnRun: the run step of the application. FIPS mode first; then either the
// worker step in this process (foreground) or background mode, where
// background.cpp turns the process into a supervisor that forks the worker.
#include <signal.h>

#include <cstdlib>
#include <memory>
#include <string>

#include <wx/filename.h>
#include <wx/log.h>
#include <wx/utils.h>

#include "agent_app.h"
#include "agent_logic.h"
#include "nqa_core/nqa_core.h"
#include "openssl_compat.h"
#include "script_thread.h"
#include "service_notify.h"

namespace {

// Every log level, for a console run.
constexpr wxLogLevel kForegroundLogLevel = 10000;

// Switches OpenSSL to FIPS mode when "app.fipsmode" asks for it. False when
// FIPS was asked for, exists in this OpenSSL and still could not be entered:
// the agent must not then run without it.
bool EnterFipsModeIfConfigured(NqaCore::CDom& dom) {
  const wxString mode = dom.GetWxString("app.fipsmode");
  if (mode.empty() || mode.IsSameAs("0", false)) {
    NQA_TRACE("FIPS mode is OFF");
    return true;
  }
  wxFileName engines = wxFileName::DirName(dom.GetWxString("app.path.lib"));
  engines.AppendDir("engines");
  const wxString enginesPath = engines.GetPath(wxPATH_GET_VOLUME);
  [[maybe_unused]] const bool setEnginesVariable = wxSetEnv("OPENSSL_ENGINES", enginesPath);
  wxASSERT(setEnginesVariable);
  wxLogVerbose("OPENSSL_ENGINES = %s", enginesPath);

  std::string error;
  switch (nqa::ssl::EnterFipsMode(error)) {
    case nqa::ssl::FipsResult::kOn:
      NQA_TRACE("FIPS mode is ON");
      return true;
    case nqa::ssl::FipsResult::kNotSupported:
      wxLogWarning("Tried to enter FIPS mode but failed: %s", error);
      return true;
    case nqa::ssl::FipsResult::kFailed:
      wxLogWarning("Tried to enter FIPS mode but failed: %s", error);
      wxLogError("Failed to enter FIPS mode. Exiting.");
      return false;
  }
  return false;
}

}  // namespace

// The worker step: the script thread runs the Lua application while the main
// thread runs the event loop that the script thread ends. Never returns.
void CAgentApp::RunWorker() {
  // Blocked before the script thread starts so that it inherits the mask and
  // takes SIGTERM synchronously (background) while the main thread never does.
  sigset_t term;
  sigemptyset(&term);
  sigaddset(&term, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &term, nullptr);

  // The log target is made here, on the main thread, for the script thread to
  // share.
  wxLog::GetActiveTarget();
  auto thread = std::make_unique<CScriptThread>();
  thread->SetDom(m_dom);
  thread->start(50, true, 0);
  if (m_background) nqa::StartWatchdogFeed();
  const int status = wxAppConsoleBase::OnRun();
  thread->requestExit();
  thread->join();
  TerminationCleanup();
  // Messages the script thread logged last (the stop it caught, say) wait in
  // the framework's buffer for the main thread; write them before leaving.
  wxLog::FlushActive();
  exit(nqa::ExitCodeFor(status));
}

int CAgentApp::OnRun() {
  // The failure must reach the caller, also the one that started a daemon.
  if (!EnterFipsModeIfConfigured(*m_dom)) return 1;
  if (m_background) return RunBackground();
  wxLog::SetLogLevel(kForegroundLogLevel);
  RunWorker();
}
