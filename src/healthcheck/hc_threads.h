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

// The check thread and each monitor thread live the same way: started once,
// asleep until a request, cancelled only while asleep (so a stop during a
// pass or probe takes effect after it), and joined by the first later call
// that may wait for it. Their owners keep the fields, where hosts see some of
// them; this names them for the steps both share.
struct HcRequestThread {
  pthread_t& thread;
  bool& running;    // started and not asked to stop
  bool& stopping;   // cancelled, not yet joined
  bool& requested;  // a request waits for the thread; under waitMutex
  pthread_mutex_t& waitMutex;
  pthread_cond_t& waitCond;

  // For a thread that does not run: 0, EBUSY when the stopping thread runs
  // this very call's pass or probe, or the error number of thread creation.
  // Requests made while no thread ran are not kept for the new one.
  int Start(void* (*entry)(void*), void* arg);
  // Cancels a running thread; the join is left to JoinStopped().
  void Cancel();
  // Joins a cancelled thread unless the caller is waited for by it; then a
  // later call joins it.
  void JoinStopped();
  // On the thread: sleeps until a request and takes it; a stop asked for
  // before or during the wait ends the thread here.
  void Wait();
  // Leaves a request for the thread and wakes it: pthread_cond_signal's result.
  int Request();
};

#endif  // HEALTHCHECK_HC_THREADS_H
