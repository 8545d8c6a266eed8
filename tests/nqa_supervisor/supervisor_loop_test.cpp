/*
 * Runs the whole supervisor loop against a scripted system, without processes, signals or real
 * waiting. Each test queues the results that successive waits will give, lets SupervisorRun call
 * RunSupervisor, then compares the result, the ordered list of system calls and the log lines. The
 * fake clock moves only when the loop sleeps, so delays can be checked to the second. Stop
 * requests are a running total that grows during a wait, a sleep or the driver script.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <deque>
#include <string>
#include <vector>

#include "supervisor_loop.h"

namespace nqa {
namespace {

// Thrown by FakeOs::Exit, since the real call does not return; the exception leaves the loop at
// that point and carries the status to SupervisorRun::go.
struct ExitCalled {
  int status;
};

// One thing the fake wait returns: a worker's end, or an interruption that
// brings `requests` new termination requests with it.
struct WaitEvent {
  // Tests fill these fields by position, so their order matters: {0, true, 1} is an interruption
  // that brings one stop request.
  int status = 0;
  bool interrupted = false;
  int requests = 0;
  bool fails = false;  // waitpid fails with ECHILD
};

// Records the actions whose order matters in `calls` and answers queries from plain fields that a
// test sets before the run. Paths given to the query methods are ignored.
class FakeOs : public SupervisorOs {
 public:
  std::int64_t clock = 1000000;
  std::deque<WaitEvent> events;
  std::vector<std::string> calls;
  int requests = 0;
  // Cleared by RemoveFile, so that later FileExists calls report the file gone.
  bool pidFileExists = true;
  bool driverExecutable = true;
  bool driverSucceeds = true;
  // Zero-based number of the fork attempt that fails; -1 matches none.
  int forkFailsAt = -1;
  int forks = 0;
  std::vector<std::int64_t> forkTimes;

  std::int64_t Now() override { return clock; }
  int requestsDuringSleep = 0;  // a stop asked for while a restart is delayed
  // Advances the clock by whole seconds, dropping any remainder, and adds the planned stop
  // requests on every call.
  void SleepMs(long ms) override {
    calls.push_back("sleep " + std::to_string(ms));
    requests += requestsDuringSleep;
    clock += ms / 1000;
  }
  pid_t ForkWorker(const std::function<void()> &) override {
    // Failed attempts count too, but they return before anything is added to `forkTimes` or
    // `calls`.
    if (forks++ == forkFailsAt) {
      errno = EAGAIN;
      return -1;
    }
    forkTimes.push_back(clock);
    calls.push_back("fork");
    return 4242;
  }
  // Uses up one event per call. An empty queue throws, so a loop that waits more often than the
  // test planned fails instead of hanging. `fails` is looked at before `interrupted`.
  pid_t WaitPid(pid_t pid, int *status) override {
    if (events.empty()) throw std::runtime_error("unexpected wait");
    const WaitEvent e = events.front();
    events.pop_front();
    if (e.fails) {
      errno = ECHILD;
      return -1;
    }
    if (e.interrupted) {
      // The requests are added before the call returns, just as a signal handler runs before
      // waitpid reports EINTR.
      requests += e.requests;
      errno = EINTR;
      return -1;
    }
    *status = e.status;
    return pid;
  }
  // Only recorded: the worker's reaction to the signal has to be queued as the next wait event.
  void SignalGroup(int sig) override { calls.push_back("kill group " + std::to_string(sig)); }
  bool FileExists(const std::string &) override { return pidFileExists; }
  void RemoveFile(const std::string &path) override {
    calls.push_back("remove " + path);
    pidFileExists = false;
  }
  bool IsExecutable(const std::string &) override { return driverExecutable; }
  int requestsDuringExecute = 0;  // a stop asked for while the driver script runs
  bool Execute(const std::string &program, const std::string &arg, std::string &error) override {
    calls.push_back("execute " + program + " " + arg);
    // The requests arrive whether or not the script succeeds.
    requests += requestsDuringExecute;
    if (!driverSucceeds) error = "exit status 1";
    return driverSucceeds;
  }
  void PrepareSignals() override {}
  int TermRequests() override { return requests; }
  void Exit(int status) override { throw ExitCalled{status}; }
};

class FakeLog : public SupervisorLog {
 public:
  std::vector<std::string> lines;
  // The level is put in front of the text, so one string comparison covers both.
  void Log(int level, const std::string &text) override { lines.push_back(std::to_string(level) + " " + text); }
  void LogSysError(const std::string &text, int errnum) override {
    lines.push_back("1 " + text + " (errno " + std::to_string(errnum) + ")");
  }
};

// Raw wait status of a normal exit: code 3 gives 768. A bare signal number serves as the status of
// a killed worker.
int Exited(int code) { return code << 8; }

const SupervisorConfig kConfig{"/run/test.pid", "/opt/test/driver.init"};

struct SupervisorRun {
  FakeOs os;
  FakeLog log;
  int result = 0;
  // Stays -1 unless the loop called Exit; in that case `result` keeps its initial 0.
  int exitCalled = -1;
  void go() {
    try {
      // The worker body is empty because FakeOs never runs it.
      result = RunSupervisor(kConfig, os, log, [] {});
    } catch (const ExitCalled &e) {
      exitCalled = e.status;
    }
  }
};

TEST(SupervisorLoop, NormalExitEndsWithTheWorkersCodeAndRemovesThePidFile) {
  for (int code : {0, 1, 2}) {
    SCOPED_TRACE(code);
    SupervisorRun r;
    r.os.events = {{Exited(code)}};
    r.go();
    EXPECT_EQ(r.result, code);
    EXPECT_EQ(r.os.calls, (std::vector<std::string>{"fork", "remove /run/test.pid"}));
    // The log shows the raw status as well as the code, so code 2 reads "status 512 (exit 2)".
    EXPECT_EQ(r.log.lines,
              std::vector<std::string>{"5 Child process exited with status " + std::to_string(code << 8) +
                                       " (exit " + std::to_string(code) + ")"});
  }
}

// The script runs before the delay, and its failure is logged but does not prevent the restart.
// The second event, a normal exit, ends the run.
TEST(SupervisorLoop, ExitCode3StopsTheDriverThenRestartsWithADelay) {
  for (bool ok : {true, false}) {
    SCOPED_TRACE(ok ? "script succeeds" : "script fails");
    SupervisorRun r;
    r.os.driverSucceeds = ok;
    r.os.events = {{Exited(3)}, {Exited(0)}};
    r.go();
    EXPECT_EQ(r.result, 0);
    EXPECT_EQ(r.os.calls, (std::vector<std::string>{"fork", "execute /opt/test/driver.init stopmod", "sleep 1000",
                                                    "fork", "remove /run/test.pid"}));
    EXPECT_EQ(r.log.lines[1],
              ok ? "3 Driver stopped using /opt/test/driver.init" : "1 Error stopping driver: exit status 1");
    EXPECT_EQ(r.log.lines[2], "5 Delaying 1000ms before restart 1");
  }
}

TEST(SupervisorLoop, DriverScriptThatIsNotExecutableIsSkipped) {
  SupervisorRun r;
  r.os.driverExecutable = false;
  r.os.events = {{Exited(3)}, {Exited(0)}};
  r.go();
  EXPECT_EQ(r.os.calls, (std::vector<std::string>{"fork", "sleep 1000", "fork", "remove /run/test.pid"}));
}

// Segmentation faults and aborts are logged at level 1 as crashes, other signals here at level 5
// as exits. All of them lead to a restart, which the second fork shows.
TEST(SupervisorLoop, SignalReportsAndTheirLevels) {
  struct Case {
    int sig;
    std::string line;
  };
  const Case cases[] = {
      {SIGSEGV, "1 Child process crashed with status 11 (signal 11: Segmentation fault)"},
      {SIGABRT, "1 Child process crashed with status 6 (signal 6: Aborted)"},
      {SIGKILL, "5 Child process exited with status 9 (signal 9: Killed)"},
      {SIGBUS, "5 Child process exited with status 7 (signal 7: Bus error)"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.sig);
    SupervisorRun r;
    r.os.events = {{c.sig}, {Exited(1)}};
    r.go();
    EXPECT_EQ(r.result, 1);
    EXPECT_EQ(r.log.lines[0], c.line);
    EXPECT_EQ(r.os.forks, 2);
  }
}

// Eight deaths are queued for eight starts, so a ninth start would run into the empty queue. The
// fork times include the delays: 1 + 2 + 4 seconds put the fourth start at offset 7.
TEST(SupervisorLoop, CrashLoopGivesUpAfterEightStartsIn127Seconds) {
  SupervisorRun r;
  for (int i = 0; i < 8; ++i) r.os.events.push_back({SIGSEGV});
  r.go();
  EXPECT_EQ(r.result, -1);
  ASSERT_EQ(r.os.forkTimes.size(), 8u);
  const std::int64_t offsets[] = {0, 1, 3, 7, 15, 31, 63, 127};
  for (int i = 0; i < 8; ++i) EXPECT_EQ(r.os.forkTimes[i] - r.os.forkTimes[0], offsets[i]);
  EXPECT_EQ(r.log.lines.back(),
            "1 Too many restarts in too short of a time, exiting (8 restarts in less than 512 seconds)");
  EXPECT_EQ(r.os.calls.back(), "remove /run/test.pid");
}

// The pid file goes before the group is signalled. The loop then waits again, and a worker ended
// by SIGTERM gives result 0.
TEST(SupervisorLoop, FirstTermRequestRemovesThePidFileAndSignalsTheGroup) {
  SupervisorRun r;
  r.os.events = {{0, true, 1}, {SIGTERM}};
  r.go();
  EXPECT_EQ(r.result, 0);
  EXPECT_EQ(r.os.calls, (std::vector<std::string>{"fork", "remove /run/test.pid", "kill group 15"}));
  EXPECT_EQ(r.log.lines[0], "2 Waiting for child process interrupted - Try again");
}

TEST(SupervisorLoop, WorkerExitCodeAfterTermIsTheSupervisorsCode) {
  SupervisorRun r;
  r.os.events = {{0, true, 1}, {Exited(5)}};
  r.go();
  EXPECT_EQ(r.result, 5);
}

// The request is noticed after the sleep and before the next fork, so no second worker starts and
// one event is enough.
TEST(SupervisorLoop, StopDuringARestartDelayEndsTheSupervisor) {
  SupervisorRun r;
  r.os.requestsDuringSleep = 1;
  r.os.events = {{SIGKILL}};
  r.go();
  EXPECT_EQ(r.result, 0);
  EXPECT_EQ(r.os.calls, (std::vector<std::string>{"fork", "sleep 1000", "remove /run/test.pid", "kill group 15"}));
}

// The stop is seen as soon as the script returns, hence no "sleep 1000" in the list.
TEST(SupervisorLoop, StopDuringTheDriverScriptEndsWithoutADelay) {
  SupervisorRun r;
  r.os.requestsDuringExecute = 1;
  r.os.events = {{Exited(3)}};
  r.go();
  EXPECT_EQ(r.result, 0);
  EXPECT_EQ(r.os.calls, (std::vector<std::string>{"fork", "execute /opt/test/driver.init stopmod",
                                                  "remove /run/test.pid", "kill group 15"}));
}

// After a stop, a crash that would otherwise cause a restart ends with 0. Exit code 3 still runs
// the driver script, but is then returned as the result.
TEST(SupervisorLoop, NoRestartAfterAStop) {
  struct Case {
    int status;
    int result;
    std::vector<std::string> calls;
  } const cases[] = {
      {SIGSEGV, 0, {"fork", "remove /run/test.pid", "kill group 15"}},
      {Exited(3), 3, {"fork", "remove /run/test.pid", "kill group 15", "execute /opt/test/driver.init stopmod"}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.status);
    SupervisorRun r;
    r.os.events = {{0, true, 1}, {c.status}};
    r.go();
    EXPECT_EQ(r.result, c.result);
    EXPECT_EQ(r.os.calls, c.calls);
  }
}

// Each request signals the group once, even when two arrive in a single interruption, while the
// pid file is removed only once. The second request ends the run through Exit, without waiting for
// the worker.
TEST(SupervisorLoop, SecondTermRequestSignalsAgainAndExitsWith0) {
  for (bool together : {false, true}) {
    SCOPED_TRACE(together ? "two at once" : "one after the other");
    SupervisorRun r;
    if (together) {
      r.os.events = {{0, true, 2}};
    } else {
      r.os.events = {{0, true, 1}, {0, true, 1}};
    }
    r.go();
    EXPECT_EQ(r.exitCalled, 0);
    EXPECT_EQ(r.os.calls,
              (std::vector<std::string>{"fork", "remove /run/test.pid", "kill group 15", "kill group 15"}));
  }
}

// Neither failure is retried: both return -1 after removing the pid file. Only an interrupted wait
// is tried again.
TEST(SupervisorLoop, ForkAndWaitFailuresRemoveThePidFile) {
  {
    SupervisorRun r;
    r.os.forkFailsAt = 0;
    r.go();
    EXPECT_EQ(r.result, -1);
    EXPECT_EQ(r.log.lines[0], "1 Unable to fork child (errno " + std::to_string(EAGAIN) + ")");
    EXPECT_EQ(r.os.calls, std::vector<std::string>{"remove /run/test.pid"});
  }
  {
    SupervisorRun r;
    WaitEvent fail;
    fail.fails = true;
    r.os.events = {fail};
    r.go();
    EXPECT_EQ(r.result, -1);
    EXPECT_EQ(r.log.lines[0], "1 Error waiting for child process (errno " + std::to_string(ECHILD) + ")");
    EXPECT_EQ(r.os.calls, (std::vector<std::string>{"fork", "remove /run/test.pid"}));
  }
}

}  // namespace
}  // namespace nqa
