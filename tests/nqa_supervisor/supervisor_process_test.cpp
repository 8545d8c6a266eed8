// The supervisor loop with the real process calls: each test runs the
// supervisor in a child of its own process group, so that its group-wide
// SIGTERM never reaches the test runner.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "supervisor_loop.h"

namespace nqa {
namespace {

class NullLog : public SupervisorLog {
 public:
  void Log(int, const std::string &) override {}
  void LogSysError(const std::string &, int) override {}
};

class SupervisorProcess : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/supervisor_test.XXXXXX";
    dir_ = ::mkdtemp(tmpl);
    pid_file_ = dir_ + "/test.pid";
    close(::open(pid_file_.c_str(), O_WRONLY | O_CREAT, 0644));
  }
  void TearDown() override {
    for (pid_t group : groups_) ::kill(-group, SIGKILL);  // workers a failed test left behind
    std::system(("rm -rf '" + dir_ + "'").c_str());
  }

  // Starts a supervisor in a new process group; returns its pid.
  pid_t StartSupervisor(const std::function<void()> &worker) {
    const pid_t pid = ::fork();
    if (pid == 0) {
      ::setpgid(0, 0);
      RealSupervisorOs os;
      NullLog log;
      const int rc = RunSupervisor({pid_file_, dir_ + "/no-driver"}, os, log, worker);
      ::_exit(rc & 0xff);
    }
    groups_.push_back(pid);
    return pid;
  }

  bool Exists(const std::string &path) { return ::access(path.c_str(), F_OK) == 0; }

  void WaitFor(const std::string &path) {
    for (int i = 0; i < 1000 && !Exists(path); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_TRUE(Exists(path)) << path;
  }

  int Reap(pid_t pid) {
    int status = 0;
    EXPECT_EQ(::waitpid(pid, &status, 0), pid);
    return status;
  }

  std::string dir_, pid_file_;
  std::vector<pid_t> groups_;
};

TEST_F(SupervisorProcess, WorkerExitCodeEndsTheSupervisor) {
  const int status = Reap(StartSupervisor([] { ::_exit(2); }));
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 2);
  EXPECT_FALSE(Exists(pid_file_));
}

TEST_F(SupervisorProcess, KilledWorkerIsRestartedAfterADelay) {
  const std::string marker = dir_ + "/first-run";
  const auto t0 = std::chrono::steady_clock::now();
  const int status = Reap(StartSupervisor([marker] {
    if (::access(marker.c_str(), F_OK) != 0) {
      close(::open(marker.c_str(), O_WRONLY | O_CREAT, 0644));
      ::raise(SIGKILL);
    }
    ::_exit(0);
  }));
  const auto elapsed = std::chrono::steady_clock::now() - t0;
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_GE(elapsed, std::chrono::milliseconds(1000));  // the one-second delay
}

TEST_F(SupervisorProcess, TermStopsTheGroupAndRemovesThePidFile) {
  const std::string started = dir_ + "/started";
  const pid_t supervisor = StartSupervisor([started] {
    close(::open(started.c_str(), O_WRONLY | O_CREAT, 0644));
    for (;;) ::pause();  // ended by the group's SIGTERM
  });
  WaitFor(started);
  ASSERT_EQ(::kill(supervisor, SIGTERM), 0);
  const int status = Reap(supervisor);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_FALSE(Exists(pid_file_));
}

TEST_F(SupervisorProcess, SecondTermEndsTheSupervisorAtOnce) {
  const std::string started = dir_ + "/started";
  const pid_t supervisor = StartSupervisor([started] {
    ::signal(SIGTERM, SIG_IGN);  // a worker slow to stop
    close(::open(started.c_str(), O_WRONLY | O_CREAT, 0644));
    ::sleep(30);
    ::_exit(7);
  });
  WaitFor(started);
  ASSERT_EQ(::kill(supervisor, SIGTERM), 0);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  ASSERT_EQ(::kill(supervisor, SIGTERM), 0);
  const int status = Reap(supervisor);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
}  // namespace nqa
