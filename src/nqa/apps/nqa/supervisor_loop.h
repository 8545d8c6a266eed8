// The background supervisor's loop: start the worker, wait for it, report how
// it ended and decide (restart_policy.h) what to do next.
//
// Every operating-system call goes through SupervisorOs so that tests can
// drive the loop with a fake clock and fake processes; RealSupervisorOs is the
// production implementation.
//
// Signals do no work in signal context: the supervisor keeps SIGTERM and
// SIGCHLD blocked and takes them synchronously, in one blocking wait for
// "worker ended or stop requested" (no polling timer), counting the requests
// there; the loop acts on them in the order a stop needs:
// first request -> delete the pid file and signal the process group; second
// request -> signal the group again and end at once with status 0. Once a
// stop was requested no worker is started again: a request during a restart
// delay or while the driver script runs ends the supervisor (status 0) without
// a further delay, and the worker's end after a request ends the supervisor
// with its exit code (0 after a signal).
//
// SIGHUP, SIGUSR1 and SIGUSR2 are blocked as well and taken by the same
// waits; RealSupervisorOs hands each to its `onSignal` from there (SIGHUP:
// reopen the log, pass it to the worker; the others: noted, nothing more).
//
// Each worker holds the read end of a pipe whose write end only the
// supervisor has: when the supervisor dies, however, the worker sees the end
// of the pipe and sends itself SIGTERM, which stops it as a stop request does
// (its shutdown runs).
#pragma once

#include <cstdint>
#include <functional>
#include <csignal>
#include <string>
#include <sys/types.h>

namespace nqa {

class SupervisorOs {
 public:
  virtual ~SupervisorOs() = default;
  virtual std::int64_t Now() = 0;  // seconds since the epoch
  // Waits ms milliseconds, or less when a termination request arrives.
  virtual void SleepMs(long ms) = 0;
  // Forks; in the child runs `worker`, which never returns. Returns the
  // child's id, or -1 with errno set.
  virtual pid_t ForkWorker(const std::function<void()> &worker) = 0;
  // As waitpid(pid, status, 0); fails with EINTR when a termination request
  // arrives while it waits.
  virtual pid_t WaitPid(pid_t pid, int *status) = 0;
  virtual void SignalGroup(int signal) = 0;  // kill(0, signal)
  virtual bool FileExists(const std::string &path) = 0;
  virtual void RemoveFile(const std::string &path) = 0;
  virtual bool IsExecutable(const std::string &path) = 0;
  // Runs program with one argument; false with the error text on failure.
  virtual bool Execute(const std::string &program, const std::string &argument, std::string &error) = 0;
  // Blocks SIGCHLD and SIGTERM and installs the SIGTERM handler for this
  // supervisor.
  virtual void PrepareSignals() = 0;
  // Termination requests received so far (see TermRequests()).
  virtual int TermRequests() = 0;
  [[noreturn]] virtual void Exit(int status) = 0;
  // Tells the service manager what the supervisor does ("STATUS=...",
  // "STOPPING=1", sd_notify's assignments); nothing where none listens.
  virtual void Notify(const std::string & /*assignments*/) {}
};

// Where the supervisor's messages go: level 1 error, 2 warning, 3 message,
// 5 informational. `sysError` asks for the system-error form (the text of
// `errnum` appended).
class SupervisorLog {
 public:
  virtual ~SupervisorLog() = default;
  virtual void Log(int level, const std::string &text) = 0;
  virtual void LogSysError(const std::string &text, int errnum) = 0;
};

struct SupervisorConfig {
  std::string pidFile;
  std::string driverScript;  // run with "stopmod" when the worker exits with 3
};

// Runs until the worker ends for good; returns the supervisor's exit status
// (the worker's exit code, 0 after SIGTERM, -1 on failure or too many restarts).
int RunSupervisor(const SupervisorConfig &config, SupervisorOs &os, SupervisorLog &log,
                  const std::function<void()> &worker);

// In a worker: tells the starting process, when it is still waiting, that
// the agent has started. Does nothing elsewhere.
void ReportWorkerStarted();

// The production calls. A SIGTERM that is the supervisor's own group-wide
// signal coming back to it is ignored; any other is counted.
class RealSupervisorOs : public SupervisorOs {
 public:
  std::int64_t Now() override;
  void SleepMs(long ms) override;
  pid_t ForkWorker(const std::function<void()> &worker) override;
  pid_t WaitPid(pid_t pid, int *status) override;
  void SignalGroup(int signal) override;
  bool FileExists(const std::string &path) override;
  void RemoveFile(const std::string &path) override;
  bool IsExecutable(const std::string &path) override;
  bool Execute(const std::string &program, const std::string &argument, std::string &error) override;
  void PrepareSignals() override;
  int TermRequests() override;
  [[noreturn]] void Exit(int status) override;
  void Notify(const std::string &assignments) override;

  // How Execute runs the driver script: the core library's Execute, which
  // the application sets before the loop starts.
  std::function<bool(const std::string &, const std::string &, std::string &)> execute;
  // How RemoveFile deletes the pid file; set by the application to the core
  // library's RemovePidFile, which leaves a file that is no longer ours.
  // Without it the file is unlinked.
  std::function<void(const std::string &)> removeFile;
  // Called every kKeepFilesSeconds while a worker runs and no stop was asked
  // for: puts back the supervisor's files (pid file, lock) should they have
  // gone.
  std::function<void()> keepFiles;
  static constexpr int kKeepFilesSeconds = 2;
  // Write end of the starting process's pipe, or -1: the first worker says
  // through it that it has started (ReportWorkerStarted); the supervisor
  // closes its own copy as soon as that worker is forked, so that the
  // starting process sees the end of the pipe without a word should the
  // fork fail or the worker die first.
  int startReport = -1;
  // Called from the supervisor's waits (never in signal context) for each
  // SIGHUP, SIGUSR1 or SIGUSR2 it receives.
  std::function<void(int)> onSignal;

  // The running worker's id, or -1.
  pid_t Worker() const { return worker_; }

 private:
  void Notice(int signal);
  void TakeNotices();

  pid_t worker_ = -1;
  int seen_ = 0;       // requests already reported to the wait loop as EINTR
  int lifeline_ = -1;  // write end of the running worker's pipe
  bool prepared_ = false;
  sigset_t savedMask_;  // the mask before PrepareSignals, for the workers
};

// Sends "NAME=value" lines to the service manager named by NOTIFY_SOCKET
// (sd_notify); nothing where none listens.
void SendServiceNotice(const std::string &assignments);

}  // namespace nqa
