// The start and stop calls of the engine and of a monitor object, driven
// from several host threads at once: every call returns, no thread is
// joined twice, and at most one check or monitor thread exists per object.
// Run under ThreadSanitizer too (a build with -DNQ_SANITIZE=thread).
#include <signal.h>

#include "hc_test_util.h"
#include "healthcheck/hc_c_iface.h"
#include "healthcheck/hc_monitor_thread.h"

namespace {

constexpr int kHostThreads = 8;
constexpr int kRounds = 200;

// A hang fails the test with SIGALRM instead of waiting for ctest's limit.
constexpr unsigned kHangSeconds = 90;

// Runs `body(i)` on kHostThreads threads released together, and joins them.
// Threads of the process apart from the test's own: a first thread created
// and joined lets a sanitizer start its helper thread before the count.
int settledThreadCount() {
  std::thread([] {}).join();
  return hctest::threadCount();
}

template <typename Body>
void onHostThreads(Body body) {
  std::atomic<int> ready{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < kHostThreads; ++i)
    threads.emplace_back([&, i] {
      ++ready;
      while (ready.load() < kHostThreads) std::this_thread::yield();
      body(i);
    });
  for (std::thread& t : threads) t.join();
}

// Works in a temporary folder for the whole process: the engine writes its
// state file there, also at exit (by then the folder is gone and the write
// fails quietly).
class ThreadsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    m_dir = nq_test::MakeTempDir("hc_threads");
    ASSERT_FALSE(m_dir.empty());
    ASSERT_EQ(chdir(m_dir.c_str()), 0);
    hchost::setLogMask(0);
    hchost::reset();
    alarm(kHangSeconds);
  }
  void TearDown() override {
    alarm(0);
    EXPECT_TRUE(nq_test::RemoveTree(m_dir));
  }
  std::string m_dir;
};

std::atomic<int> checks{0};
void* countedCheck(void* arg) {
  hctest::recordOf(arg)->healthy = true;
  ++checks;
  return nullptr;
}

TEST_F(ThreadsTest, EngineStartAndStopFromEightThreadsKeepOneCheckThread) {
  HCEngine& engine = Singleton<HCEngine>::GetInstance();
  static hc_srv_data_t service;
  engine.InitHCSrvData(0, 1, &service, countedCheck, nullptr);
  engine.RegisterSrv(&service);
  const int before = settledThreadCount();

  std::atomic<int> failedStarts{0};
  onHostThreads([&](int) {
    for (int round = 0; round < kRounds; ++round) {
      if (InitHCEngine() != 0) ++failedStarts;
      DoHealthCheck();
      FiniHCEngine();
    }
  });
  EXPECT_EQ(failedStarts.load(), 0);
  EXPECT_TRUE(hctest::threadCountSettlesAt(before)) << "a check thread outlived the last FiniHCEngine()";

  // All start together: one check thread, which serves requests.
  onHostThreads([&](int) { EXPECT_EQ(InitHCEngine(), 0); });
  EXPECT_TRUE(hctest::threadCountSettlesAt(before + 1));
  const int served = checks.load();
  EXPECT_TRUE(hctest::eventually([&] {
    DoHealthCheck();
    return checks.load() > served;
  }));
  // All stop together: every call returns with the thread gone.
  onHostThreads([&](int) {
    FiniHCEngine();
    EXPECT_FALSE(engine.m_hc_thread_created);
  });
  EXPECT_TRUE(hctest::threadCountSettlesAt(before));
}

std::atomic<int> probes{0};
bool countedProbe() {
  ++probes;
  return true;
}

TEST_F(ThreadsTest, MonitorStartAndStopFromEightThreadsKeepOneMonitorThread) {
  HCMonitorThread monitor;
  monitor.m_service = 4;
  monitor.m_name = "svc4";
  monitor.m_monitor_func = countedProbe;
  const int before = settledThreadCount();

  std::atomic<int> failedStarts{0};
  onHostThreads([&](int) {
    for (int round = 0; round < kRounds; ++round) {
      if (!monitor.ThreadStart()) ++failedStarts;
      monitor.SendSignal();
      monitor.IncreaseFailureCount();
      monitor.ThreadStop();
    }
  });
  EXPECT_EQ(failedStarts.load(), 0);
  EXPECT_TRUE(hctest::threadCountSettlesAt(before));

  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE(round);
    onHostThreads([&](int) { EXPECT_TRUE(monitor.ThreadStart()); });
    ASSERT_TRUE(hctest::threadCountSettlesAt(before + 1));
    const int probed = probes.load();
    EXPECT_TRUE(hctest::eventually([&] {
      monitor.SendSignal();
      return probes.load() > probed;
    }));
    onHostThreads([&](int i) {
      monitor.ThreadStop();
      if (i == 0) {
        EXPECT_FALSE(monitor.m_started);
      }
    });
    ASSERT_TRUE(hctest::threadCountSettlesAt(before));
  }
}

}  // namespace
