/*
 * Sleeps on a thread of its own until a request comes, then runs a probe function and tells the
 * engine when the service enters or leaves fail-open mode. SendSignal() wakes the loop in
 * ThreadMonitorEntryFunc(), whose successful probes end the mode through UpdateMonitorStatus(),
 * while IncreaseFailureCount() starts it once enough failures are counted. Where both are needed,
 * m_change_mutex is locked before m_status_mutex.
 */
#include "healthcheck/hc_monitor_thread.h"

#include "hc_cancel.h"
#include "hc_log.h"
#include "hc_threads.h"

int HCMonitorThread::TriggerFailOpenCount = 3;

HCMonitorThread::HCMonitorThread()
    : m_started(false),
      m_failopened(false),
      m_failure_count(0),
      m_checking(false),
      m_service(0),
      m_monitor_func(nullptr),
      m_thread() {
  pthread_mutex_init(&m_status_mutex, nullptr);
  pthread_mutex_init(&m_wait_mutex, nullptr);
  pthread_cond_init(&m_wait_cond, nullptr);
  pthread_mutex_init(&m_change_mutex, nullptr);
  pthread_mutex_init(&m_life_mutex, nullptr);
  pthread_cond_init(&m_life_cond, nullptr);
}

HCMonitorThread::~HCMonitorThread() {
  // The thread locks these mutexes, so it is stopped before they are destroyed.
  ThreadStop();
  pthread_mutex_destroy(&m_status_mutex);
  pthread_mutex_destroy(&m_wait_mutex);
  pthread_cond_destroy(&m_wait_cond);
  pthread_mutex_destroy(&m_change_mutex);
  pthread_mutex_destroy(&m_life_mutex);
  pthread_cond_destroy(&m_life_cond);
}

// The result only refers to the members, so its steps act on the live state; the order must match
// the fields of HcRequestThread.
HcRequestThread HCMonitorThread::requestThread() {
  return {m_thread,     m_started,   m_stopping,   m_joining,  m_requested,
          m_life_mutex, m_life_cond, m_wait_mutex, m_wait_cond};
}

bool HCMonitorThread::ThreadStart() {
  bool created = false;
  int rc = requestThread().Start(ThreadMonitorEntryFunc, this, &created);
  if (rc != 0) {
    HC_LOG(kHcError, "[MT] %s: pthread_create() failed: rc=%d", m_name.c_str(), rc);
    return false;
  }
  if (!created) return true;  // the running thread stays
  HC_LOG(kHcDebug, "[MT] %s: Monitor thread started", m_name.c_str());
  return true;
}

void HCMonitorThread::ThreadStop() {
  HcRequestThread thread = requestThread();
  if (!thread.Cancel()) {
    // An earlier stop may have cancelled the thread without being able to join it, so the join is
    // tried here too.
    thread.JoinStopped();
    return;
  }
  HC_LOG(kHcDebug, "[MT] %s: Canceling monitor thread", m_name.c_str());
  thread.JoinStopped();
  HC_LOG(kHcDebug, "[MT] %s: Monitor thread stopped", m_name.c_str());
}

void* HCMonitorThread::ThreadMonitorEntryFunc(void* object) {
  // Cancellation stays off outside the wait, so a stop cannot cut a probe short and leave
  // m_checking set.
  pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, nullptr);
  auto* self = static_cast<HCMonitorThread*>(object);
  if (self == nullptr) return nullptr;
  for (;;) {
    self->WaitSignal();
    HC_LOG(kHcDebug, "[MT] %s: Receive signal", self->m_name.c_str());
    if (self->m_monitor_func == nullptr) continue;
    self->SetChecking(true);
    bool ok = self->m_monitor_func();
    self->UpdateMonitorStatus(ok);
    self->SetChecking(false);
  }
  return nullptr;
}

void HCMonitorThread::SendSignal() {
  // A request seen during a probe is dropped, not queued.
  if (IsChecking()) {
    HC_LOG(kHcDebug, "[MT] %s: Doing monitor checking, give up", m_name.c_str());
    return;
  }
  int rc = requestThread().Request();
  if (rc != 0) {
    HC_LOG(kHcError, "[MT] %s: pthread_cond_signal() failed, rc=%d", m_name.c_str(), rc);
    return;
  }
  HC_LOG(kHcDebug, "[MT] %s: Send signal successfully", m_name.c_str());
}

void HCMonitorThread::WaitSignal() { requestThread().Wait(); }

// With the trigger at 3, the first two failures only raise the count and the third turns the mode
// on.
void HCMonitorThread::IncreaseFailureCount() {
  NoCancel noCancel;
  pthread_mutex_lock(&m_change_mutex);
  bool turnOn = false;
  pthread_mutex_lock(&m_status_mutex);
  // Failures are not counted in fail-open mode; the host may change the
  // trigger at any time.
  if (!m_failopened && ++m_failure_count >= __atomic_load_n(&TriggerFailOpenCount, __ATOMIC_RELAXED)) {
    m_failopened = true;
    turnOn = true;
  }
  pthread_mutex_unlock(&m_status_mutex);
  // The engine is called after m_status_mutex is released, so IsFailOpened() need not wait for it,
  // but under m_change_mutex, so ON and OFF reach it in the order the flag changed.
  if (turnOn) {
    HC_LOG(kHcNotice, "[MT] %s: Turn ON Fail-Open mode", m_name.c_str());
    hcMonitorUpdateEngine(m_service, true);
  }
  pthread_mutex_unlock(&m_change_mutex);
}

void HCMonitorThread::UpdateMonitorStatus(bool ok) {
  if (!ok) return;
  NoCancel noCancel;
  pthread_mutex_lock(&m_change_mutex);
  pthread_mutex_lock(&m_status_mutex);
  bool turnOff = m_failopened;
  // A success outside fail-open mode leaves earlier failures counted.
  if (turnOff) {
    m_failopened = false;
    m_failure_count = 0;
  }
  pthread_mutex_unlock(&m_status_mutex);
  if (turnOff) {
    HC_LOG(kHcNotice, "[MT] %s: Turn OFF Fail-Open mode", m_name.c_str());
    hcMonitorUpdateEngine(m_service, false);
  }
  pthread_mutex_unlock(&m_change_mutex);
}

bool HCMonitorThread::IsChecking() {
  pthread_mutex_lock(&m_status_mutex);
  bool checking = m_checking;
  pthread_mutex_unlock(&m_status_mutex);
  return checking;
}

void HCMonitorThread::SetChecking(bool checking) {
  pthread_mutex_lock(&m_status_mutex);
  m_checking = checking;
  pthread_mutex_unlock(&m_status_mutex);
}

bool HCMonitorThread::IsFailOpened() {
  pthread_mutex_lock(&m_status_mutex);
  bool failopened = m_failopened;
  pthread_mutex_unlock(&m_status_mutex);
  return failopened;
}
