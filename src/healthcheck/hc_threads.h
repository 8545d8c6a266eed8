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
#pragma once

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
// pass or probe takes effect after it), and joined exactly once. Their owners
// keep the fields, where hosts see some of them; this names them for the
// steps both share.
//
// Start, Cancel and JoinStopped may be called from any number of host
// threads at once: lifeMutex guards thread, running, stopping and joining,
// and is never held while joining (the thread's pass may call in here) nor
// together with waitMutex, which guards requested. A caller that finds
// another one joining waits on lifeCond until the join is over.
struct HcRequestThread {
  pthread_t& thread;
  bool& running;    // started and not asked to stop
  bool& stopping;   // cancelled, not yet joined
  bool& joining;    // a caller is joining the stopped thread
  bool& requested;  // a request waits for the thread; under waitMutex
  pthread_mutex_t& lifeMutex;
  pthread_cond_t& lifeCond;
  pthread_mutex_t& waitMutex;
  pthread_cond_t& waitCond;

  // Starts a thread unless one runs: 0, EBUSY when the stopping thread runs
  // this very call's pass or probe, or the error number of thread creation.
  // `created` tells whether this call made the thread. Requests made while
  // no thread ran are not kept for the new one.
  int Start(void* (*entry)(void*), void* arg, bool* created);
  // Cancels a running thread: true when this call did. The join is left to
  // JoinStopped().
  bool Cancel();
  // Returns once a cancelled thread has been joined (by this call or
  // another), unless the caller is waited for by it; then a later call
  // joins it.
  void JoinStopped();
  // On the thread: sleeps until a request and takes it; a stop asked for
  // before or during the wait ends the thread here.
  void Wait();
  // Leaves a request for the thread and wakes it: pthread_cond_signal's result.
  int Request();

 private:
  // With lifeMutex held: joins or waits out the join of a stopped thread.
  // False when the caller is waited for by it.
  bool reapLocked();
};
