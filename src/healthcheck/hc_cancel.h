// Threads of this library run with cancellation off and open it only while
// they wait for a request: CancelWindow turns it on for its scope, NoCancel
// off; both restore the caller's setting afterwards, so a call from a host
// thread leaves it as it was.
#pragma once

#include <pthread.h>

template <int State>
class CancelState {
 public:
  CancelState() { pthread_setcancelstate(State, &m_old); }
  ~CancelState() { pthread_setcancelstate(m_old, nullptr); }
  CancelState(const CancelState&) = delete;
  CancelState& operator=(const CancelState&) = delete;

 private:
  int m_old;
};

using CancelWindow = CancelState<PTHREAD_CANCEL_ENABLE>;
using NoCancel = CancelState<PTHREAD_CANCEL_DISABLE>;
