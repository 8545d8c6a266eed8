// RunWorker: the worker step, in the worker process of background mode (the
// supervisor of background.cpp forks it) or in the agent itself in the
// foreground (run.cpp). It calls neither of them.
#include <pthread.h>
#include <signal.h>

#include <cstdlib>
#include <memory>

#include <wx/apptrait.h>
#include <wx/evtloop.h>
#include <wx/log.h>

#include "agent_app.h"
#include "agent_logic.h"
#include "script_thread.h"
#include "service_notify.h"
#include "supervisor_loop.h"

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
