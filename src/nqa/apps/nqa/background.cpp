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
#include <cstring>
#include <fcntl.h>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include <wx/filename.h>
#include <wx/log.h>
#include <wx/utils.h>

#include "agent_app.h"
#include "nqa_core/nqa_core.h"
#include "process_signals.h"
#include "script_thread.h"
#include "service_notify.h"
#include "supervisor_loop.h"

namespace {

const char kDefaultPidFile[] = "/var/run/%s.pid";
const char kDefaultDriverScript[] = "/opt/nq_agent/SunOS.init";
// The starting process's status when the agent did not get as far as a
// running worker (as for the failed forks, whose -1 the framework makes 255).
constexpr int kStartFailed = 255;
// In the working folder, whatever the application's name (as "nq_agent.ini").
const char kLockFileName[] = "nq_agent.lock";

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
  if (NqaCore::Execute(wxString(program.c_str(), wxConvFile), arguments, output, exitStatus, errorText))
    return true;
  error = errorText.utf8_str().data();
  return false;
}

// A start that is refused: the caller learns why on its standard error (the
// agent has not detached yet), the log keeps it too.
[[noreturn]] void Refuse(const wxString& text) {
  wxLogError("%s", text);
  wxLog::FlushActive();
  fprintf(stderr, "%s\n", static_cast<const char*>(text.utf8_str()));
  exit(1);
}

// The supervisor's look at its files, between waits: a pid file that someone
// deleted or replaced is written again, and so is the working folder's lock
// file, so that neither a tidy operator nor a temporary-file cleaner opens
// the way for a second agent.
void KeepFiles(const wxString& pidFile, const wxString& lockFile) {
  static bool failing = false;  // said once, not every few seconds
  if (!NqaCore::HoldsPidFile(pidFile)) {
    bool written;
    {
      std::unique_ptr<wxLogNull> quiet(failing ? new wxLogNull : nullptr);
      written = NqaCore::WritePidFile(pidFile);
    }
    if (written)
      wxLogWarning("The pid file %s was deleted or replaced; written again", pidFile);
    else if (!failing)
      wxLogError("The pid file %s was deleted or replaced and cannot be written again", pidFile);
    failing = !written;
  }
  wxLogNull quiet;  // a lock file in the way was reported at the start
  NqaCore::TakeInstanceLock(lockFile);
}

// The starting process after its fork: ends with 0 once the first worker
// has started, with kStartFailed (and a word on standard error) when the
// end of the pipe comes first.
[[noreturn]] void AwaitStart(const int report[2], const wxString& work, const wxString& appName) {
  close(report[1]);
  char word = 0;
  ssize_t n;
  while ((n = read(report[0], &word, 1)) < 0 && errno == EINTR) {
  }
  if (n == 1 && word == '0') _exit(0);
  fprintf(stderr, "The agent could not start its worker; see %s/%s.log\n",
          static_cast<const char*>(work.utf8_str()), static_cast<const char*>(appName.utf8_str()));
  _exit(kStartFailed);
}

}  // namespace

int CAgentApp::RunBackground() {
  m_pidFile = Setting("NQ_AGENT_PIDFILE", wxString::Format(kDefaultPidFile, GetAppName()));
  const wxString driverScript = Setting("NQ_AGENT_DRIVER_SCRIPT", kDefaultDriverScript);

  // One agent per working folder, whatever becomes of the pid file: the lock
  // file inside the (owner-only) working folder is taken first, and like the
  // pid file's lock it passes down both forks to the supervisor and its
  // workers.
  const wxString workFolder = m_dom->GetWxString("app.path.work");
  const wxString lockFile = wxFileName(workFolder, kLockFileName).GetFullPath();
  switch (NqaCore::TakeInstanceLock(lockFile)) {
    case NqaCore::PidFileTake::kHeld:
      if (NqaCore::ReadPidFile(m_pidFile) != 0) Refuse(wxString::Format("%.128s present, exiting", m_pidFile));
      Refuse(wxString::Format("An agent is running in the working folder %s, exiting", workFolder));
    case NqaCore::PidFileTake::kFailed:
      Refuse(wxString::Format("Cannot lock the working folder %s, exiting", workFolder));
    case NqaCore::PidFileTake::kTaken: break;
  }

  // Taking the pid file is the check: of several starts only one gets it.
  // The lock then passes down both forks to the supervisor, so there is no
  // moment in which a second start could take it.
  pid_t recorded = 0;
  switch (NqaCore::TakePidFile(m_pidFile, recorded)) {
    case NqaCore::PidFileTake::kHeld: Refuse(wxString::Format("%.128s present, exiting", m_pidFile));
    case NqaCore::PidFileTake::kFailed:
      // Without the pid file a second agent could start beside this one.
      Refuse(wxString::Format("Cannot take the pid file %s, exiting", m_pidFile));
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
  // The starting process waits for the first worker to say that it has
  // started: a supervisor that cannot start it is reported to the caller.
  // (A service manager hears it through the readiness notice instead.)
  int report[2] = {-1, -1};
  if (detach && pipe2(report, O_CLOEXEC) != 0) {
    const int err = errno;
    wxLogSysError("Cannot create the start-up pipe");
    fprintf(stderr, "The agent could not start: %s\n", strerror(err));
    NqaCore::RemovePidFile(m_pidFile);
    return -1;
  }

  // The parents end at once: nothing of theirs (buffers, atexit work) is to
  // run twice.
  pid_t child = detach ? fork() : 0;
  if (child < 0) {
    const int err = errno;
    wxLogSysError("Unable to fork");
    fprintf(stderr, "The agent could not start: %s\n", strerror(err));
    NqaCore::RemovePidFile(m_pidFile);
    return -1;
  }
  if (child > 0) AwaitStart(report, m_dom->GetWxString("app.path.work"), GetAppName());
  if (report[0] >= 0) close(report[0]);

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
    NqaCore::RemovePidFile(m_pidFile);
    return -1;
  }
  if (child > 0) _exit(0);

  // Each on its own: one that fails leaves the others to be redirected.
  // Nothing is written to them from here on, so a failure changes nothing.
  nqa::IgnoreStraySupervisorSignals();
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
  os.startReport = report[1];
  os.execute = RunDriverScript;
  os.removeFile = [](const std::string& path) { NqaCore::RemovePidFile(wxString(path.c_str(), wxConvFile)); };
  os.keepFiles = [this, lockFile] { KeepFiles(m_pidFile, lockFile); };
  os.onSignal = [&os](int signal) { OnSupervisorSignal(signal, os.Worker()); };
  FrameworkSupervisorLog log;
  const nqa::SupervisorConfig config{FileSystemPath(m_pidFile), FileSystemPath(driverScript)};
  return nqa::RunSupervisor(config, os, log, [this, notices] {
    // The lock is the supervisor's: it must end with the supervisor.
    NqaCore::ClosePidFile();
    nqa::RestoreStraySignals();
    // SIGHUP reopens the worker's log too; SIGUSR1 and SIGUSR2 do nothing
    // until the script thread sets their handler.
    InstallReopenLogHandler();
    signal(SIGUSR1, SIG_IGN);
    signal(SIGUSR2, SIG_IGN);
    pthread_sigmask(SIG_UNBLOCK, &notices, nullptr);
    RunWorker();
  });
}
