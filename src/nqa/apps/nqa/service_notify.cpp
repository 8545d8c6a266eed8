#include "service_notify.h"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include <string>

#include <wx/timer.h>

#include "supervisor_loop.h"

namespace nqa {

namespace {

// One WATCHDOG=1 per tick of the main loop's timer: a loop that hangs stops
// the ticks, and the service manager then ends the service.
class WatchdogFeed : public wxTimer {
 public:
  void Notify() override { SendServiceNotice("WATCHDOG=1"); }
};

}  // namespace

bool ServiceManagerListens() {
  const char* socket = getenv("NOTIFY_SOCKET");
  return socket != nullptr && *socket != '\0';
}

std::uint64_t WatchdogIntervalUsec(const char* usec, const char* pid, pid_t parent) {
  if (usec == nullptr || *usec == '\0') return 0;
  char* end = nullptr;
  errno = 0;
  const unsigned long long interval = strtoull(usec, &end, 10);
  if (errno != 0 || *end != '\0' || interval == 0) return 0;
  if (pid != nullptr && *pid != '\0') {
    const long long named = strtoll(pid, &end, 10);
    if (*end != '\0' || named != static_cast<long long>(parent)) return 0;
  }
  return interval;
}

void NotifyReady() {
  if (!ServiceManagerListens()) return;
  SendServiceNotice("READY=1\nSTATUS=Running (worker " + std::to_string(getpid()) + ")");
}

void StartWatchdogFeed() {
  if (!ServiceManagerListens()) return;
  const std::uint64_t usec = WatchdogIntervalUsec(getenv("WATCHDOG_USEC"), getenv("WATCHDOG_PID"), getppid());
  if (usec == 0) return;
  // Lives as long as the worker, whose process ends inside its main loop.
  static WatchdogFeed* feed = new WatchdogFeed;
  const std::uint64_t ms = usec / 2000;
  feed->Start(static_cast<int>(ms > 0 ? (ms < 0x7fffffff ? ms : 0x7fffffff) : 1));
  SendServiceNotice("WATCHDOG=1");
}

}  // namespace nqa
