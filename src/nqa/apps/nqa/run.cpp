// OnRun: the run step of the application. In the foreground the process runs
// the worker step itself. Background mode (a supervisor that forks and
// restarts the worker) belongs in supervisor.cpp; until it exists the agent
// refuses --background.
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <memory>

#include <wx/log.h>

#include "agent_app.h"
#include "agent_logic.h"
#include "nqa_core/nqa_core.h"
#include "script_thread.h"

namespace {

// Every log level, for a console run.
constexpr wxLogLevel kForegroundLogLevel = 10000;

// The worker step: the script thread runs the Lua application while the main
// thread runs the event loop that the script thread ends. Never returns.
[[noreturn]] void RunWorker(CAgentApp& app) {
  // Blocked before the script thread starts so that it inherits the mask and
  // takes SIGTERM synchronously (background) while the main thread never does.
  sigset_t term;
  sigemptyset(&term);
  sigaddset(&term, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &term, nullptr);

  auto thread = std::make_unique<CScriptThread>();
  thread->SetDom(app.Dom());
  thread->start(50, true, 0);
  const int status = app.wxAppConsoleBase::OnRun();
  thread->requestExit();
  thread->join();
  CAgentApp::TerminationCleanup();
  exit(nqa::ExitCodeFor(status));
}

}  // namespace

int CAgentApp::OnRun() {
  if (m_background) {
    fputs("nq_agent: background mode is not available yet; run without --background\n", stderr);
    return 1;
  }
  wxLog::SetLogLevel(kForegroundLogLevel);
  RunWorker(*this);
}
