// The supervisor loop with the real process calls: each test runs the
// supervisor in a child of its own process group, so that its group-wide
// SIGTERM never reaches the test runner.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <fcntl.h>
#include <string>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "supervisor_loop.h"
#include "nq_test_temp.h"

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
    dir_ = nq_test::MakeTempDir("supervisor_test");
    ASSERT_FALSE(dir_.empty());
    pid_file_ = dir_ + "/test.pid";
    close(::open(pid_file_.c_str(), O_WRONLY | O_CREAT, 0644));
  }
  void TearDown() override {
    for (pid_t group : groups_) ::kill(-group, SIGKILL);  // workers a failed test left behind
    nq_test::RemoveTree(dir_);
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

// A supervisor that dies without a word (SIGKILL) takes its worker with it.
TEST_F(SupervisorProcess, KilledSupervisorEndsItsWorker) {
  // Adopt the orphaned worker, so that its end can be collected here.
  ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
  const std::string started = dir_ + "/started";
  const pid_t supervisor = StartSupervisor([started] {
    const std::string pid = std::to_string(::getpid());
    const int fd = ::open((started + ".tmp").c_str(), O_WRONLY | O_CREAT, 0644);
    (void)!::write(fd, pid.data(), pid.size());
    ::close(fd);
    ::rename((started + ".tmp").c_str(), started.c_str());
    for (;;) ::pause();
  });
  WaitFor(started);
  std::ifstream in(started);
  pid_t worker = 0;
  in >> worker;
  ASSERT_GT(worker, 0);
  ASSERT_EQ(::kill(supervisor, SIGKILL), 0);
  Reap(supervisor);
  int status = 0;
  pid_t r = 0;
  for (int i = 0; i < 500 && (r = ::waitpid(worker, &status, WNOHANG)) == 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ::prctl(PR_SET_CHILD_SUBREAPER, 0);
  ASSERT_EQ(r, worker) << "the worker outlived its supervisor";
  ASSERT_TRUE(WIFSIGNALED(status));
  EXPECT_EQ(WTERMSIG(status), SIGTERM);
}

// How often a thread was put to sleep since it started.
long VoluntarySwitches(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);)
    if (line.rfind("voluntary_ctxt_switches:", 0) == 0) return std::atol(line.c_str() + 24);
  return -1;
}

// While the worker runs the supervisor sleeps in one wait: no timer wakes it.
TEST_F(SupervisorProcess, IdleSupervisorIsNotWoken) {
  const std::string started = dir_ + "/started";
  const pid_t supervisor = StartSupervisor([started] {
    close(::open(started.c_str(), O_WRONLY | O_CREAT, 0644));
    for (;;) ::pause();
  });
  WaitFor(started);
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  const long before = VoluntarySwitches(supervisor);
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  const long after = VoluntarySwitches(supervisor);
  ASSERT_GE(before, 0);
  EXPECT_LE(after - before, 1);

  ASSERT_EQ(::kill(supervisor, SIGTERM), 0);
  const int status = Reap(supervisor);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
}  // namespace nqa
