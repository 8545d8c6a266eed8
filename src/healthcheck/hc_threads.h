// What the library's threads must know of each other.
//
// A thread must never wait for a thread that waits for it. The check thread
// waits for the service threads of its pass, so a stop requested on one of
// them (FiniHCEngine() or exit() in a check function, or on the check thread
// itself from an event handler) cannot wait for the check thread to end.
// Each service thread records which thread runs its pass.
//
// Monitor threads reach the process's engine only through
// hcMonitorUpdateEngine(), which knows whether the engine still exists.
#ifndef HEALTHCHECK_HC_THREADS_H
#define HEALTHCHECK_HC_THREADS_H

#include <pthread.h>

// Set on a service thread: the thread that runs its pass.
void hcSetPassThread(pthread_t passThread);
// True on `thread` itself and on the service threads of its pass.
bool hcIsWaitedForBy(pthread_t thread);

// UpdateServiceFailOpenState() on the process's engine, making it if need
// be; nothing once the engine has begun its destruction at process exit.
void hcMonitorUpdateEngine(unsigned int service, bool failopen);

#endif  // HEALTHCHECK_HC_THREADS_H
