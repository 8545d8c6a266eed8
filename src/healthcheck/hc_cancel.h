// Threads of this library run with cancellation off and open it only around
// a wait that may last: CancelWindow turns it on for its scope and restores
// the caller's setting afterwards, so a call from a host thread is unchanged.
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

#endif  // HEALTHCHECK_HC_CANCEL_H
