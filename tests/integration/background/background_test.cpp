// nq_agent in background mode end to end: the start (pid file, two forks, the
// supervisor's setting), stops, the worker's ends and what the supervisor
// makes of them, and the FIPS step that precedes every run.
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <climits>

#include "nq_test_sanitizer.h"
#include "background_fixture.h"

namespace nqa::test {
namespace {

std::string Link(const std::string& path) {
  char buf[PATH_MAX];
  const ssize_t n = readlink(path.c_str(), buf, sizeof buf - 1);
  return n < 0 ? std::string() : std::string(buf, static_cast<size_t>(n));
}

int Occurrences(const std::string& text, const std::string& part) {
  int n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

int Count(const std::vector<std::string>& lines, const std::string& prefix) {
  int n = 0;
  for (const std::string& line : lines) n += line.rfind(prefix, 0) == 0;
  return n;
}

// A user of its own for the duration of a test: limits on processes do not
// bind root.
class TemporaryUser {
 public:
  TemporaryUser() : name_("nqat" + std::to_string(getpid())) {
    const std::string add = "useradd --system --no-create-home --shell /usr/sbin/nologin " + name_ +
                            " 2>/dev/null";
    if (std::system(add.c_str()) != 0) return;
    if (const passwd* pw = getpwnam(name_.c_str())) {
      uid_ = pw->pw_uid;
      gid_ = pw->pw_gid;
    }
  }
  ~TemporaryUser() { (void)!std::system(("userdel " + name_ + " 2>/dev/null").c_str()); }
  bool ok() const { return uid_ != 0; }
  uid_t uid() const { return uid_; }
  gid_t gid() const { return gid_; }
  // In a child about to start the agent: become the user, under a limit of
  // `processes` processes and threads.
  void Become(rlim_t processes) const {
    if (setgroups(0, nullptr) != 0 || setgid(gid_) != 0 || setuid(uid_) != 0) _exit(126);
    const rlimit rl{processes, processes};
    if (setrlimit(RLIMIT_NPROC, &rl) != 0) _exit(126);
  }

 private:
  std::string name_;
  uid_t uid_ = 0;
  gid_t gid_ = 0;
};

class Background : public BackgroundAgent {
 protected:
  // The log line holding `text`, empty when there is none.
  std::string LogLine(const std::string& text) {
    std::istringstream in(Log());
    for (std::string line; std::getline(in, line);)
      if (line.find(text) != std::string::npos) return line;
    return {};
  }
  void Forget() {
    unlink((dir_ + "/events").c_str());
    unlink((dir_ + "/work/" + logName_).c_str());
    reaped_.clear();
  }
};

TEST_F(Background, StartAndStopBySigterm) {
  ASSERT_EQ(StartAgent("wait", {"FIX_SHUTDOWN=4"}), 0);
  const Start s = WaitForStart(1);
  ASSERT_GT(s.supervisor, 0);

  // The supervisor: recorded in the pid file, not a session leader (so never
  // again with a terminal), in the working folder, standard streams closed off.
  EXPECT_EQ(std::atoi(Slurp(pidFile_).c_str()), s.supervisor);
  EXPECT_NE(getsid(s.supervisor), s.supervisor);
  EXPECT_EQ(getsid(s.worker), getsid(s.supervisor));
  EXPECT_EQ(getpgid(s.worker), getpgid(s.supervisor));
  const std::string proc = "/proc/" + std::to_string(s.supervisor);
  EXPECT_EQ(Link(proc + "/cwd"), dir_ + "/work");
  for (const char* fd : {"/fd/0", "/fd/1", "/fd/2"}) EXPECT_EQ(Link(proc + fd), "/dev/null") << fd;

  ASSERT_EQ(kill(s.supervisor, SIGTERM), 0);
  EXPECT_TRUE(WaitUntil([&] { return !Exists(pidFile_); }, 5));
  EXPECT_EQ(WaitForEnd(s.supervisor), 4);  // the worker's shutdown result

  // The starting process ended with 0 (StartAgent); so did the first child.
  ASSERT_EQ(reaped_.size(), 1u);
  EXPECT_EQ(reaped_.begin()->second, 0);
  EXPECT_EQ(Events(), (std::vector<std::string>{
                          "main " + std::to_string(s.worker) + " " + std::to_string(s.supervisor), "shutdown"}));
  EXPECT_NE(LogLine("Warning: Waiting for child process interrupted - Try again"), "") << Log();
  EXPECT_NE(LogLine("Warning: sigwait(): caught signal 15"), "") << Log();
  EXPECT_NE(LogLine("Child process exited with status 1024 (exit 4)"), "") << Log();
}

TEST_F(Background, LivePidFileStopsASecondStart) {
  ASSERT_EQ(StartAgent("wait"), 0);
  const Start s = WaitForStart(1);
  const std::string before = Slurp(pidFile_);

  EXPECT_EQ(StartAgent("wait"), 1);
  EXPECT_NE(LogLine("Error: " + pidFile_ + " present, exiting"), "") << Log();
  EXPECT_EQ(Slurp(pidFile_), before);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(Count(Events(), "main "), 1);

  ASSERT_EQ(kill(s.supervisor, SIGTERM), 0);
  EXPECT_EQ(WaitForEnd(s.supervisor), 0);
  EXPECT_EQ(reaped_.size(), 1u);  // the first start's child only: the second forked nothing
}

TEST_F(Background, StalePidFileIsReplaced) {
  ASSERT_EQ(StartAgent("wait"), 0);
  const Start old = WaitForStart(1);
  // Supervisor and worker die without a chance to clean up.
  ASSERT_EQ(kill(-getpgid(old.supervisor), SIGKILL), 0);
  EXPECT_EQ(WaitForEnd(old.supervisor), 128 + SIGKILL);
  ASSERT_TRUE(Exists(pidFile_));

  ASSERT_EQ(StartAgent("wait"), 0);
  const Start s = WaitForStart(2);
  EXPECT_NE(s.supervisor, old.supervisor);
  EXPECT_EQ(std::atoi(Slurp(pidFile_).c_str()), s.supervisor);
  EXPECT_NE(LogLine(pidFile_ + " present (pid=" + std::to_string(old.supervisor) +
                    "), but doesn't seem to be running."),
            "")
      << Log();
  ASSERT_EQ(kill(s.supervisor, SIGTERM), 0);
  EXPECT_EQ(WaitForEnd(s.supervisor), 0);
}

TEST_F(Background, SimultaneousStartsLeaveOneAgent) {
  // Twenty starts held at a gate and let go together.
  constexpr int kStarts = 20;
  int gate[2];
  ASSERT_EQ(pipe(gate), 0);
  const std::vector<std::string> env = {"FIX_DIR=" + dir_, "FIX_PLAN=wait", "NQ_AGENT_PIDFILE=" + pidFile_};
  const std::vector<std::string> args = {"-b", "-w", dir_ + "/work", "-l", dir_ + "/?.lua", "-a", "bgfix"};
  nq_test::ChildSetup setup;
  setup.env = env;
  setup.out = setup.err = "/dev/null";
  setup.inChild = [&] {
    close(gate[1]);
    char c;
    (void)!read(gate[0], &c, 1);
  };
  std::vector<pid_t> starters;
  for (int i = 0; i < kStarts; ++i) {
    const pid_t pid = nq_test::StartProgram(kAgent, args, setup);
    ASSERT_GE(pid, 0);
    starters.push_back(pid);
  }
  close(gate[0]);
  close(gate[1]);
  std::map<int, int> statuses;
  for (pid_t pid : starters) ++statuses[reaped_.count(pid) ? reaped_[pid] : WaitForEnd(pid)];
  EXPECT_EQ(statuses, (std::map<int, int>{{0, 1}, {1, kStarts - 1}}));

  const Start s = WaitForStart(1);
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  EXPECT_EQ(Count(Events(), "main "), 1);
  EXPECT_EQ(std::atoi(Slurp(pidFile_).c_str()), s.supervisor);
  int refused = 0;
  std::istringstream in(Log());
  // Refused for the working folder's lock, or for the pid file once the
  // supervisor has written it.
  for (std::string line; std::getline(in, line);)
    refused += line.find(pidFile_ + " present, exiting") != std::string::npos ||
               line.find("An agent is running in the working folder " + dir_ + "/work, exiting") !=
                   std::string::npos;
  EXPECT_EQ(refused, kStarts - 1) << Log();
  ASSERT_EQ(kill(s.supervisor, SIGTERM), 0);
  EXPECT_EQ(WaitForEnd(s.supervisor), 0);
}

// A deleted or replaced pid file neither lets a second agent start on the
// same working folder nor stays lost: the supervisor writes it again.
TEST_F(Background, OneAgentPerWorkingFolderWhateverBecomesOfThePidFile) {
  ASSERT_EQ(StartAgent("wait"), 0);
  const Start s = WaitForStart(1);
  const std::string mine = std::to_string(s.supervisor) + "\n";
  const std::function<void()> mishaps[] = {
      [&] { ASSERT_EQ(unlink(pidFile_.c_str()), 0); },
      [&] {
        std::ofstream(pidFile_ + ".new") << "424242\n";
        ASSERT_EQ(rename((pidFile_ + ".new").c_str(), pidFile_.c_str()), 0);
      },
  };
  int round = 0;
  for (const auto& mishap : mishaps) {
    SCOPED_TRACE(round++);
    mishap();
    const ProgramResult second = Launch("wait");
    EXPECT_EQ(second.status, 1);
    EXPECT_NE(second.err.find("An agent is running in the working folder " + dir_ + "/work, exiting"),
              std::string::npos)
        << second.err;
    EXPECT_TRUE(WaitUntil([&] { return Slurp(pidFile_) == mine; }, 10)) << Slurp(pidFile_);
    const std::string rewritten = "The pid file " + pidFile_ + " was deleted or replaced; written again";
    EXPECT_TRUE(WaitUntil([&] { return Occurrences(Log(), rewritten) == round; }, 2)) << Log();
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(Count(Events(), "main "), 1);
  ASSERT_EQ(kill(s.supervisor, SIGTERM), 0);
  EXPECT_EQ(WaitForEnd(s.supervisor), 0);
  EXPECT_FALSE(Exists(pidFile_));
}

// Signals whose default action would end a process leave the supervisor and
// its worker running; the stop request still works after them.
TEST_F(Background, StraySignalsLeaveTheSupervisorRunning) {
  ASSERT_EQ(StartAgent("wait"), 0);
  const Start s = WaitForStart(1);
  const std::string before = Slurp(pidFile_);
  for (int signal : {SIGPIPE, SIGALRM, SIGXFSZ, SIGINT, SIGQUIT, SIGVTALRM, SIGRTMIN + 1}) {
    SCOPED_TRACE(signal);
    ASSERT_EQ(kill(s.supervisor, signal), 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(kill(s.supervisor, 0), 0);
    EXPECT_EQ(Slurp(pidFile_), before);
  }
  EXPECT_EQ(Count(Events(), "main "), 1);
  ASSERT_EQ(kill(s.supervisor, SIGTERM), 0);
  EXPECT_EQ(WaitForEnd(s.supervisor), 0);
  EXPECT_FALSE(Exists(pidFile_));
}

// A supervisor that dies all the same (a fault in its own code) takes its pid
// file with it, and its worker stops.
TEST_F(Background, CrashedSupervisorRemovesItsPidFile) {
  const rlimit noCore{0, 0};
  ASSERT_EQ(Launch("wait", {}, [&] { setrlimit(RLIMIT_CORE, &noCore); }).status, 0);
  const Start s = WaitForStart(1);
  ASSERT_TRUE(Exists(pidFile_));
  ASSERT_EQ(kill(s.supervisor, SIGSEGV), 0);
  EXPECT_EQ(WaitForEnd(s.supervisor), 128 + SIGSEGV);
  EXPECT_FALSE(Exists(pidFile_));
  EXPECT_EQ(WaitForEnd(s.worker, 20), 0);
}

// Under a process limit a worker or foreground agent that cannot create its
// script thread ends with 71 at once, and the starting process never reports
// a start that did not happen: it ends with 0 and a running worker, or with
// 255, a word on standard error and nothing left running.
TEST_F(Background, ProcessLimitsEndTheStartCleanly) {
  if (nq_test::kUnderSanitizer) GTEST_SKIP() << "the sanitizer's runtime needs threads of its own";
  const TemporaryUser user;
  ASSERT_TRUE(user.ok());
  for (const std::string& path : {dir_, dir_ + "/run"}) ASSERT_EQ(chown(path.c_str(), user.uid(), user.gid()), 0);

  const ProgramResult fg = RunProgram(kAgent, {"-w", dir_ + "/work", "-l", dir_ + "/?.lua", "-a", "bgfix"}, dir_,
                                      {"FIX_DIR=" + dir_, "FIX_PLAN=ret:0"}, 20, [&] { user.Become(1); });
  EXPECT_EQ(fg.status, 71) << fg.err;
  EXPECT_NE(fg.err.find("Error: Cannot start the script thread; exiting"), std::string::npos) << fg.err;

  bool started = false, refused = false;
  for (rlim_t limit = 1; limit <= 8; ++limit) {
    SCOPED_TRACE(limit);
    Forget();
    const ProgramResult r = Launch("wait", {}, [&] { user.Become(limit); });
    if (r.status == 0) {
      started = true;
      const Start s = WaitForStart(1, 10);
      ASSERT_GT(s.supervisor, 0) << Log();
      ASSERT_EQ(kill(s.supervisor, SIGTERM), 0);
      EXPECT_EQ(WaitForEnd(s.supervisor), 0);
    } else {
      refused = true;
      EXPECT_EQ(r.status, 255) << r.err;
      EXPECT_NE(r.err.find("could not start"), std::string::npos) << r.err;
      EXPECT_TRUE(WaitUntil(
          [&] {
            while (waitpid(-1, nullptr, WNOHANG) > 0) {
            }
            return Children().empty();
          },
          10))
          << Log();
      EXPECT_FALSE(Exists(pidFile_));
      EXPECT_EQ(Count(Events(), "main "), 0);
    }
  }
  EXPECT_TRUE(started && refused);
}

TEST_F(Background, SupervisorLeavesAPidFileThatIsNotItsOwn) {
  ASSERT_EQ(StartAgent("wait"), 0);
  const Start s = WaitForStart(1);
  // Someone else's file now stands at the pid file's path.
  ASSERT_EQ(rename(pidFile_.c_str(), (pidFile_ + ".old").c_str()), 0);
  std::ofstream(pidFile_) << "424242\n";
  ASSERT_EQ(kill(s.supervisor, SIGTERM), 0);
  EXPECT_EQ(WaitForEnd(s.supervisor), 0);
  EXPECT_EQ(Slurp(pidFile_), "424242\n");
}

TEST_F(Background, KilledSupervisorStopsItsWorker) {
  ASSERT_EQ(StartAgent("wait", {"FIX_SHUTDOWN=6"}), 0);
  const Start s = WaitForStart(1);
  ASSERT_EQ(kill(s.supervisor, SIGKILL), 0);
  EXPECT_EQ(WaitForEnd(s.supervisor), 128 + SIGKILL);
  // The worker runs shutdown and ends with its result.
  EXPECT_EQ(WaitForEnd(s.worker, 20), 6);
  EXPECT_TRUE(WaitForEvent("shutdown", 1));
}

TEST_F(Background, WorkerExitCodeEndsTheSupervisor) {
  for (int code : {0, 1, 2}) {
    SCOPED_TRACE(code);
    Forget();
    // Exit code 0 comes from a worker stopped on its own, without the supervisor.
    ASSERT_EQ(StartAgent(code == 0 ? "wait" : "ret:" + std::to_string(code)), 0);
    const Start s = WaitForStart(1);
    if (code == 0) {
      ASSERT_EQ(kill(s.worker, SIGTERM), 0);
    }
    EXPECT_EQ(WaitForEnd(s.supervisor), code);
    EXPECT_FALSE(Exists(pidFile_));
    EXPECT_NE(LogLine("Child process exited with status " + std::to_string(code << 8) + " (exit " +
                      std::to_string(code) + ")"),
              "")
        << Log();
    EXPECT_EQ(LogLine("interrupted"), "");
    EXPECT_EQ(Count(Events(), "main "), 1);
  }
}

TEST_F(Background, ExitCode3StopsTheDriverAndRestarts) {
  const std::string script = dir_ + "/driver.sh";
  struct Case {
    const char* name;
    const char* body;  // empty: no executable script
    const char* message;
  } const cases[] = {
      {"succeeds", "echo \"$1\" > \"$0.args\"\nexit 0\n", "Driver stopped using "},
      {"fails", "echo \"$1\" > \"$0.args\"\nexit 1\n", "Error: Error stopping driver: "},
      {"missing", "", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Forget();
    unlink(script.c_str());
    unlink((script + ".args").c_str());
    if (*c.body) {
      std::ofstream(script) << "#!/bin/sh\n" << c.body;
      chmod(script.c_str(), 0755);
    }
    ASSERT_EQ(StartAgent("ret:3,wait", {"NQ_AGENT_DRIVER_SCRIPT=" + script}), 0);
    const Start s = WaitForStart(2);
    if (c.message) {
      EXPECT_NE(LogLine(c.message), "") << Log();
      EXPECT_EQ(Slurp(script + ".args"), "stopmod\n");
    } else {
      EXPECT_EQ(LogLine("river"), "") << Log();
    }
    EXPECT_NE(LogLine("Delaying 1000ms before restart 1"), "") << Log();
    ASSERT_EQ(kill(s.supervisor, SIGTERM), 0);
    EXPECT_EQ(WaitForEnd(s.supervisor), 0);
  }
}

TEST_F(Background, KilledWorkerIsRestartedWithGrowingDelays) {
  ASSERT_EQ(StartAgent("wait"), 0);
  const Start first = WaitForStart(1);
  ASSERT_EQ(kill(first.worker, SIGKILL), 0);
  const Start second = WaitForStart(2);
  ASSERT_EQ(kill(second.worker, SIGSEGV), 0);
  const Start third = WaitForStart(3);
  EXPECT_EQ(third.supervisor, first.supervisor);

  // SIGKILL is an informational end, SIGSEGV a crash reported as an error.
  const std::string killed = LogLine("Child process exited with status 9 (signal 9: Killed)");
  EXPECT_NE(killed, "") << Log();
  EXPECT_EQ(killed.find("Error:"), std::string::npos);
  EXPECT_NE(LogLine("Error: Child process crashed with status "), "") << Log();
  EXPECT_NE(LogLine("(signal 11: Segmentation fault)"), "") << Log();
  EXPECT_NE(LogLine("Delaying 1000ms before restart 1"), "") << Log();
  EXPECT_NE(LogLine("Delaying 2000ms before restart 2"), "") << Log();

  ASSERT_EQ(kill(third.supervisor, SIGTERM), 0);
  EXPECT_EQ(WaitForEnd(third.supervisor), 0);
  EXPECT_FALSE(Exists(pidFile_));
}

TEST_F(Background, SecondSigtermEndsTheSupervisorAtOnce) {
  ASSERT_EQ(StartAgent("wait", {"FIX_SHUTDOWN_SLEEP=3"}), 0);
  const Start s = WaitForStart(1);
  ASSERT_EQ(kill(s.supervisor, SIGTERM), 0);
  ASSERT_TRUE(WaitForEvent("shutdown-begin"));
  EXPECT_FALSE(Exists(pidFile_));

  const auto t0 = std::chrono::steady_clock::now();
  ASSERT_EQ(kill(s.supervisor, SIGTERM), 0);
  EXPECT_EQ(WaitForEnd(s.supervisor), 0);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(2));
  EXPECT_EQ(kill(s.worker, 0), 0);
  EXPECT_EQ(Count(Events(), "shutdown"), 1);  // "shutdown-begin" only

  // The worker finishes its shutdown by itself (adopted here now).
  EXPECT_EQ(WaitForEnd(s.worker), 0);
  EXPECT_TRUE(WaitForEvent("shutdown", 1));
}

TEST_F(Background, FipsStep) {
  mkdir((dir_ + "/work").c_str(), 0700);
  mkdir((dir_ + "/no_modules").c_str(), 0700);
  // A provider file that is there but is no loadable module.
  mkdir((dir_ + "/damaged").c_str(), 0700);
  std::ofstream(dir_ + "/damaged/fips.so") << "not a shared object\n";
  std::ofstream(dir_ + "/nq_agent.lua") << kFixtureModule;
  logName_ = "nq_agent.log";
  struct Case {
    const char* name;
    const char* mode;
    std::string modules;  // OPENSSL_MODULES: where the provider would be
    bool background;
    int status;
    bool runs;
    const char* expected;  // in the log
    const char* absent;    // not in the log
  } const cases[] = {
      {"off", "0", dir_ + "/no_modules", false, 0, true, "FIPS mode is OFF", "Tried to enter FIPS mode"},
      {"no provider", "yes", dir_ + "/no_modules", false, 0, true,
       "Warning: Tried to enter FIPS mode but failed: ", "Failed to enter FIPS mode"},
      {"provider fails", "1", NQ_FAKE_FIPS_DIR, false, 1, false, "Error: Failed to enter FIPS mode. Exiting.",
       "FIPS mode is OFF"},
      {"provider damaged", "1", dir_ + "/damaged", false, 1, false, "Error: Failed to enter FIPS mode. Exiting.",
       "FIPS mode is OFF"},
      {"provider fails, background", "1", NQ_FAKE_FIPS_DIR, true, 1, false,
       "Error: Failed to enter FIPS mode. Exiting.", "FIPS mode is OFF"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Forget();
    std::ofstream(dir_ + "/work/nq_agent.ini") << "FIPSMode=" << c.mode << "\n";
    // Under the agent's own name, so that the run ends through the main loop.
    std::vector<std::string> args = {"-w", dir_ + "/work", "-l", dir_ + "/?.lua", "-a", "nq_agent"};
    if (c.background) args.push_back("-b");
    const ProgramResult r = RunProgram(kAgent, args, dir_,
                                       {"FIX_DIR=" + dir_, "FIX_PLAN=ret:0", "OPENSSL_MODULES=" + c.modules,
                                        "NQ_AGENT_PIDFILE=" + pidFile_});
    EXPECT_EQ(r.status, c.status) << r.err;
    if (c.background) {
      EXPECT_FALSE(Exists(pidFile_)) << "no supervisor was made";
    }
    EXPECT_EQ(Count(Events(), "main "), c.runs ? 1 : 0);
    EXPECT_NE(LogLine(c.expected), "") << Log();
    EXPECT_EQ(LogLine(c.absent), "") << Log();
    EXPECT_EQ(LogLine("OPENSSL_ENGINES = ") != "", std::string(c.mode) != "0") << Log();
  }
}

}  // namespace
}  // namespace nqa::test
