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

int HcRequestThread::Start(void* (*entry)(void*), void* arg) {
  JoinStopped();
  if (stopping) return EBUSY;
  pthread_mutex_lock(&waitMutex);
  requested = false;
  pthread_mutex_unlock(&waitMutex);
  int rc = pthread_create(&thread, nullptr, entry, arg);
  if (rc == 0) running = true;
  return rc;
}

void HcRequestThread::Cancel() {
  if (!running) return;
  pthread_cancel(thread);
  running = false;
  stopping = true;
}

void HcRequestThread::JoinStopped() {
  if (!stopping || hcIsWaitedForBy(thread)) return;
  pthread_join(thread, nullptr);
  stopping = false;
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
