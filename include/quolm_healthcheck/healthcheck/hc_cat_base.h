// HCCategoryBase: a group of host services whose health is judged together.
//
// A check runs every registered service's check function at once, each on a
// thread of its own, waits for all of them and judges the category connected
// (every service healthy) or disconnected. Subclasses decide whether a check
// may run and report changes of state.
//
// Locking: m_mutex is held for the whole of one check and only ever
// try-locked, so two checks of one category never overlap; the later one gives
// up. m_services and m_registered are not locked: registration must be over
// before the first check. No other lock is taken while m_mutex is held.
//
// Cancellation: DoHealthCheck() runs with cancellation off, so a stop of the
// thread that runs it acts only after the check, with m_mutex released.
#ifndef HEALTHCHECK_HC_CAT_BASE_H
#define HEALTHCHECK_HC_CAT_BASE_H

#include <pthread.h>
#include <stdint.h>

#include <vector>

#include "healthcheck/hc_srv_data.h"

class HCCategoryBase {
 public:
  HCCategoryBase();
  virtual ~HCCategoryBase();
  HCCategoryBase(const HCCategoryBase&) = delete;
  HCCategoryBase& operator=(const HCCategoryBase&) = delete;

  // May a check run now? Called from host threads and the check thread.
  virtual bool ShouldRunHC() const = 0;
  // Sets m_state from the services' results and reports a change.
  virtual void JudgeHealthState();
  virtual void GenHCEventConnected();
  virtual void GenHCEventDisconnected();

  // False for a null record or a service number whose bit is taken.
  bool RegisterSrv(hc_srv_data_t* record);
  void DumpSrv(hc_srv_data_t* record) const;
  // One check of the category; returns when every service check has ended.
  void DoHealthCheck();

  pthread_mutex_t m_mutex;
  uint8_t m_state;
  uint32_t m_category;
  uint32_t m_registered;
  std::vector<hc_srv_data_t*> m_services;
};

#endif  // HEALTHCHECK_HC_CAT_BASE_H
