// The application module's lifecycle on the script thread.
//
// Signals: the main thread blocks SIGTERM before starting this thread, so the
// mask is inherited; RunAppInit blocks SIGINT and SIGTERM here as well. In
// background mode this thread takes SIGTERM synchronously with sigwait; in the
// foreground SIGINT reaches NqaSignalHandler on the main thread.
#include "script_thread.h"

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <memory>

#include <wx/log.h>
#include <wx/thread.h>
#include <wx/sstream.h>
#include <wx/wfstream.h>

#include "agent_app.h"
#include "agent_logic.h"
#include "lua_host.h"
#include "nqa_core/nqa_core.h"
#include "plugins.h"
#include "service_notify.h"

namespace {

// Hooks for an outside profiler around the idle wait; none is linked here.
void profiler_idle() {}
void profiler_running() {}

// The unit-test run is given this long before SIGALRM interrupts a blocking call.
constexpr unsigned kUnitTestAlarmSeconds = 600;

void SetDisposition(int signal, void (*handler)(int), int flags) {
  struct sigaction action = {};
  action.sa_handler = handler;
  sigemptyset(&action.sa_mask);
  action.sa_flags = flags;
  sigaction(signal, &action, nullptr);
}

}  // namespace

void NqaSignalHandler(int signal) {
  if (signal == SIGINT || signal == SIGTERM) _exit(0);
}

void NqaReopenLogHandler(int /*signal*/) { NqaCore::ReopenLogFile(); }

void InstallReopenLogHandler() { SetDisposition(SIGHUP, NqaReopenLogHandler, SA_RESTART); }

int CScriptThread::OnRun() {
  // This thread logs straight to the (thread-safe) log target rather than
  // through the framework's buffer for the main thread: a run that ends the
  // process from here would otherwise lose its last warnings.
  wxLog::SetThreadActiveTarget(wxLog::GetActiveTarget());
  CAgentApp& app = wxGetApp();
  const int status = app.OnRunScript();
  if (!app.IsAgent() && !app.IsBackground()) {
    CAgentApp::TerminationCleanup();
    // Ends the process from this thread while the main thread is still in
    // its loop: exit() would run the static destructors here, under the main
    // thread's feet (mutexes destroyed while it holds them). Output is flushed
    // and the process ends without them.
    fflush(nullptr);
    _exit(nqa::ExitCodeFor(status));
  }
  // Wake the main loop and end it with the status. The exit request runs on
  // the main thread, which owns the loop, and also works when this thread
  // finishes before the loop has started. Queuing the request wakes the loop
  // only after the request is visible to it, so the loop could take the
  // request, end and be destroyed while this thread is still waking it: the
  // request therefore waits until this thread is done posting.
  auto posted = std::make_shared<wxSemaphore>(0, 1);
  app.QueueEvent(new wxIdleEvent);
  app.CallAfter([status, posted] {
    posted->Wait();
    if (wxEventLoopBase* loop = wxGetApp().GetMainLoop()) loop->ScheduleExit(status);
  });
  posted->Post();
  return status;
}

int CAgentApp::OnRunScript() {
  if (!m_background) return RunAppInteractively();

  int status = RunAppInit();
  if (status != 0) return status;
  nqa::NotifyReady();
  status = RunAppMain();
  if (status != 0) return status;

  sigset_t term;
  sigemptyset(&term);
  sigaddset(&term, SIGTERM);
  int caught = 0;
  profiler_idle();
  const int rc = sigwait(&term, &caught);
  profiler_running();
  if (rc != 0)
    wxLogSysError(rc, "sigwait");
  else
    wxLogWarning("sigwait(): caught signal %d", caught);

  status = RunAppShutdown();
  pthread_sigmask(SIG_UNBLOCK, &term, nullptr);
  return status;
}

int CAgentApp::RunAppInteractively() {
  int status = RunAppInit();
  if (status != 0) return status;
  status = m_unitTestScript.empty() ? RunAppMain() : RunUnitTests();
  if (status != 0) return status;
  return RunAppShutdown();
}

int CAgentApp::RunAppInit() {
  // Whatever start this is, a plugin pass cut short by the last one is
  // finished or undone first.
  nqa::RecoverPluginPasses(*m_dom, &CAgentApp::UninstallPluginZipCB, this);
  if (m_installPlugins) {
    UninstallOldPlugins();
    InstallNewPlugins();
  }
  ExpandZippath();

  SetDisposition(SIGINT, NqaSignalHandler, SA_RESTART);
  SetDisposition(SIGTERM, NqaSignalHandler, SA_RESTART);
  SetDisposition(SIGUSR1, NqaSignalHandler, SA_RESTART);
  SetDisposition(SIGUSR2, NqaSignalHandler, SA_RESTART);
  SetDisposition(NqaCore::CRunnable::SigThreadDelete, NqaSignalHandler, 0);
  // A rotation's SIGHUP, passed on by the supervisor (or sent by hand).
  InstallReopenLogHandler();
  sigset_t intTerm;
  sigemptyset(&intTerm);
  sigaddset(&intTerm, SIGINT);
  sigaddset(&intTerm, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &intTerm, nullptr);
  SetDisposition(SIGALRM, NqaSignalHandler, 0);
  SetDisposition(SIGPIPE, SIG_IGN, SA_RESTART);

  int status = CreateLua();
  if (status != 0) return status;
  // The application name comes from the command line: quoted, not pasted,
  // so that "]]" in it cannot end the string.
  status = RunCodeSnippet("nqaAppModule = require(" + nqa::LuaQuoted(GetAppName()) + ");");
  if (status != 0) return status;
  return RunAppMethod(L"init");
}

int CAgentApp::RunAppMain() { return RunAppMethod(L"main"); }

int CAgentApp::RunAppShutdown() { return RunAppMethod(L"shutdown"); }

int CAgentApp::RunUnitTests() {
  if (m_unitTestScript.empty()) return 0;

  wxFFileOutputStream output(stdout);
  alarm(kUnitTestAlarmSeconds);
  wxStringInputStream chunk(nqa::UnitTestChunk(m_unitTestScript));
  const int status = RunChunk(chunk, output, "tests.nqaunit");
  output.Sync();
  output.GetFile()->Detach();
  if (status != 0) fprintf(stderr, "%s\n", static_cast<const char*>(m_lua->GetErrorInfo().utf8_str()));
  return status;
}
