// HCMonitorThread: watches one host service for the fail-open decision.
//
// The host creates one object per monitored service, sets m_service, m_name
// and m_monitor_func, starts the thread, and reports every failure it sees
// with IncreaseFailureCount(). After TriggerFailOpenCount failures the
// service goes into fail-open mode (bit m_service % 32 of the engine's
// fail-open mask). While it is there the host calls SendSignal() now and then;
// the monitor thread then runs m_monitor_func once, and its first success
// takes the service out of fail-open mode.
//
// A request is remembered until the thread takes it, so one made as soon as
// ThreadStart() has returned is served; one made during a probe is refused,
// one made before ThreadStart() is dropped. A second ThreadStart() keeps the
// running thread.
//
// Threads: every operation may be called from any number of host threads at
// once. ThreadStart() and ThreadStop() are serialised per object: there is
// at most one monitor thread per object, joined exactly once, and every
// ThreadStop() returns with it gone (unless a later start from another
// thread has made a new one by then).
//
// Locking: m_status_mutex guards m_failopened, m_failure_count and
// m_checking; m_wait_mutex guards m_requested and pairs with m_wait_cond;
// m_life_mutex guards m_thread, m_started and the stop-and-join state, pairs
// with m_life_cond, and is never held while joining.
// m_change_mutex makes a change of mode and its report to the engine one
// step: it is held around both, so the engine learns the changes in the
// order they happened. It is taken before m_status_mutex and the engine's
// locks; no other lock of this class is held while logging, calling the
// probe or the engine, or together with any other lock.
//
// Cancellation: the monitor thread accepts ThreadStop() only while it waits
// for a request; a stop during a probe takes effect when the probe has
// returned and its result has been applied. A stop from inside the probe
// does not wait; the thread is joined by the next ThreadStart() or
// ThreadStop(). Once the process's engine is destroyed at exit, monitors no
// longer report to it.
#ifndef HEALTHCHECK_HC_MONITOR_THREAD_H
#define HEALTHCHECK_HC_MONITOR_THREAD_H

#include <pthread.h>
#include <stdint.h>

#include <string>

#include "healthcheck/hc_export.h"

struct HcRequestThread;

class HC_API HCMonitorThread {
 public:
  HCMonitorThread();
  virtual ~HCMonitorThread();
  HCMonitorThread(const HCMonitorThread&) = delete;
  HCMonitorThread& operator=(const HCMonitorThread&) = delete;

  // Failures that turn fail-open mode on; read at every reported failure.
  static int TriggerFailOpenCount;

  bool ThreadStart();
  void ThreadStop();
  void SendSignal();
  void WaitSignal();
  void IncreaseFailureCount();
  void UpdateMonitorStatus(bool ok);
  bool IsChecking();
  void SetChecking(bool checking);
  bool IsFailOpened();
  static void* ThreadMonitorEntryFunc(void* object);

  bool m_started;
  bool m_failopened;
  int32_t m_failure_count;
  bool m_checking;
  uint32_t m_service;
  std::string m_name;
  bool (*m_monitor_func)();
  pthread_t m_thread;
  pthread_mutex_t m_status_mutex;
  pthread_mutex_t m_wait_mutex;
  pthread_cond_t m_wait_cond;

 private:
  pthread_mutex_t m_change_mutex;
  bool m_requested = false;
  // m_thread was cancelled but not yet joined; a caller is joining it.
  bool m_stopping = false;
  bool m_joining = false;
  pthread_mutex_t m_life_mutex;
  pthread_cond_t m_life_cond;

  // The thread's fields, for the steps it shares with the check thread.
  HC_LOCAL HcRequestThread requestThread();
};

#endif  // HEALTHCHECK_HC_MONITOR_THREAD_H
