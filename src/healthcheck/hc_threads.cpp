#include "hc_threads.h"

#include <errno.h>

#include "hc_cancel.h"

namespace {

thread_local bool tHasPassThread = false;
thread_local pthread_t tPassThread;

void unlockMutex(void* mutex) { pthread_mutex_unlock(static_cast<pthread_mutex_t*>(mutex)); }

}  // namespace

void hcSetPassThread(pthread_t passThread) {
  tPassThread = passThread;
  tHasPassThread = true;
}

bool hcIsWaitedForBy(pthread_t thread) {
  return pthread_equal(pthread_self(), thread) || (tHasPassThread && pthread_equal(tPassThread, thread));
}

bool HcRequestThread::reapLocked() {
  while (stopping) {
    if (hcIsWaitedForBy(thread)) return false;
    if (joining) {
      pthread_cond_wait(&lifeCond, &lifeMutex);
      continue;
    }
    joining = true;
    pthread_t stopped = thread;
    pthread_mutex_unlock(&lifeMutex);
    pthread_join(stopped, nullptr);
    pthread_mutex_lock(&lifeMutex);
    joining = false;
    stopping = false;
    pthread_cond_broadcast(&lifeCond);
  }
  return true;
}

// Host threads may have cancellation on: none of these steps may be cut off
// half-way, or the fields would no longer say which thread runs.
int HcRequestThread::Start(void* (*entry)(void*), void* arg, bool* created) {
  NoCancel noCancel;
  *created = false;
  pthread_mutex_lock(&lifeMutex);
  int rc = 0;
  if (!running && !reapLocked()) {
    rc = EBUSY;
  } else if (!running) {
    pthread_mutex_lock(&waitMutex);
    requested = false;
    pthread_mutex_unlock(&waitMutex);
    rc = pthread_create(&thread, nullptr, entry, arg);
    if (rc == 0) running = *created = true;
  }
  pthread_mutex_unlock(&lifeMutex);
  return rc;
}

bool HcRequestThread::Cancel() {
  NoCancel noCancel;
  pthread_mutex_lock(&lifeMutex);
  bool cancelled = running;
  if (cancelled) {
    pthread_cancel(thread);
    running = false;
    stopping = true;
  }
  pthread_mutex_unlock(&lifeMutex);
  return cancelled;
}

void HcRequestThread::JoinStopped() {
  NoCancel noCancel;
  pthread_mutex_lock(&lifeMutex);
  reapLocked();
  pthread_mutex_unlock(&lifeMutex);
}

void HcRequestThread::Wait() {
  pthread_mutex_lock(&waitMutex);
  // A stop while waiting wakes with the mutex held; clean-up releases it.
  pthread_cleanup_push(unlockMutex, &waitMutex);
  {
    CancelWindow window;
    // A stop asked for during the pass or probe ends the thread before another.
    pthread_testcancel();
    while (!requested) pthread_cond_wait(&waitCond, &waitMutex);
    requested = false;
  }
  pthread_cleanup_pop(1);
}

int HcRequestThread::Request() {
  pthread_mutex_lock(&waitMutex);
  requested = true;
  pthread_mutex_unlock(&waitMutex);
  return pthread_cond_signal(&waitCond);
}
