// A worker that dies as soon as it starts, every time: the supervisor starts
// it eight times with delays of 1, 2, 4 ... 64 seconds and then gives up,
// unless its clock says that the starts are far apart.
#include "background_fixture.h"

namespace nqa::test {
namespace {

TEST_F(BackgroundAgent, CrashLoopEndsAfterEightStarts) {
  const auto t0 = std::chrono::steady_clock::now();
  ASSERT_EQ(StartAgent("kill:9"), 0);
  const Start s = WaitForStart(1);
  EXPECT_EQ(WaitForEnd(s.supervisor, 200), 255);
  const auto elapsed = std::chrono::steady_clock::now() - t0;

  EXPECT_GE(elapsed, std::chrono::seconds(127));  // 1 + 2 + 4 + ... + 64
  EXPECT_LT(elapsed, std::chrono::seconds(150));
  EXPECT_FALSE(Exists(pidFile_));
  int starts = 0;
  for (const std::string& line : Events()) starts += line.rfind("main ", 0) == 0;
  EXPECT_EQ(starts, 8);
  const std::string log = Log();
  for (int restart = 1; restart <= 7; ++restart) {
    const std::string delay = "Delaying " + std::to_string(1000 << (restart - 1)) + "ms before restart " +
                              std::to_string(restart);
    EXPECT_NE(log.find(delay), std::string::npos) << delay;
  }
  EXPECT_NE(log.find(
                "Error: Too many restarts in too short of a time, exiting (8 restarts in less than 512 seconds)"),
            std::string::npos)
      << log;
}

// The restart rate is judged over the last 512 seconds of the clock: with a
// clock running 200 times as fast (libfaketime), the real second or two
// between starts is minutes to the supervisor, so earlier starts leave the
// window, the delays stay short and it never gives up.
TEST_F(BackgroundAgent, RestartWindowFollowsTheClock) {
  ASSERT_EQ(StartAgent("kill:9", {"LD_PRELOAD=" NQ_LIBFAKETIME, "FAKETIME=+0 x200"}), 0);
  const Start s = WaitForStart(10, 90);
  ASSERT_GT(s.supervisor, 0);
  ASSERT_EQ(kill(s.supervisor, SIGTERM), 0);
  EXPECT_EQ(WaitForEnd(s.supervisor, 30), 0);
  const std::string log = Log();
  EXPECT_EQ(log.find("Too many restarts"), std::string::npos) << log;
  EXPECT_EQ(log.find("Delaying 4000ms"), std::string::npos) << log;
  EXPECT_NE(log.find("Delaying 1000ms before restart 1"), std::string::npos) << log;
}

}  // namespace
}  // namespace nqa::test
