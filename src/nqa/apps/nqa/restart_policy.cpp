/*
 * Decide only reads the ring, so the caller must pair each start with RecordStart, or the delays
 * never grow and the give-up is never reached.
 */
#include "restart_policy.h"

#include <csignal>
#include <sys/wait.h>

namespace nqa {
namespace {

// Delay before a start, by the number of starts already in the window.
constexpr long kDelayMs[RestartRing::kSize] = {0, 1000, 2000, 4000, 8000, 16000, 32000, 64000};

int RecentStarts(const RestartRing &ring, std::int64_t now) {
  int recent = 0;
  for (std::int64_t t : ring.starts) {
    // The bound is strict: at now = 1000 a start at 489 counts, one at 488 does not.
    if (t > now - kRestartWindowSeconds) ++recent;
  }
  return recent;
}

}  // namespace

WorkerEnd WorkerEnd::FromWaitStatus(int status) {
  WorkerEnd end;
  end.rawStatus = status;
  if (WIFEXITED(status)) {
    end.kind = kExited;
    end.code = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    end.kind = kSignaled;
    end.code = WTERMSIG(status);
  }
  return end;
}

Decision Decide(const RestartRing &ring, std::int64_t now, const WorkerEnd *end) {
  Decision d;
  if (end) {
    if (end->kind == WorkerEnd::kExited && end->code == 3) {
      // No return here: the ring is still checked, so stopDriver can accompany kGiveUp.
      d.stopDriver = true;
    } else if (end->kind == WorkerEnd::kExited) {
      d.what = Decision::kExit;
      d.exitCode = end->code;
      return d;
    } else if (end->kind == WorkerEnd::kSignaled && end->code == SIGTERM) {
      d.what = Decision::kExit;
      d.exitCode = 0;
      return d;
    }
  }
  d.recent = RecentStarts(ring, now);
  // Also keeps the index below within kDelayMs: 3 recent starts give 4000 ms, 7 give 64000.
  if (d.recent >= RestartRing::kSize) {
    d.what = Decision::kGiveUp;
    d.exitCode = -1;
    return d;
  }
  d.delayMs = kDelayMs[d.recent];
  return d;
}

void RecordStart(RestartRing &ring, std::int64_t now) {
  ring.starts[static_cast<std::size_t>(ring.index)] = now;
  // After slot 7 comes slot 0, so the oldest start is overwritten.
  ring.index = (ring.index + 1) % RestartRing::kSize;
}

}  // namespace nqa
