// Notices to the service manager (sd_notify) from the worker: readiness once
// the application's init has run, and the watchdog, fed from the worker's
// main loop so that a loop that no longer turns stops feeding it. Nothing
// happens without NOTIFY_SOCKET in the environment.
//
// The supervisor (the service's main process) forks the worker, so the
// watchdog settings name the supervisor: the worker takes WATCHDOG_USEC when
// WATCHDOG_PID is absent or names its parent, and the unit allows notices
// from every process of the service (NotifyAccess=all).
#pragma once

#include <sys/types.h>

#include <cstdint>

namespace nqa {

// Whether a service manager listens (NOTIFY_SOCKET is set).
bool ServiceManagerListens();

// The watchdog interval in microseconds that applies to a worker whose
// parent is `parent`, from the values of WATCHDOG_USEC and WATCHDOG_PID
// (null when unset); 0 for none.
std::uint64_t WatchdogIntervalUsec(const char* usec, const char* pid, pid_t parent);

// "READY=1" with a STATUS line, sent by the worker after init.
void NotifyReady();

// Starts feeding the watchdog from the calling thread's event loop at half
// its interval, when one applies; call on the main thread before the loop.
void StartWatchdogFeed();

}  // namespace nqa
