// The supervisor's restart policy: how a worker's end and the recent start
// times decide what the supervisor does next. Pure functions over plain
// values, so every row can be tested without a process or a clock.
#pragma once

#include <array>
#include <cstdint>

namespace nqa {

// The last eight worker start times, seconds since the epoch (0 = never).
struct RestartRing {
  static constexpr int kSize = 8;
  std::array<std::int64_t, kSize> starts{};
  int index = 0;
};

// Starts older than this no longer count towards the delay or the give-up.
constexpr std::int64_t kRestartWindowSeconds = 512;

// How a worker ended, decoded from its raw wait status.
struct WorkerEnd {
  enum Kind { kExited, kSignaled, kOther } kind = kOther;
  int code = 0;  // exit code or signal number
  int rawStatus = 0;
  static WorkerEnd FromWaitStatus(int status);
};

struct Decision {
  enum What {
    kStart,  // wait delayMs, record the start, fork a worker
    kExit,   // end the supervisor with exitCode
    kGiveUp  // too many starts in the window: end with -1
  } what = kStart;
  int exitCode = 0;
  bool stopDriver = false;  // run the driver control script before starting
  int recent = 0;           // starts within the window
  long delayMs = 0;
};

// The whole policy. `end` is null before the first start.
//   exit code 3         -> stop the driver, then a paced start
//   other exit code     -> exit with it
//   killed by SIGTERM   -> exit 0
//   any other end       -> a paced start
// A paced start waits 2^(recent-1) seconds when `recent` earlier starts lie in
// the window, and gives up when all eight do.
Decision Decide(const RestartRing &ring, std::int64_t now, const WorkerEnd *end);

// Records a start at `now` and moves to the next slot.
void RecordStart(RestartRing &ring, std::int64_t now);

}  // namespace nqa
