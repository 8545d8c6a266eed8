#include "healthcheck/hc_monitor_thread.h"

#include <fcntl.h>
#include <glib.h>

#include "hc_test_util.h"

namespace {

using hctest::eventually;
using hctest::HcTest;

// A monitor with static storage, made before the engine and so destroyed
// after it at exit, as a host's global object would be.
HCMonitorThread staticMonitor;

// Monitor objects reach the process's engine; each test starts from a clear
// fail-open mask and the default trigger.
class MonitorTest : public HcTest {
 protected:
  void SetUp() override {
    HcTest::SetUp();
    for (unsigned int bit = 0; bit < 32; ++bit) engine().UpdateServiceFailOpenState(bit, false);
    HCMonitorThread::TriggerFailOpenCount = 3;
    hchost::clearLog();
  }
  void TearDown() override {
    HCMonitorThread::TriggerFailOpenCount = 3;
    HcTest::TearDown();
  }
  static HCEngine& engine() { return Singleton<HCEngine>::GetInstance(); }
};

struct CountCase {
  const char* name;
  int trigger;
  const char* steps;  // F failure reported, + good probe, - failed probe
  bool failopened;
  int count;
  size_t onNotices, offNotices;
};

TEST_F(MonitorTest, FailuresTurnFailOpenOnAndAGoodProbeTurnsItOff) {
  const CountCase cases[] = {
      {"two failures", 3, "FF", false, 2, 0, 0},
      {"third failure", 3, "FFF", true, 3, 1, 0},
      {"fourth is ignored", 3, "FFFF", true, 3, 1, 0},
      {"good probe outside fail-open keeps the count", 3, "FF+F", true, 3, 1, 0},
      {"failed probe in fail-open changes nothing", 3, "FFF-", true, 3, 1, 0},
      {"good probe in fail-open resets", 3, "FFF+", false, 0, 1, 1},
      {"counting starts again after a reset", 3, "FFF+FF", false, 2, 1, 1},
      {"host sets the trigger to 1", 1, "F", true, 1, 1, 0},
  };
  for (const CountCase& c : cases) {
    SCOPED_TRACE(c.name);
    hchost::clearLog();
    HCMonitorThread::TriggerFailOpenCount = c.trigger;
    HCMonitorThread monitor;
    monitor.m_service = 6;
    monitor.m_name = "svc6";
    for (const char* step = c.steps; *step; ++step) {
      if (*step == 'F')
        monitor.IncreaseFailureCount();
      else
        monitor.UpdateMonitorStatus(*step == '+');
    }
    EXPECT_EQ(monitor.IsFailOpened(), c.failopened);
    EXPECT_EQ(monitor.m_failure_count, c.count);
    EXPECT_EQ(hctest::failopenOf(engine()), c.failopened ? 1u << 6 : 0u);
    EXPECT_EQ(hctest::countLogged("[nq_am/5] | [MT] svc6: Turn ON Fail-Open mode"), c.onNotices);
    EXPECT_EQ(hctest::countLogged("[nq_am/5] | [MT] svc6: Turn OFF Fail-Open mode"), c.offNotices);
    monitor.UpdateMonitorStatus(true);  // leave the engine's mask clear
  }
}

TEST_F(MonitorTest, Services2And34ShareOneBit) {
  HCMonitorThread two, thirtyFour;
  two.m_service = 2;
  thirtyFour.m_service = 34;
  for (int i = 0; i < 3; ++i) two.IncreaseFailureCount();
  EXPECT_EQ(hctest::failopenOf(engine()), 0x4u);
  hchost::clearLog();
  for (int i = 0; i < 3; ++i) thirtyFour.IncreaseFailureCount();
  EXPECT_EQ(hctest::failopenOf(engine()), 0x4u);
  EXPECT_FALSE(hchost::logged("Update service failopen state"));  // no change
  two.UpdateMonitorStatus(true);
  // One leaving fail-open clears the bit for both.
  EXPECT_EQ(hctest::failopenOf(engine()), 0u);
  EXPECT_TRUE(thirtyFour.IsFailOpened());
  EXPECT_EQ(hctest::readFile("health_state").substr(6), std::string(4, '\0'));
  thirtyFour.UpdateMonitorStatus(true);
}

std::atomic<int> probes;
bool probeUp() {
  ++probes;
  return true;
}

TEST_F(MonitorTest, TheThreadProbesOnRequestAndLeavesFailOpen) {
  probes = 0;
  HCMonitorThread monitor;
  monitor.m_service = 7;
  monitor.m_name = "svc7";
  monitor.m_monitor_func = probeUp;
  monitor.ThreadStop();  // never started: nothing
  EXPECT_TRUE(hchost::logLines().empty());
  ASSERT_TRUE(monitor.ThreadStart());
  EXPECT_TRUE(hchost::logged("[nq_am/7] | [MT] svc7: Monitor thread started"));
  for (int i = 0; i < 3; ++i) monitor.IncreaseFailureCount();
  ASSERT_TRUE(monitor.IsFailOpened());
  ASSERT_TRUE(eventually([&] {
    monitor.SendSignal();
    return !monitor.IsFailOpened();
  }));
  EXPECT_TRUE(hchost::logged("[MT] svc7: Receive signal"));
  EXPECT_TRUE(hchost::logged("[MT] svc7: Send signal successfully"));
  EXPECT_EQ(hctest::failopenOf(engine()), 0u);
  monitor.ThreadStop();
  EXPECT_TRUE(hchost::logged("[MT] svc7: Canceling monitor thread"));
  EXPECT_TRUE(hchost::logged("[MT] svc7: Monitor thread stopped"));
  EXPECT_FALSE(monitor.m_started);
}

// A probe that blocks until the test writes to a pipe.
int probePipe[2];
hctest::Gate* probeGate;
bool probeBlocks() {
  probeGate->pass();
  char byte;
  return read(probePipe[0], &byte, 1) == 1;
}

// A stop during a probe takes effect once the probe has returned and its
// result is applied; no lock is left held and the monitor starts again.
TEST_F(MonitorTest, StopDuringAProbeWaitsForItAndLeavesNoLockHeld) {
  hctest::Gate gate;
  probeGate = &gate;
  gate.open();
  ASSERT_EQ(pipe2(probePipe, O_CLOEXEC), 0);
  HCMonitorThread monitor;
  monitor.m_service = 8;
  monitor.m_name = "svc8";
  monitor.m_monitor_func = probeBlocks;
  ASSERT_TRUE(monitor.ThreadStart());
  for (int i = 0; i < 3; ++i) monitor.IncreaseFailureCount();
  ASSERT_TRUE(eventually([&] {
    monitor.SendSignal();
    return gate.waitEnteredFor(1, std::chrono::milliseconds(20));
  }));
  ASSERT_TRUE(eventually([&] { return monitor.IsChecking(); }));
  monitor.SendSignal();
  EXPECT_TRUE(hchost::logged("[nq_am/7] | [MT] svc8: Doing monitor checking, give up"));

  std::atomic<bool> stopped{false};
  std::thread stopper([&] {
    monitor.ThreadStop();
    stopped = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_FALSE(stopped.load());  // the probe is still blocked in read()
  ASSERT_EQ(write(probePipe[1], "x", 1), 1);
  stopper.join();
  EXPECT_FALSE(monitor.m_started);
  EXPECT_FALSE(monitor.IsChecking());
  EXPECT_FALSE(monitor.IsFailOpened());  // the probe's success was applied
  EXPECT_EQ(hctest::failopenOf(engine()), 0u);
  EXPECT_TRUE(hctest::mutexFree(&monitor.m_status_mutex));
  EXPECT_TRUE(hctest::mutexFree(&monitor.m_wait_mutex));
  EXPECT_TRUE(hctest::mutexFree(&engine().m_states_mutex));

  // Started again, it probes on request.
  for (int i = 0; i < 3; ++i) monitor.IncreaseFailureCount();
  ASSERT_EQ(write(probePipe[1], "x", 1), 1);
  ASSERT_TRUE(monitor.ThreadStart());
  ASSERT_TRUE(eventually([&] {
    monitor.SendSignal();
    return !monitor.IsFailOpened();
  }));
  close(probePipe[1]);  // a probe started by a late request reads the end
  monitor.ThreadStop();
  close(probePipe[0]);
}

// However soon after the start a request comes, it is served.
TEST_F(MonitorTest, TheFirstRequestAfterAStartRunsAProbe) {
  probes = 0;
  HCMonitorThread monitor;
  monitor.m_name = "svc12";
  monitor.m_monitor_func = probeUp;
  for (int start = 1; start <= 20; ++start) {
    SCOPED_TRACE(start);
    ASSERT_TRUE(monitor.ThreadStart());
    monitor.SendSignal();
    ASSERT_TRUE(eventually([&] { return probes == start; }, std::chrono::seconds(2)));
    monitor.ThreadStop();
  }
}

// A second start keeps the running thread, as a second InitHCEngine() does:
// no thread is left behind and the monitor still stops and is destroyed.
TEST_F(MonitorTest, ASecondStartKeepsTheRunningThread) {
  EXPECT_EXIT(
      {
        enterParentDirAsChild();
        probes = 0;
        int withOne = 0;
        {
          HCMonitorThread monitor;
          monitor.m_name = "svc13";
          monitor.m_monitor_func = probeUp;
          HC_CHILD_CHECK(monitor.ThreadStart());
          withOne = hctest::threadCount();
          HC_CHILD_CHECK(monitor.ThreadStart());
          HC_CHILD_CHECK(hctest::threadCount() == withOne);
          HC_CHILD_CHECK(eventually([&] {
            monitor.SendSignal();
            return probes > 0;
          }));
          monitor.ThreadStop();
        }
        HC_CHILD_CHECK(eventually([&] { return hctest::threadCount() == withOne - 1; }));
        exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

bool probeExits() { exit(0); }

// exit() on the monitor thread runs the ends of the engine and of a static
// monitor there: the process still ends, and the state file is written.
TEST_F(MonitorTest, ExitFromAProbeEndsTheProcess) {
  EXPECT_EXIT(
      {
        enterParentDirAsChild();
        staticMonitor.m_service = 14;
        staticMonitor.m_name = "svc14";
        staticMonitor.m_monitor_func = probeExits;
        for (int i = 0; i < 3; ++i) staticMonitor.IncreaseFailureCount();
        unlink("health_state");
        HC_CHILD_CHECK(staticMonitor.ThreadStart());
        staticMonitor.SendSignal();
        for (;;) pause();
      },
      ::testing::ExitedWithCode(0), "");
  EXPECT_EQ(hctest::readFile("health_state"), std::string("\0\0\0\2\0\0\0\0\x40\0", 10));
}

hctest::Gate* staticGate;
bool probeAtStaticGate() {
  staticGate->pass();
  return true;
}

// The process ends while a static monitor probes: the engine is destroyed
// first, and the probe's success, applied later, no longer reaches it. The
// file keeps what the engine wrote as it ended.
TEST_F(MonitorTest, AProbeEndingAfterTheEngineDoesNotReachIt) {
  EXPECT_EXIT(
      {
        enterParentDirAsChild();
        staticGate = new hctest::Gate;  // outlives the exit
        staticMonitor.m_service = 9;
        staticMonitor.m_name = "svc9";
        staticMonitor.m_monitor_func = probeAtStaticGate;
        for (int i = 0; i < 3; ++i) staticMonitor.IncreaseFailureCount();
        HC_CHILD_CHECK(hctest::failopenOf(engine()) == 1u << 9);
        HC_CHILD_CHECK(staticMonitor.ThreadStart());
        staticMonitor.SendSignal();
        HC_CHILD_CHECK(staticGate->waitEntered(1));
        unlink("health_state");
        // The probe returns once the engine has written its last record.
        std::thread([] {
          eventually([] { return access("health_state", F_OK) == 0; });
          std::this_thread::sleep_for(std::chrono::milliseconds(50));
          staticGate->open();
        }).detach();
        exit(0);
      },
      ::testing::ExitedWithCode(0), "");
  EXPECT_EQ(hctest::readFile("health_state"), std::string("\0\0\0\2\0\0\0\0\2\0", 10));
}

// A good probe and new failures at the same time: the monitor's mode and the
// engine's bit always end alike. The probe's "Turn OFF" notice is held until
// the failures are through, or for half a second when they must wait for it.
std::atomic<bool> holdTurnOff{false};
std::atomic<bool> failuresDone{false};
void holdingLogHandler(const gchar*, GLogLevelFlags, const gchar* message, gpointer) {
  if (!holdTurnOff || strstr(message, "Turn OFF Fail-Open mode") == nullptr) return;
  holdTurnOff = false;
  eventually([] { return failuresDone.load(); }, std::chrono::milliseconds(500));
}

TEST_F(MonitorTest, ModeChangesReachTheEngineInTheirOrder) {
  HCMonitorThread monitor;
  monitor.m_service = 11;
  monitor.m_name = "svc11";
  for (int i = 0; i < 3; ++i) monitor.IncreaseFailureCount();
  ASSERT_EQ(hctest::failopenOf(engine()), 1u << 11);

  failuresDone = false;
  holdTurnOff = true;
  g_log_set_default_handler(holdingLogHandler, nullptr);
  std::thread probe([&] { monitor.UpdateMonitorStatus(true); });
  ASSERT_TRUE(eventually([&] { return !holdTurnOff; }));
  std::thread failures([&] {
    for (int i = 0; i < 3; ++i) monitor.IncreaseFailureCount();
    failuresDone = true;
  });
  failures.join();
  probe.join();
  hchost::captureLog();

  EXPECT_TRUE(monitor.IsFailOpened());
  EXPECT_EQ(hctest::failopenOf(engine()), 1u << 11);
  EXPECT_EQ(hctest::readFile("health_state").substr(6), std::string("\0\0\x08\0", 4));
  monitor.UpdateMonitorStatus(true);
}

}  // namespace
