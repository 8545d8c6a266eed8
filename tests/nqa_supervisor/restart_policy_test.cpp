/*
 * Checks the restart rules as plain calculations, with no process started and no real clock. Raw
 * wait statuses are decoded by WorkerEnd::FromWaitStatus, and Decide combines the result with a
 * ring of earlier start times and a given `now`. Decide leaves the ring as the tests set it up;
 * RecordStart is what adds a start, so a simulated run must call both in turn.
 */
#include <gtest/gtest.h>

#include <csignal>
#include <string>
#include <sys/wait.h>

#include "restart_policy.h"

namespace nqa {
namespace {

// The exit code sits in bits 8 to 15: code 3 gives 0x300. The mask keeps one byte, as a real exit
// does.
int ExitStatus(int code) { return (code & 0xff) << 8; }  // as wait() reports it
// The signal number sits in the low seven bits and 0x80 flags a core dump, so SIGSEGV with a core
// is 11 + 128 = 139.
int SignalStatus(int sig, bool core = false) { return sig | (core ? 0x80 : 0); }

TEST(WorkerEnd, DecodesTheRawWaitStatus) {
  EXPECT_EQ(WorkerEnd::FromWaitStatus(ExitStatus(3)).kind, WorkerEnd::kExited);
  EXPECT_EQ(WorkerEnd::FromWaitStatus(ExitStatus(3)).code, 3);
  EXPECT_EQ(WorkerEnd::FromWaitStatus(SignalStatus(SIGSEGV, true)).kind, WorkerEnd::kSignaled);
  EXPECT_EQ(WorkerEnd::FromWaitStatus(SignalStatus(SIGSEGV, true)).code, SIGSEGV);
  // A low byte of 0x7f marks a stopped process, which has neither exited nor been killed.
  EXPECT_EQ(WorkerEnd::FromWaitStatus(0x137f).kind, WorkerEnd::kOther);  // stopped
}

TEST(RestartPolicy, WorkerEndDecidesExitOrRestart) {
  const std::int64_t now = 100000;
  struct Case {
    const char *what;
    int status;
    Decision::What what_next;
    // Compared only when the decision is kExit; the 0 in the restart rows is a filler.
    int exit_code;
    bool stop_driver;
  };
  const Case cases[] = {
      {"exit 0 ends with 0", ExitStatus(0), Decision::kExit, 0, false},
      {"exit 1 ends with 1", ExitStatus(1), Decision::kExit, 1, false},
      {"exit 2 ends with 2", ExitStatus(2), Decision::kExit, 2, false},
      {"exit 255 ends with 255", ExitStatus(255), Decision::kExit, 255, false},
      {"exit 3 stops the driver and restarts", ExitStatus(3), Decision::kStart, 0, true},
      {"SIGTERM ends with 0", SignalStatus(SIGTERM), Decision::kExit, 0, false},
      {"SIGTERM with a core ends with 0", SignalStatus(SIGTERM, true), Decision::kExit, 0, false},
      {"SIGKILL restarts", SignalStatus(SIGKILL), Decision::kStart, 0, false},
      {"SIGSEGV restarts", SignalStatus(SIGSEGV, true), Decision::kStart, 0, false},
      {"SIGBUS restarts", SignalStatus(SIGBUS), Decision::kStart, 0, false},
      {"a stopped worker restarts", 0x137f, Decision::kStart, 0, false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    const WorkerEnd end = WorkerEnd::FromWaitStatus(c.status);
    // An empty ring keeps the count of recent starts at zero, so the worker's end alone decides.
    const Decision d = Decide(RestartRing{}, now, &end);
    EXPECT_EQ(d.what, c.what_next);
    EXPECT_EQ(d.stopDriver, c.stop_driver);
    if (d.what == Decision::kExit) {
      EXPECT_EQ(d.exitCode, c.exit_code);
    }
  }
}

// A worker that dies at once every time: starts at t, t+1, t+3, t+7, ...
// t+127, then the supervisor gives up after the eighth death.
TEST(RestartPolicy, CrashLoopDelaysDoubleAndGiveUpAfterEightStarts) {
  RestartRing ring;
  const WorkerEnd crash = WorkerEnd::FromWaitStatus(SignalStatus(SIGSEGV));
  // From the second start on, the delay is 1000 ms doubled for each further recent start: three
  // recent starts give 4000. The delays add up to 127 seconds.
  const long expected_delay[] = {0, 1000, 2000, 4000, 8000, 16000, 32000, 64000};
  const std::int64_t expected_start[] = {0, 1, 3, 7, 15, 31, 63, 127};
  std::int64_t clock = 1000000;
  const std::int64_t t0 = clock;
  for (int start = 0; start < 8; ++start) {
    SCOPED_TRACE("start " + std::to_string(start));
    // The first start has no earlier worker, which a null end expresses.
    const Decision d = Decide(ring, clock, start == 0 ? nullptr : &crash);
    ASSERT_EQ(d.what, Decision::kStart);
    EXPECT_EQ(d.recent, start);
    EXPECT_EQ(d.delayMs, expected_delay[start]);
    RecordStart(ring, clock);  // the time before the delay is recorded
    clock += d.delayMs / 1000;
    EXPECT_EQ(clock - t0, expected_start[start]);
  }
  // The recorded times run from t0 to t0+63 and the clock stands at t0+127, so all eight starts
  // are still inside the 512-second window.
  const Decision last = Decide(ring, clock, &crash);
  EXPECT_EQ(last.what, Decision::kGiveUp);
  EXPECT_EQ(last.recent, 8);
  EXPECT_EQ(last.exitCode, -1);
}

TEST(RestartPolicy, OnlyStartsWithinTheWindowCount) {
  const WorkerEnd crash = WorkerEnd::FromWaitStatus(SignalStatus(SIGKILL));
  struct Case {
    const char *what;
    std::int64_t age_of_starts[8];  // seconds before now; 0 in the table = never
    int recent;
    long delay;
  };
  // Far larger than the window, so a slot holding 0 counts as long past.
  const std::int64_t now = 2000000;
  const Case cases[] = {
      {"a worker that ran longer than the window restarts at once", {513, -1, -1, -1, -1, -1, -1, -1}, 0, 0},
      {"exactly 512 seconds ago is outside", {512, -1, -1, -1, -1, -1, -1, -1}, 0, 0},
      {"511 seconds ago is inside", {511, -1, -1, -1, -1, -1, -1, -1}, 1, 1000},
      {"three inside, five outside", {10, 20, 30, 600, 700, 800, 900, 1000}, 3, 4000},
      {"seven inside", {1, 2, 3, 4, 5, 6, 7, 9999}, 7, 64000},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    RestartRing ring;
    // A negative age marks an unused slot, stored as 0; any other age becomes an absolute start
    // time.
    for (int i = 0; i < 8; ++i) ring.starts[i] = c.age_of_starts[i] < 0 ? 0 : now - c.age_of_starts[i];
    const Decision d = Decide(ring, now, &crash);
    EXPECT_EQ(d.what, Decision::kStart);
    EXPECT_EQ(d.recent, c.recent);
    EXPECT_EQ(d.delayMs, c.delay);
  }
}

// Starts 100 to 107 fill the eight slots, then 108 and 109 replace the first two. The index names
// the slot to be written next, which now holds the oldest start, 102.
TEST(RestartPolicy, RingOverwritesTheOldestStart) {
  RestartRing ring;
  for (int i = 0; i < 10; ++i) RecordStart(ring, 100 + i);
  EXPECT_EQ(ring.index, 2);
  EXPECT_EQ(ring.starts[0], 108);
  EXPECT_EQ(ring.starts[1], 109);
  EXPECT_EQ(ring.starts[2], 102);
}

}  // namespace
}  // namespace nqa
