#include "hc_test_util.h"
#include "healthcheck/hc_c_iface.h"

namespace {

using hctest::eventually;
using hctest::Gate;
using hctest::HcTest;
using hctest::reportWanted;
using hctest::wanted;

constexpr const char* kStateFile = "health_state";

Gate* gate;
std::atomic<int> gatedRuns;
void* checkAtGate(void* arg) {
  gate->pass();
  hctest::recordOf(arg)->healthy = true;
  ++gatedRuns;
  return nullptr;
}

class EngineTest : public HcTest {
 protected:
  void SetUp() override {
    HcTest::SetUp();
    gate = &m_gate;
    gatedRuns = 0;
  }
  // Requests a pass and waits until its check function is held at the gate.
  void startGatedPass(HCEngine& engine) {
    int before = m_gate.entered();
    engine.SignalDoHCThread();
    ASSERT_TRUE(m_gate.waitEntered(before + 1));
  }

  Gate m_gate;
};

TEST_F(EngineTest, APassWritesTheFileOnlyWhenAStateChanges) {
  HCEngine engine;
  hc_srv_data_t a, b;
  engine.InitHCSrvData(0, 0, &a, reportWanted, nullptr);
  engine.InitHCSrvData(0, 3, &b, reportWanted, nullptr);
  engine.RegisterSrv(&a);
  engine.RegisterSrv(&b);

  engine.DoHealthCheck();  // 0 -> 1
  EXPECT_EQ(hctest::statesOf(engine), (std::vector<uint8_t>{1, 0}));
  EXPECT_EQ(hctest::readFile(kStateFile), std::string("\0\0\0\2\1\0\0\0\0\0", 10));
  EXPECT_TRUE(hchost::logged("[HealthCheck] DoHealthCheck: m_states[0]=0x01"));
  EXPECT_FALSE(hchost::logged("m_states[1]"));  // no category under key 1

  unlink(kStateFile);
  engine.DoHealthCheck();  // 1 -> 1
  EXPECT_NE(access(kStateFile, F_OK), 0);

  wanted[3] = {false, "three"};
  engine.DoHealthCheck();  // 1 -> 2
  EXPECT_EQ(hctest::readFile(kStateFile), std::string("\0\0\0\2\2\0\0\0\0\0", 10));
  ASSERT_EQ(hchost::events().size(), 1u);
  EXPECT_EQ(hchost::events()[0].message, "three");
}

TEST_F(EngineTest, KeyOneKeepsTheByteReadFromTheFile) {
  hctest::writeFile(kStateFile, std::string("\0\0\0\2\2\x09\0\0\0\0", 10));
  HCEngine engine;
  hc_srv_data_t a;
  engine.InitHCSrvData(0, 0, &a, reportWanted, nullptr);
  engine.RegisterSrv(&a);
  engine.DoHealthCheck();  // restored 2 -> 1: CONNECTED
  EXPECT_EQ(hctest::statesOf(engine), (std::vector<uint8_t>{1, 9}));
  ASSERT_EQ(hchost::events().size(), 1u);
  EXPECT_EQ(hchost::events()[0].status, 1u);
  EXPECT_EQ(hctest::readFile(kStateFile), std::string("\0\0\0\2\1\x09\0\0\0\0", 10));
}

TEST_F(EngineTest, RequestWithoutServicesSendsNoSignal) {
  HCEngine engine;
  ASSERT_EQ(engine.InitHCEngine(), 0);
  EXPECT_TRUE(hchost::logged("[nq_am/3] | Create DOHCThread successfully"));
  engine.SignalDoHCThread();
  EXPECT_TRUE(hchost::logged("No service is registered on category 0, give up"));
  EXPECT_FALSE(hchost::logged("Send signal"));
  engine.FiniHCEngine();
  engine.FiniHCEngine();  // nothing left to stop
  EXPECT_FALSE(engine.m_hc_thread_created);
}

TEST_F(EngineTest, ARequestDuringAPassIsRefusedAndNotRemembered) {
  HCEngine engine;
  hc_srv_data_t a;
  engine.InitHCSrvData(0, 0, &a, checkAtGate, nullptr);
  engine.RegisterSrv(&a);
  ASSERT_EQ(engine.InitHCEngine(), 0);
  ASSERT_EQ(engine.InitHCEngine(), 0);  // keeps the running thread
  startGatedPass(engine);
  EXPECT_TRUE(hchost::logged("[HealthCheck] Send signal to DoHealthCheck Thread"));
  EXPECT_TRUE(engine.IsDoHCThreadDoing());
  engine.SignalDoHCThread();
  EXPECT_TRUE(hchost::logged("[nq_am/7] | [HealthCheck] Doing health check now, give up"));
  m_gate.open();
  ASSERT_TRUE(eventually([&] { return gatedRuns == 1 && !engine.IsDoHCThreadDoing(); }));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(gatedRuns.load(), 1);
  EXPECT_EQ(hctest::statesOf(engine)[0], 1);
  engine.FiniHCEngine();
}

// A stop in the middle of a pass takes effect once the pass has ended: the
// pass is judged and recorded, and no lock is left held.
TEST_F(EngineTest, FiniInTheMiddleOfAPassWaitsForItAndLeavesNoLockHeld) {
  HCEngine engine;
  hc_srv_data_t a;
  engine.InitHCSrvData(0, 0, &a, checkAtGate, nullptr);
  engine.RegisterSrv(&a);
  ASSERT_EQ(engine.InitHCEngine(), 0);
  startGatedPass(engine);
  std::atomic<bool> stopped{false};
  std::thread stopper([&] {
    engine.FiniHCEngine();
    stopped = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_FALSE(stopped.load());  // the check function still runs
  m_gate.open();
  stopper.join();
  EXPECT_FALSE(engine.m_hc_thread_created);
  EXPECT_FALSE(engine.IsDoHCThreadDoing());
  EXPECT_TRUE(hctest::mutexFree(&engine.m_common.m_mutex));
  EXPECT_TRUE(hctest::mutexFree(&engine.m_states_mutex));
  EXPECT_TRUE(hctest::mutexFree(&engine.m_wait_mutex));
  EXPECT_TRUE(hctest::mutexFree(&engine.m_doing_mutex));
  EXPECT_EQ(hctest::statesOf(engine)[0], 1);
  EXPECT_EQ(hctest::readFile(kStateFile), std::string("\0\0\0\2\1\0\0\0\0\0", 10));

  // A new thread serves requests again.
  ASSERT_EQ(engine.InitHCEngine(), 0);
  engine.SignalDoHCThread();
  ASSERT_TRUE(eventually([&] { return gatedRuns >= 2 && !engine.IsDoHCThreadDoing(); }));
  engine.FiniHCEngine();
}

TEST_F(EngineTest, FiniWhileWaitingStopsTheThread) {
  HCEngine engine;
  ASSERT_EQ(engine.InitHCEngine(), 0);
  engine.FiniHCEngine();
  EXPECT_TRUE(hctest::mutexFree(&engine.m_wait_mutex));
  ASSERT_EQ(engine.InitHCEngine(), 0);
}

// The process ends while a check function blocks: the exit waits for the
// pass, which is judged and written, and then ends normally.
TEST_F(EngineTest, ExitInTheMiddleOfAPassFinishesThePassAndWritesTheFile) {
  EXPECT_EXIT(
      {
        enterParentDirAsChild();
        HCEngine& engine = Singleton<HCEngine>::GetInstance();
        static hc_srv_data_t a;
        engine.InitHCSrvData(0, 0, &a, checkAtGate, nullptr);
        engine.RegisterSrv(&a);
        engine.UpdateServiceFailOpenState(4, true);
        if (engine.InitHCEngine() != 0) _exit(2);
        startGatedPass(engine);
        unlink(kStateFile);
        std::thread([] {
          std::this_thread::sleep_for(std::chrono::milliseconds(100));
          gate->open();
        }).detach();
        exit(0);
      },
      ::testing::ExitedWithCode(0), "");
  EXPECT_EQ(hctest::readFile(kStateFile), std::string("\0\0\0\2\1\0\0\0\0\x10", 10));
}

std::atomic<int> countedRuns;
void* checkCounted(void* arg) {
  hctest::recordOf(arg)->healthy = true;
  ++countedRuns;
  return nullptr;
}

// However soon after the start a request comes, it is served.
TEST_F(EngineTest, TheFirstRequestAfterAStartRunsAPass) {
  countedRuns = 0;
  HCEngine engine;
  hc_srv_data_t a;
  engine.InitHCSrvData(0, 0, &a, checkCounted, nullptr);
  engine.RegisterSrv(&a);
  for (int start = 1; start <= 20; ++start) {
    SCOPED_TRACE(start);
    ASSERT_EQ(engine.InitHCEngine(), 0);
    engine.SignalDoHCThread();
    ASSERT_TRUE(eventually([&] { return countedRuns == start; }, std::chrono::seconds(2)));
    engine.FiniHCEngine();
  }
  // A request before the start is not kept for the new thread.
  engine.SignalDoHCThread();
  ASSERT_EQ(engine.InitHCEngine(), 0);
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(countedRuns.load(), 20);
  engine.FiniHCEngine();
}

void* checkExits(void*) { exit(0); }

// exit() on a service thread runs the engine's end there, while the check
// thread waits for that very service thread: the process still ends, and
// the state file is written as it ends.
TEST_F(EngineTest, ExitFromACheckFunctionEndsTheProcess) {
  // The pass waits for the exiting service thread for good, so the other
  // service thread, which has ended, is never joined: not a leak in a
  // process that is ending, though ThreadSanitizer would report it.
  const char* tsan = getenv("TSAN_OPTIONS");
  std::string tsanBefore = tsan ? tsan : "";
  setenv("TSAN_OPTIONS", (tsanBefore + ":report_thread_leaks=0").c_str(), 1);
  EXPECT_EXIT(
      {
        enterParentDirAsChild();
        HCEngine& engine = Singleton<HCEngine>::GetInstance();
        static hc_srv_data_t a;
        static hc_srv_data_t b;
        engine.InitHCSrvData(0, 0, &a, checkExits, nullptr);
        engine.InitHCSrvData(0, 1, &b, reportWanted, nullptr);
        engine.RegisterSrv(&a);
        engine.RegisterSrv(&b);
        engine.UpdateServiceFailOpenState(4, true);
        unlink(kStateFile);
        HC_CHILD_CHECK(InitHCEngine() == 0);
        DoHealthCheck();
        for (;;) pause();
      },
      ::testing::ExitedWithCode(0), "");
  if (tsan)
    setenv("TSAN_OPTIONS", tsanBefore.c_str(), 1);
  else
    unsetenv("TSAN_OPTIONS");
  EXPECT_EQ(hctest::readFile(kStateFile), std::string("\0\0\0\2\0\0\0\0\0\x10", 10));
}

void* checkStopsTheEngine(void* arg) {
  FiniHCEngine();
  return checkCounted(arg);
}

// FiniHCEngine() from a check function stops the check thread once the pass
// has ended; the engine starts again and ends with the process.
TEST_F(EngineTest, FiniFromACheckFunctionStopsTheThreadAfterThePass) {
  EXPECT_EXIT(
      {
        enterParentDirAsChild();
        countedRuns = 0;
        HCEngine& engine = Singleton<HCEngine>::GetInstance();
        static hc_srv_data_t a;
        engine.InitHCSrvData(0, 0, &a, checkStopsTheEngine, nullptr);
        engine.RegisterSrv(&a);
        for (int start = 1; start <= 2; ++start) {
          HC_CHILD_CHECK(InitHCEngine() == 0);
          HC_CHILD_CHECK(engine.m_hc_thread_created);
          DoHealthCheck();
          HC_CHILD_CHECK(eventually([&] { return countedRuns == start && !engine.IsDoHCThreadDoing(); }));
          HC_CHILD_CHECK(!engine.m_hc_thread_created);
          HC_CHILD_CHECK(hctest::statesOf(engine)[0] == 1);
        }
        exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
