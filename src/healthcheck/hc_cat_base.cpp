#include "healthcheck/hc_cat_base.h"

#include <stdlib.h>

#include <new>

#include "hc_cancel.h"
#include "hc_log.h"

HCCategoryBase::HCCategoryBase() : m_state(HC_STATE_INITIAL), m_category(0), m_registered(0) {
  pthread_mutex_init(&m_mutex, nullptr);
}

HCCategoryBase::~HCCategoryBase() { pthread_mutex_destroy(&m_mutex); }

void HCCategoryBase::GenHCEventConnected() {}

void HCCategoryBase::GenHCEventDisconnected() {}

bool HCCategoryBase::RegisterSrv(hc_srv_data_t* record) {
  if (record == nullptr) return false;
  uint32_t bit = 1u << (record->service % 32);
  if (m_registered & bit) return false;
  try {
    m_services.push_back(record);
  } catch (const std::bad_alloc&) {
    return false;
  }
  m_registered |= bit;
  return true;
}

void HCCategoryBase::DumpSrv(hc_srv_data_t* record) const {
  HC_LOG(kHcDebug, "[%s] service=%u, type=%u, healthy=%d, errorString=%s, thread_start=%p", "DumpSrv",
         record->service, record->type, record->healthy ? 1 : 0,
         record->errorString ? record->errorString : "(null)",
         reinterpret_cast<void*>(record->thread_start));
}

void HCCategoryBase::DoHealthCheck() {
  NoCancel noCancel;
  if (pthread_mutex_trylock(&m_mutex) != 0) {
    HC_LOG(kHcWarning, "%s is doing, give up", "DoHealthCheck");
  } else {
    size_t count = m_services.size();
    auto* threads = static_cast<pthread_t*>(malloc((count ? count : 1) * sizeof(pthread_t)));
    if (threads == nullptr) {
      HC_LOG(kHcError, "Allocate memory for thread failed");
      pthread_mutex_unlock(&m_mutex);
    } else {
      size_t created = 0;
      for (hc_srv_data_t* record : m_services) {
        // A service whose thread cannot start keeps its last result.
        if (pthread_create(&threads[created], nullptr, record->thread_start, &record->service) == 0) ++created;
      }
      for (size_t i = 0; i < created; ++i) pthread_join(threads[i], nullptr);
      JudgeHealthState();
      free(threads);
      pthread_mutex_unlock(&m_mutex);
    }
  }
  HC_LOG(kHcDebug, "[HealthCheck] Health state for category %u is %d", m_category, m_state);
}

void HCCategoryBase::JudgeHealthState() {
  uint32_t ok = 0;
  for (const hc_srv_data_t* record : m_services) {
    uint32_t bit = 1u << (record->service % 32);
    if (record->healthy)
      ok |= bit;
    else
      ok &= ~bit;
  }
  bool allHealthy = (ok & m_registered) == m_registered;
  uint8_t next = allHealthy ? HC_STATE_CONNECTED : HC_STATE_DISCONNECTED;
  if (next == m_state) return;
  if (m_state == HC_STATE_DISCONNECTED && next == HC_STATE_CONNECTED)
    GenHCEventConnected();
  else if ((m_state == HC_STATE_INITIAL || m_state == HC_STATE_CONNECTED) && next == HC_STATE_DISCONNECTED)
    GenHCEventDisconnected();
  m_state = next;
}
