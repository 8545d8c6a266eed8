// OnRun: the run step of the application. FIPS mode first; then either the
// worker step in this process (foreground) or background mode, where
// background.cpp turns the process into a supervisor that forks the worker.
#include <signal.h>

#include <cstdlib>
#include <memory>
#include <string>

#include <wx/apptrait.h>
#include <wx/evtloop.h>
#include <wx/filename.h>
#include <wx/log.h>
#include <wx/utils.h>

#include "agent_app.h"
#include "agent_logic.h"
#include "nqa_core/nqa_core.h"
#include "openssl_compat.h"
#include "script_thread.h"
#include "supervisor_loop.h"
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

namespace {

// A worker (or foreground agent) that cannot start ends at once, with a
// status of its own, rather than idling without its script thread.
[[noreturn]] void FailStart(const wxString& what) {
  wxLogError("%s; exiting", what);
  wxLog::FlushActive();
  exit(nqa::kWorkerStartFailed);
}

}  // namespace

// The worker step: the script thread runs the Lua application while the main
// thread runs the event loop that the script thread ends. Never returns.
void CAgentApp::RunWorker() {
  // In background mode SIGTERM is blocked before the script thread starts so
  // that it inherits the mask and takes SIGTERM synchronously while the main
  // thread never does. In the foreground nothing waits for it that way: it
  // stays deliverable to the main thread, which it ends (NqaSignalHandler,
  // or the default action before the handler is installed).
  if (m_background) {
    sigset_t term;
    sigemptyset(&term);
    sigaddset(&term, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &term, nullptr);
  }

  // The log target is made here, on the main thread, for the script thread to
  // share.
  wxLog::GetActiveTarget();
  // The main loop comes first: one that could not get its descriptors (its
  // wake-up pipe, say) would fail under the script thread's feet.
  std::unique_ptr<wxEventLoopBase> loop(GetTraits() != nullptr ? GetTraits()->CreateEventLoop() : nullptr);
  if (!loop || !loop->IsOk()) FailStart("Cannot create the main event loop");
  auto thread = std::make_unique<CScriptThread>();
  thread->SetDom(m_dom);
  if (!thread->start(50, true, 0)) FailStart("Cannot start the script thread");
  nqa::ReportWorkerStarted();
  if (m_background) nqa::StartWatchdogFeed();

  // What the framework's main loop step does, with the loop made above.
  m_mainLoop = loop.get();
  OnLaunched();
  const int status = m_mainLoop->Run();
  m_mainLoop = nullptr;
  loop.reset();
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
