// Threads of this library run with cancellation off and open it only while
// they wait for a request: CancelWindow turns it on for its scope, NoCancel
// off; both restore the caller's setting afterwards, so a call from a host
// thread leaves it as it was.
#ifndef HEALTHCHECK_HC_CANCEL_H
#define HEALTHCHECK_HC_CANCEL_H

#include <pthread.h>

class CancelWindow {
 public:
  CancelWindow() { pthread_setcancelstate(PTHREAD_CANCEL_ENABLE, &m_old); }
  ~CancelWindow() { pthread_setcancelstate(m_old, nullptr); }
  CancelWindow(const CancelWindow&) = delete;
  CancelWindow& operator=(const CancelWindow&) = delete;

 private:
  int m_old;
};

class NoCancel {
 public:
  NoCancel() { pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, &m_old); }
  ~NoCancel() { pthread_setcancelstate(m_old, nullptr); }
  NoCancel(const NoCancel&) = delete;
  NoCancel& operator=(const NoCancel&) = delete;

 private:
  int m_old;
};

#endif  // HEALTHCHECK_HC_CANCEL_H
