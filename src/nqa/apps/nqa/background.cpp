// Background mode: the agent detaches from its caller, becomes a supervisor
// that owns the pid file, and runs the Lua application in a forked worker
// that it restarts after crashes (supervisor_loop.cpp, restart_policy.cpp).
//
// Process tree: the caller's process takes the pid file (its lock), forks and
// exits 0; the first child starts a new session, enters the working folder,
// forks and exits 0; the grandchild, which can never acquire a controlling
// terminal, is the supervisor: it inherits the lock and writes its pid into
// the file. Its standard streams are "/dev/null": every message goes to the
// log file in the working folder (and the system's log). Under a service
// manager that waits for readiness (NOTIFY_SOCKET set) there are no forks:
// the started process is the supervisor (service_notify.h).
//
// SIGHUP, SIGUSR1 and SIGUSR2 are blocked in the supervisor and taken by its
// waits; SIGHUP reopens the log and goes on to the worker, whose handler
// reopens its own.
//
// Settings (environment), for tests and for users without rights in the
// default places:
//   NQ_AGENT_PIDFILE        the pid file (default "/var/run/<appname>.pid")
//   NQ_AGENT_DRIVER_SCRIPT  the driver control script run with "stopmod" when
//                           the worker exits with 3 (default
//                           "/opt/nq_agent/SunOS.init")
#include <pthread.h>
#include <signal.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>

#include <wx/log.h>
#include <wx/utils.h>

#include "agent_app.h"
#include "nqa_core/nqa_core.h"
#include "script_thread.h"
#include "service_notify.h"
#include "supervisor_loop.h"

namespace {

const char kDefaultPidFile[] = "/var/run/%s.pid";
const char kDefaultDriverScript[] = "/opt/nq_agent/SunOS.init";

wxString Setting(const char* variable, const wxString& fallback) {
  wxString value;
  if (wxGetEnv(variable, &value) && !value.empty()) return value;
  return fallback;
}

// Paths as the file system takes them.
std::string FileSystemPath(const wxString& path) {
  const wxCharBuffer buf = path.fn_str();
  return buf.data() != nullptr ? std::string(buf.data()) : std::string();
}

// The supervisor's messages through the framework's log, which writes them to
// the log file: 1 error, 2 warning, 3 message, 5 informational (verbose).
class FrameworkSupervisorLog : public nqa::SupervisorLog {
 public:
  void Log(int level, const std::string& text) override {
    const wxString message = wxString::FromUTF8(text.c_str());
    switch (level) {
      case 1: wxLogError("%s", message); break;
      case 2: wxLogWarning("%s", message); break;
      case 3: wxLogMessage("%s", message); break;
      default: wxLogVerbose("%s", message); break;
    }
  }
  void LogSysError(const std::string& text, int errnum) override {
    wxLogSysError(errnum, "%s", wxString::FromUTF8(text.c_str()));
  }
};

// SIGHUP (a log rotation) reopens the log file and is passed to the worker,
// which does the same; SIGUSR1 and SIGUSR2 are noted and change nothing.
// Called from the supervisor's loop, not in signal context.
void OnSupervisorSignal(int signal, pid_t worker) {
  const char* name = signal == SIGHUP ? "SIGHUP" : signal == SIGUSR1 ? "SIGUSR1" : "SIGUSR2";
  if (signal == SIGHUP) {
    NqaCore::ReopenLogFile();
    if (worker > 0) kill(worker, SIGHUP);
    wxLogVerbose("Received %s: log file reopened%s", name, worker > 0 ? ", signal passed to the worker" : "");
  } else {
    wxLogVerbose("Received %s: ignored", name);
  }
}

bool RunDriverScript(const std::string& program, const std::string& argument, std::string& error) {
  wxArrayString arguments;
  arguments.Add(wxString::FromUTF8(argument.c_str()));
  wxString output, errorText;
  int exitStatus = 0;
  if (NqaCore::Execute(wxString(program.c_str(), wxConvFile), arguments, output, exitStatus, errorText)) return true;
  error = errorText.utf8_str().data();
  return false;
}

}  // namespace

int CAgentApp::RunBackground() {
  m_pidFile = Setting("NQ_AGENT_PIDFILE", wxString::Format(kDefaultPidFile, GetAppName()));
  const wxString driverScript = Setting("NQ_AGENT_DRIVER_SCRIPT", kDefaultDriverScript);

  // Taking the pid file is the check: of several starts only one gets it.
  // The lock then passes down both forks to the supervisor, so there is no
  // moment in which a second start could take it.
  pid_t recorded = 0;
  switch (NqaCore::TakePidFile(m_pidFile, recorded)) {
    case NqaCore::PidFileTake::kHeld:
      wxLogError("%.128s present, exiting", m_pidFile);
      exit(1);
    case NqaCore::PidFileTake::kFailed:
      // Without the pid file a second agent could start beside this one.
      exit(1);
    case NqaCore::PidFileTake::kTaken:
      if (recorded != 0)
        wxLogVerbose("%.128s present (pid=%d), but doesn't seem to be running.", m_pidFile,
                     static_cast<int>(recorded));
      break;
  }

  // Under a service manager that waits for readiness the process it started
  // stays the supervisor: it is already detached, and its end is the
  // service's end.
  const bool detach = !nqa::ServiceManagerListens();
  // The parents end at once: nothing of theirs (buffers, atexit work) is to
  // run twice.
  pid_t child = detach ? fork() : 0;
  if (child < 0) {
    wxLogSysError("Unable to fork");
    return -1;
  }
  if (child > 0) _exit(0);

  // Its own process group in any case: the stop is passed to the group. (A
  // service manager has made it a session leader already; then this fails.)
  setsid();
  const wxCharBuffer work = m_dom->GetWxString("app.path.work").mb_str();
  if (chdir(work.data() != nullptr ? work.data() : "") != 0) {
    // Not fatal: the agent's files are addressed by absolute paths.
  }

  child = detach ? fork() : 0;
  if (child < 0) {
    wxLogSysError("Unable to do 2nd fork");
    return -1;
  }
  if (child > 0) _exit(0);

  // Each on its own: one that fails leaves the others to be redirected.
  // Nothing is written to them from here on, so a failure changes nothing.
  FILE* reopened[] = {freopen("/dev/null", "r", stdin), freopen("/dev/null", "w", stdout),
                      freopen("/dev/null", "w", stderr)};
  (void)reopened;
  // Held for the supervisor's waits from the start, so that none of them can
  // end it before the loop takes them (the workers let them through again).
  sigset_t notices;
  sigemptyset(&notices);
  for (int signal : {SIGHUP, SIGUSR1, SIGUSR2}) sigaddset(&notices, signal);
  sigprocmask(SIG_BLOCK, &notices, nullptr);
  if (!NqaCore::WritePidFile(m_pidFile)) return 1;

  nqa::RealSupervisorOs os;
  os.execute = RunDriverScript;
  os.removeFile = [](const std::string& path) { NqaCore::RemovePidFile(wxString(path.c_str(), wxConvFile)); };
  os.onSignal = [&os](int signal) { OnSupervisorSignal(signal, os.Worker()); };
  FrameworkSupervisorLog log;
  const nqa::SupervisorConfig config{FileSystemPath(m_pidFile), FileSystemPath(driverScript)};
  return nqa::RunSupervisor(config, os, log, [this, notices] {
    // The lock is the supervisor's: it must end with the supervisor.
    NqaCore::ClosePidFile();
    // SIGHUP reopens the worker's log too; SIGUSR1 and SIGUSR2 do nothing
    // until the script thread sets their handler.
    InstallReopenLogHandler();
    signal(SIGUSR1, SIG_IGN);
    signal(SIGUSR2, SIG_IGN);
    pthread_sigmask(SIG_UNBLOCK, &notices, nullptr);
    RunWorker();
  });
}
