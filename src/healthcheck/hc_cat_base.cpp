#include "healthcheck/hc_cat_base.h"

#include <stdlib.h>

#include <new>

#include "hc_cancel.h"
#include "hc_log.h"
#include "hc_threads.h"

namespace {

// One service check of a pass, on a thread of its own.
struct ServiceRun {
  pthread_t thread;
  hc_srv_data_t* record;
  pthread_t passThread;
  bool started;
};

void* runService(void* arg) {
  auto* run = static_cast<ServiceRun*>(arg);
  hcSetPassThread(run->passThread);
  return run->record->thread_start(&run->record->service);
}

}  // namespace

HCCategoryBase::HCCategoryBase() : m_state(HC_STATE_INITIAL), m_category(0), m_registered(0) {
  pthread_mutex_init(&m_mutex, nullptr);
}

HCCategoryBase::~HCCategoryBase() {
  // A pass that will never end (the process exits from inside it) still
  // holds the mutex; it is then left as it is.
  if (pthread_mutex_trylock(&m_mutex) != 0) return;
  pthread_mutex_unlock(&m_mutex);
  pthread_mutex_destroy(&m_mutex);
}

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
         record->errorString ? record->errorString : "(null)", reinterpret_cast<void*>(record->thread_start));
}

void HCCategoryBase::DoHealthCheck() {
  NoCancel noCancel;
  if (pthread_mutex_trylock(&m_mutex) != 0) {
    HC_LOG(kHcWarning, "%s is doing, give up", "DoHealthCheck");
  } else {
    size_t count = m_services.size();
    auto* runs = static_cast<ServiceRun*>(malloc((count ? count : 1) * sizeof(ServiceRun)));
    if (runs == nullptr) {
      HC_LOG(kHcError, "Allocate memory for thread failed");
      pthread_mutex_unlock(&m_mutex);
    } else {
      // The list is read before the first service starts: a service that
      // ends the process destroys it, and the pass must not read it then.
      for (size_t i = 0; i < count; ++i) runs[i] = ServiceRun{pthread_t(), m_services[i], pthread_self(), false};
      // A service whose thread cannot start keeps its last result.
      for (size_t i = 0; i < count; ++i)
        runs[i].started = pthread_create(&runs[i].thread, nullptr, runService, &runs[i]) == 0;
      for (size_t i = 0; i < count; ++i)
        if (runs[i].started) pthread_join(runs[i].thread, nullptr);
      JudgeHealthState();
      free(runs);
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
