#include "supervisor_loop.h"

#include <dlfcn.h>

#include <cerrno>
#include <csignal>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <systemd/sd-daemon.h>

#include "restart_policy.h"

namespace nqa {

// Shared with the SIGTERM handler. _my_pid is set before the handler is
// installed; once counts the requests the handler has seen.
pid_t _my_pid = 0;
volatile sig_atomic_t once = 0;

// The supervisor's SIGTERM handler: it only counts. The supervisor's own
// group-wide SIGTERM comes back to it and is ignored.
extern "C" void pass_signal(int /*signal*/, siginfo_t *info, void * /*context*/) {
  if (info && info->si_pid == _my_pid) return;
  once = once + 1;
}

namespace {

std::string Format(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
std::string Format(const char *fmt, ...) {
  char buf[512];
  va_list ap;
  va_start(ap, fmt);
  std::vsnprintf(buf, sizeof buf, fmt, ap);
  va_end(ap);
  return buf;
}

void ReportEnd(SupervisorLog &log, const WorkerEnd &end) {
  const int status = end.rawStatus;
  switch (end.kind) {
    case WorkerEnd::kExited:
      log.Log(5, Format("Child process exited with status %d (exit %d)", status, end.code));
      break;
    case WorkerEnd::kSignaled: {
      const char *text = ::strsignal(end.code);
      if (!text) text = "Unknown Signal";
      const bool crash = end.code == SIGILL || end.code == SIGTRAP || end.code == SIGABRT || end.code == SIGSEGV;
      log.Log(crash ? 1 : 5, Format(crash ? "Child process crashed with status %d (signal %d: %s)"
                                          : "Child process exited with status %d (signal %d: %s)",
                                    status, end.code, text));
      break;
    }
    case WorkerEnd::kOther: log.Log(5, Format("Child process exited with status %d", status)); break;
  }
}

// One run of the supervisor: the restart ring and the count of stop
// requests already acted on, and the steps of the loop in Run.
class Supervision {
 public:
  Supervision(const SupervisorConfig &config, SupervisorOs &os, SupervisorLog &log,
              const std::function<void()> &worker)
      : config_(config), os_(os), log_(log), worker_(worker) {}

  int Run();

 private:
  void RemovePidFile();
  void StopDriver();
  void ActOnRequests();
  bool StopRequestedWhileIdle();
  int GiveUp(const Decision &d);
  bool PauseBeforeStart(const Decision &d);
  pid_t StartWorker();
  bool WaitForWorker(pid_t child, int &status);
  int EndAfterStop(const WorkerEnd &last);

  const SupervisorConfig &config_;
  SupervisorOs &os_;
  SupervisorLog &log_;
  const std::function<void()> &worker_;
  RestartRing ring_;
  int handled_ = 0;  // stop requests acted on so far
};

int Supervision::Run() {
  WorkerEnd last;
  const WorkerEnd *end = nullptr;
  for (;;) {
    const std::int64_t now = os_.Now();
    const Decision d = Decide(ring_, now, end);
    if (d.what == Decision::kExit) {
      RemovePidFile();
      return d.exitCode;
    }
    if (d.stopDriver) {
      StopDriver();
      end = nullptr;  // the restart is paced from the time after the script ran
      continue;
    }
    if (d.what == Decision::kGiveUp) return GiveUp(d);
    if (!PauseBeforeStart(d)) return 0;

    RecordStart(ring_, now);
    const pid_t child = StartWorker();
    int status = 0;
    if (child < 0 || !WaitForWorker(child, status)) {
      RemovePidFile();
      return -1;
    }
    ActOnRequests();  // a request that came just as the worker ended
    last = WorkerEnd::FromWaitStatus(status);
    end = &last;
    ReportEnd(log_, last);
    if (handled_ > 0) return EndAfterStop(last);
  }
}

void Supervision::RemovePidFile() {
  if (os_.FileExists(config_.pidFile)) os_.RemoveFile(config_.pidFile);
}

void Supervision::StopDriver() {
  if (!os_.IsExecutable(config_.driverScript)) return;
  std::string error;
  if (os_.Execute(config_.driverScript, "stopmod", error)) {
    log_.Log(3, Format("Driver stopped using %s", config_.driverScript.c_str()));
  } else {
    log_.Log(1, Format("Error stopping driver: %s", error.c_str()));
  }
}

// Acts on the termination requests the handler counted since the last look.
void Supervision::ActOnRequests() {
  while (handled_ < os_.TermRequests()) {
    if (handled_++ == 0) {
      os_.Notify("STOPPING=1\nSTATUS=Stopping: the worker runs its shutdown");
      RemovePidFile();
      os_.SignalGroup(SIGTERM);
    } else {
      os_.SignalGroup(SIGTERM);
      os_.Exit(0);
    }
  }
}

// A stop asked for while no worker runs (the driver script was running, or
// the restart delay): there is nothing to restart, nor to wait for.
bool Supervision::StopRequestedWhileIdle() {
  if (handled_ == os_.TermRequests()) return false;
  ActOnRequests();
  return true;
}

int Supervision::GiveUp(const Decision &d) {
  log_.Log(1, Format("Too many restarts in too short of a time, exiting (%d restarts in less than %d seconds)",
                     d.recent, static_cast<int>(kRestartWindowSeconds)));
  os_.Notify(Format("STATUS=Giving up: %d worker starts in less than %d seconds", d.recent,
                    static_cast<int>(kRestartWindowSeconds)));
  RemovePidFile();
  return -1;
}

// The restart delay; false when a stop came before or during it.
bool Supervision::PauseBeforeStart(const Decision &d) {
  if (StopRequestedWhileIdle()) return false;
  if (d.recent >= 1) {
    log_.Log(5, Format("Delaying %ldms before restart %d", d.delayMs, d.recent));
    os_.Notify(Format("STATUS=Restarting the worker in %ld ms after it ended (restart %d)", d.delayMs, d.recent));
    os_.SleepMs(d.delayMs);
  }
  return !StopRequestedWhileIdle();
}

// The worker's process id, or -1 (logged) when it could not be started.
pid_t Supervision::StartWorker() {
  // Taken before the fork, so that a SIGTERM arriving as soon as the worker
  // exists is already passed on (the worker resets both for itself).
  os_.PrepareSignals();
  const pid_t child = os_.ForkWorker(worker_);
  if (child < 0) log_.LogSysError("Unable to fork child", errno);
  return child;
}

// Waits for the worker to end, acting on stop requests meanwhile; false
// (logged) when the wait itself fails.
bool Supervision::WaitForWorker(pid_t child, int &status) {
  for (;;) {
    errno = 0;
    const pid_t r = os_.WaitPid(child, &status);
    if (r == child) return true;
    const int err = errno;
    if (err != EINTR) {
      log_.LogSysError("Error waiting for child process", err);
      return false;
    }
    ActOnRequests();
    log_.Log(2, "Waiting for child process interrupted - Try again");
  }
}

// After a stop request no worker is started again, however this one ended
// (a crash in its shutdown, say): the stop must not be lost.
int Supervision::EndAfterStop(const WorkerEnd &last) {
  if (last.kind == WorkerEnd::kExited && last.code == 3) StopDriver();
  RemovePidFile();
  return last.kind == WorkerEnd::kExited ? last.code : 0;
}

}  // namespace

int RunSupervisor(const SupervisorConfig &config, SupervisorOs &os, SupervisorLog &log,
                  const std::function<void()> &worker) {
  return Supervision(config, os, log, worker).Run();
}

std::int64_t RealSupervisorOs::Now() { return static_cast<std::int64_t>(std::time(nullptr)); }

namespace {

sigset_t SignalSet(std::initializer_list<int> signals) {
  sigset_t set;
  sigemptyset(&set);
  for (int signal : signals) sigaddset(&set, signal);
  return set;
}

// Signals the supervisor takes note of without stopping (see onSignal).
sigset_t NoticeSignals() { return SignalSet({SIGHUP, SIGUSR1, SIGUSR2}); }

// Takes a SIGTERM that is pending or arrives within `wait` and counts it
// through pass_signal. False when none came.
bool TakeTerm(const timespec &wait) {
  const sigset_t term = SignalSet({SIGTERM});
  siginfo_t info;
  if (::sigtimedwait(&term, &info, &wait) != SIGTERM) return false;
  pass_signal(SIGTERM, &info, nullptr);
  return true;
}

std::int64_t MonotonicMs() {
  timespec now;
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<std::int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

// The worker's end of the lifeline: a thread that blocks on the pipe and,
// once the supervisor is gone (end of file: nobody else has the write end),
// sends the worker SIGTERM, which stops it as a stop request does. It takes
// no signals itself.
extern "C" void *WatchSupervisor(void *arg) {
  const int fd = static_cast<int>(reinterpret_cast<std::intptr_t>(arg));
  char byte;
  ssize_t n;
  while ((n = ::read(fd, &byte, 1)) < 0 && errno == EINTR) {
  }
  if (n == 0) ::kill(::getpid(), SIGTERM);
  return nullptr;
}

void StartSupervisorWatch(int fd) {
  sigset_t all, old;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &old);
  pthread_t thread;
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  if (::pthread_create(&thread, &attr, WatchSupervisor,
                       reinterpret_cast<void *>(static_cast<std::intptr_t>(fd))) != 0) {
    ::close(fd);
  }
  pthread_attr_destroy(&attr);
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
}

}  // namespace

namespace {
int g_startReport = -1;  // in the first worker: the starting process's pipe
}  // namespace

void ReportWorkerStarted() {
  if (g_startReport < 0) return;
  const char started = '0';
  while (::write(g_startReport, &started, 1) < 0 && errno == EINTR) {
  }
  ::close(g_startReport);
  g_startReport = -1;
}

void RealSupervisorOs::Notice(int signal) {
  if (onSignal) onSignal(signal);
}

// Notices that came while nothing waited (the driver script ran, say).
void RealSupervisorOs::TakeNotices() {
  const sigset_t notices = NoticeSignals();
  const timespec now{0, 0};
  for (int signal; (signal = ::sigtimedwait(&notices, nullptr, &now)) > 0;) Notice(signal);
}

void RealSupervisorOs::SleepMs(long ms) {
  // Other signals do not cut the wait short; a stop request does, so that a
  // stop never waits out a long restart delay. SIGTERM is blocked, so one
  // that came just before the wait is still pending and ends it at once.
  sigset_t wakers = NoticeSignals();
  sigaddset(&wakers, SIGTERM);
  const std::int64_t end = MonotonicMs() + ms;
  for (;;) {
    const std::int64_t left = end - MonotonicMs();
    if (left <= 0) return;
    const timespec wait{static_cast<time_t>(left / 1000), static_cast<long>(left % 1000) * 1000000L};
    siginfo_t info;
    const int signal = ::sigtimedwait(&wakers, &info, &wait);
    if (signal == SIGTERM) {
      const int before = once;
      pass_signal(SIGTERM, &info, nullptr);
      if (once != before) return;
    } else if (signal > 0) {
      Notice(signal);
    }
  }
}

pid_t RealSupervisorOs::ForkWorker(const std::function<void()> &worker) {
  int lifeline[2];
  if (::pipe2(lifeline, O_CLOEXEC) != 0) return -1;
  const pid_t pid = ::fork();
  if (pid == 0) {
    // The worker starts with the signal state the supervisor had before it
    // took SIGTERM and blocked SIGCHLD.
    ::close(lifeline[1]);
    g_startReport = startReport;
    signal(SIGTERM, SIG_DFL);
    if (prepared_) sigprocmask(SIG_SETMASK, &savedMask_, nullptr);
    StartSupervisorWatch(lifeline[0]);
    worker();
    ::_exit(127);  // the worker step ends the process itself
  }
  const int err = errno;
  ::close(lifeline[0]);
  if (startReport >= 0) {
    ::close(startReport);
    startReport = -1;
  }
  if (pid < 0) {
    ::close(lifeline[1]);
    errno = err;
    return -1;
  }
  lifeline_ = lifeline[1];
  worker_ = pid;
  return pid;
}

// As waitpid(pid, status, 0), interrupted by a termination request. SIGCHLD
// and SIGTERM are blocked, so a worker's end or a request that comes after the
// check is pending and ends the one blocking wait at once.
pid_t RealSupervisorOs::WaitPid(pid_t pid, int *status) {
  sigset_t wakers = NoticeSignals();
  sigaddset(&wakers, SIGCHLD);
  sigaddset(&wakers, SIGTERM);
  for (;;) {
    const pid_t r = ::waitpid(pid, status, WNOHANG);
    if (r != 0) {
      if (r == pid && lifeline_ >= 0) {
        ::close(lifeline_);
        lifeline_ = -1;
      }
      if (r == pid) worker_ = -1;
      return r;
    }
    if (TermRequests() > seen_) {
      seen_ = TermRequests();
      errno = EINTR;
      return -1;
    }
    siginfo_t info;
    const timespec check{kKeepFilesSeconds, 0};
    const int got = keepFiles ? ::sigtimedwait(&wakers, &info, &check) : ::sigwaitinfo(&wakers, &info);
    if (got == SIGTERM)
      pass_signal(SIGTERM, &info, nullptr);
    else if (got != SIGCHLD && got > 0)
      Notice(got);
    if (got < 0 && errno == EAGAIN && once == 0) keepFiles();
  }
}

void RealSupervisorOs::SignalGroup(int signal) { ::kill(0, signal); }

bool RealSupervisorOs::FileExists(const std::string &path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

void RealSupervisorOs::RemoveFile(const std::string &path) {
  if (removeFile)
    removeFile(path);
  else
    ::unlink(path.c_str());
}

bool RealSupervisorOs::IsExecutable(const std::string &path) { return ::access(path.c_str(), X_OK) == 0; }

bool RealSupervisorOs::Execute(const std::string &program, const std::string &argument, std::string &error) {
  return execute(program, argument, error);
}

void RealSupervisorOs::PrepareSignals() {
  const sigset_t blocked = SignalSet({SIGCHLD, SIGTERM, SIGHUP, SIGUSR1, SIGUSR2});
  sigprocmask(SIG_BLOCK, &blocked, prepared_ ? nullptr : &savedMask_);
  prepared_ = true;
  _my_pid = ::getpid();
  // Blocked, SIGTERM is taken by the waits; the handler only makes sure the
  // signal is neither ignored nor fatal should it ever be let through.
  struct sigaction sa;
  std::memset(&sa, 0, sizeof sa);
  sa.sa_sigaction = pass_signal;
  sa.sa_flags = SA_SIGINFO;
  sigemptyset(&sa.sa_mask);
  sigaddset(&sa.sa_mask, SIGTERM);
  sigaction(SIGTERM, &sa, nullptr);
}

int RealSupervisorOs::TermRequests() {
  // Requests that came while nothing waited (the driver script ran) are
  // pending; count them now.
  const timespec now{0, 0};
  while (TakeTerm(now)) {
  }
  TakeNotices();
  return once;
}

void RealSupervisorOs::Exit(int status) { std::exit(status); }

// The environment is kept: the worker sends its own notices (readiness, the
// watchdog) to the same socket.
void RealSupervisorOs::Notify(const std::string &assignments) { SendServiceNotice(assignments); }

// sd_notify from libsystemd, loaded by the first notice rather than at exec:
// libsystemd and the six libraries it needs were a quarter of the agent's
// start-up page faults, and only a service manager that listens gets notices.
void SendServiceNotice(const std::string &assignments) {
  const char *socket = getenv("NOTIFY_SOCKET");
  if (socket == nullptr || *socket == '\0') return;
  using Notify = decltype(&sd_notify);
  static const Notify notify = []() -> Notify {
    void *lib = dlopen("libsystemd.so.0", RTLD_NOW | RTLD_LOCAL);
    return lib != nullptr ? reinterpret_cast<Notify>(dlsym(lib, "sd_notify")) : nullptr;
  }();
  if (notify != nullptr) notify(0, assignments.c_str());
}

}  // namespace nqa
