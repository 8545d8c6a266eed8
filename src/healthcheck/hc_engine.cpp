/*
 * Runs health passes on one background thread and keeps the category states and the services'
 * fail-open mask in a state file. A signal wakes the thread, which checks the categories, copies
 * their results into m_states and saves them if one changed; fail-open updates save through the
 * same path. m_states_mutex guards the states, the mask and the snapshot number, while
 * m_file_mutex orders the file writes. The first is released before the second is taken, so file
 * I/O never holds up readers of the states.
 */
#include "healthcheck/hc_engine.h"

#include <string.h>

#include "hc_cancel.h"
#include "hc_log.h"
#include "hc_state_file.h"
#include "hc_threads.h"

int HCEngine::MaxRetryCount = 3;

// Called, when set, between taking a snapshot and writing it, with neither m_states_mutex nor
// m_file_mutex held.
void (*hcStateSnapshotHook)(uint32_t failopenMask) = nullptr;

namespace {

// The constructor maps only key 0, so the loops skip key 1 when find() misses. m_states[1] still
// travels through the state file.
constexpr unsigned int kCategoryKeys[] = {0, 1};

// Monitors reach the process's engine under gEngineLock, and its
// destruction marks it gone under the same lock first: a monitor is either
// through before the engine ends or finds it gone. The lock itself is never
// destroyed, so it outlives every monitor.
pthread_mutex_t gEngineLock = PTHREAD_MUTEX_INITIALIZER;
bool gEngineGone = false;

// The destructor body runs before the engine member is destroyed, so the flag is set while the
// engine is still whole.
struct ProcessEngine {
  HCEngine engine;
  ~ProcessEngine() {
    pthread_mutex_lock(&gEngineLock);
    gEngineGone = true;
    pthread_mutex_unlock(&gEngineLock);
  }
};

}  // namespace

template <>
HCEngine& Singleton<HCEngine>::GetInstance() {
  static ProcessEngine instance;
  return instance.engine;
}

// Cancellation is off because a thread cancelled while holding gEngineLock would leave it locked
// for everyone. The lock stays held through the update and its file write, which makes engine
// destruction wait for both.
void hcMonitorUpdateEngine(unsigned int service, bool failopen) {
  NoCancel noCancel;
  pthread_mutex_lock(&gEngineLock);
  if (!gEngineGone) Singleton<HCEngine>::GetInstance().UpdateServiceFailOpenState(service, failopen);
  pthread_mutex_unlock(&gEngineLock);
}

// The state and file mutexes come first because ReadPersistantStates already locks one of them.
// The rest can follow, as no check thread exists before InitHCEngine.
HCEngine::HCEngine()
    : m_hc_thread(), m_hc_thread_created(false), m_hc_thread_doing(false), m_states{0, 0}, m_failopen_state(0) {
  pthread_mutex_init(&m_states_mutex, nullptr);
  pthread_mutex_init(&m_file_mutex, nullptr);
  ReadPersistantStates();
  // A host killed while writing the file left its temporary file behind.
  if (int removed = removeStaleStateTempFiles())
    HC_LOG(kHcNotice, "[HealthCheck] Removed %d temporary health state file(s) of an interrupted write", removed);
  m_common.m_category = 0;
  m_categories[0] = &m_common;
  for (unsigned int key : kCategoryKeys) {
    auto it = m_categories.find(key);
    // Starting from the saved state avoids repeating an event after a restart: a category saved as
    // disconnected that is still unhealthy sends nothing, and one that has recovered sends its
    // connected event.
    if (it != m_categories.end()) it->second->m_state = m_states[key];
  }
  pthread_mutex_init(&m_doing_mutex, nullptr);
  pthread_mutex_init(&m_wait_mutex, nullptr);
  pthread_cond_init(&m_wait_cond, nullptr);
  pthread_mutex_init(&m_life_mutex, nullptr);
  pthread_cond_init(&m_life_cond, nullptr);
}

HCEngine::~HCEngine() {
  WritePersistantStates();
  FiniHCEngine();
  // Ending from inside a pass (exit() in a check function or an event
  // handler): the check thread waits for this thread and never goes on, and
  // the process is ending; what the pass still holds is left alone.
  pthread_mutex_lock(&m_life_mutex);
  bool passUnfinished = m_hc_thread_stopping;
  pthread_mutex_unlock(&m_life_mutex);
  if (passUnfinished) return;
  pthread_mutex_destroy(&m_states_mutex);
  pthread_mutex_destroy(&m_doing_mutex);
  pthread_mutex_destroy(&m_wait_mutex);
  pthread_cond_destroy(&m_wait_cond);
  pthread_mutex_destroy(&m_file_mutex);
  pthread_mutex_destroy(&m_life_mutex);
  pthread_cond_destroy(&m_life_cond);
  m_categories.clear();
}

// A new record counts as unhealthy until its check reports otherwise. errorString is overwritten
// without being freed, so the record must not own a string yet.
void HCEngine::InitHCSrvData(unsigned int type, unsigned int service, hc_srv_data_t* record,
                             void* (*thread_start)(void*), bool (*should_run)()) {
  if (record == nullptr) return;
  record->thread_start = thread_start;
  record->should_run = should_run;
  record->service = service;
  record->type = type;
  record->healthy = false;
  record->errorString = nullptr;
}

// The record's type is the category key, and an unmapped type is dropped silently. The category
// refuses a service whose bit is taken, so 33 collides with 1. No lock covers the service list, so
// register before passes can run.
void HCEngine::RegisterSrv(hc_srv_data_t* record) {
  if (record == nullptr) return;
  auto it = m_categories.find(record->type);
  if (it == m_categories.end()) return;
  it->second->DumpSrv(record);
  it->second->RegisterSrv(record);
}

HcRequestThread HCEngine::requestThread() {
  return {m_hc_thread,  m_hc_thread_created, m_hc_thread_stopping, m_hc_thread_joining, m_requested,
          m_life_mutex, m_life_cond,         m_wait_mutex,         m_wait_cond};
}

int HCEngine::InitHCEngine() {
  bool created = false;
  int rc = requestThread().Start(DoHealthThreadFunc, this, &created);
  if (rc == 0 && !created) return 0;  // the running thread stays
  if (rc == 0) {
    // Success at error level: kept as hosts and their log readers see it.
    HC_LOG(kHcError, "Create DOHCThread successfully");
  } else {
    HC_LOG(kHcError, "pthread_create failed: %s(%d)", strerror(rc), rc);
  }
  return rc;
}

// The thread accepts cancellation only while waiting, so a pass under way runs to its end before
// the join can finish.
void HCEngine::FiniHCEngine() {
  HcRequestThread thread = requestThread();
  thread.Cancel();
  thread.JoinStopped();
}

// A signal during a pass is dropped, not queued. One request is enough for all categories, since
// the pass loops over them itself, hence the return after the first willing one.
void HCEngine::SignalDoHCThread() {
  if (IsDoHCThreadDoing()) {
    HC_LOG(kHcDebug, "[HealthCheck] Doing health check now, give up");
    return;
  }
  for (unsigned int key : kCategoryKeys) {
    auto it = m_categories.find(key);
    if (it != m_categories.end() && it->second->ShouldRunHC()) {
      requestThread().Request();
      HC_LOG(kHcDebug, "[HealthCheck] Send signal to DoHealthCheck Thread");
      return;
    }
  }
}

void HCEngine::WaitDoHCThread() { requestThread().Wait(); }

// `arg` is the engine that started the thread (null: the process's one).
// Cancellation is accepted only inside WaitDoHCThread().
void* HCEngine::DoHealthThreadFunc(void* arg) {
  // POSIX threads start with cancellation enabled, so it is turned off before the thread takes its
  // first lock.
  pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, nullptr);
  HCEngine& engine = arg ? *static_cast<HCEngine*>(arg) : Singleton<HCEngine>::GetInstance();
  // The loop has no exit of its own; the thread ends by being cancelled in the wait.
  for (;;) {
    engine.WaitDoHCThread();
    engine.SetDoHCThreadDoing(true);
    engine.DoHealthCheck();
    engine.SetDoHCThreadDoing(false);
  }
  return nullptr;
}

bool HCEngine::IsDoHCThreadDoing() {
  pthread_mutex_lock(&m_doing_mutex);
  bool doing = m_hc_thread_doing;
  pthread_mutex_unlock(&m_doing_mutex);
  return doing;
}

void HCEngine::SetDoHCThreadDoing(bool doing) {
  pthread_mutex_lock(&m_doing_mutex);
  m_hc_thread_doing = doing;
  pthread_mutex_unlock(&m_doing_mutex);
}

void HCEngine::DoHealthCheck() {
  bool changed = false;
  for (unsigned int key : kCategoryKeys) {
    auto it = m_categories.find(key);
    if (it == m_categories.end()) continue;
    HCCategoryBase* category = it->second;
    // Asked again although the signal already checked, because the answer may have changed and
    // another category may have caused the request.
    if (!category->ShouldRunHC()) continue;
    pthread_mutex_lock(&m_states_mutex);
    uint8_t old = m_states[key];
    pthread_mutex_unlock(&m_states_mutex);

    // Runs without m_states_mutex: the call waits for every service thread, and holding the lock
    // would block fail-open updates for the whole pass.
    category->DoHealthCheck();

    pthread_mutex_lock(&m_states_mutex);
    uint8_t now = category->m_state;
    m_states[key] = now;
    pthread_mutex_unlock(&m_states_mutex);
    if (now != old) changed = true;
    HC_LOG(kHcDebug, "[HealthCheck] %s: m_states[%d]=0x%.02X", "DoHealthCheck", static_cast<int>(key), now);
  }
  if (changed) WritePersistantStates();
}

// Works on a local copy so the file is read without the lock. An unreadable file leaves the
// current states alone. The fail-open mask is not restored and starts at 0.
void HCEngine::ReadPersistantStates() {
  uint8_t states[2];
  pthread_mutex_lock(&m_states_mutex);
  states[0] = m_states[0];
  states[1] = m_states[1];
  pthread_mutex_unlock(&m_states_mutex);
  int result = readStateFile(states);
  if (result == kStateFileUnreadable) return;
  pthread_mutex_lock(&m_states_mutex);
  m_states[0] = states[0];
  m_states[1] = states[1];
  pthread_mutex_unlock(&m_states_mutex);
  for (int i = 0; i < 2; ++i)
    HC_LOG(kHcDebug, "[HealthCheck] Read health state for category[%d]=0x%.02X", i, states[i]);
}

void HCEngine::WritePersistantStates() {
  uint8_t states[2];
  pthread_mutex_lock(&m_states_mutex);
  states[0] = m_states[0];
  states[1] = m_states[1];
  uint32_t mask = m_failopen_state;
  // Numbered under the same lock as the copy, so a higher number means a newer snapshot.
  uint64_t gen = ++m_state_gen;
  pthread_mutex_unlock(&m_states_mutex);
  if (hcStateSnapshotHook) hcStateSnapshotHook(mask);

  pthread_mutex_lock(&m_file_mutex);
  bool written = false;
  int err = 0;
  // Two writers can arrive here out of order. If snapshot 6 is written first, snapshot 5 then
  // fails 5 > 6 and is skipped instead of overwriting newer data. A failed write leaves
  // m_written_gen unchanged.
  if (gen > m_written_gen) {
    err = writeStateFile(states, mask);
    written = err == 0;
    if (written) m_written_gen = gen;
  }
  pthread_mutex_unlock(&m_file_mutex);
  if (err != 0) HC_LOG(kHcError, "[HealthCheck] Write health state failed: %s(%d)", strerror(err), err);
  if (!written) return;
  for (int i = 0; i < 2; ++i)
    HC_LOG(kHcDebug, "[HealthCheck] Write health state for category[%d]=0x%.02X", i, states[i]);
  // "fail-oepn" as spelt: kept as log readers and their searches see it.
  HC_LOG(kHcDebug, "[HealthCheck] Write services fail-oepn state: 0x%.08X", mask);
}

// With mask 0x5, setting service 1 gives 0x7, and then clearing service 0 gives 0x6. Service
// numbers wrap at 32. An unchanged mask returns early, so repeated reports cost no file write.
void HCEngine::UpdateServiceFailOpenState(unsigned int service, bool failopen) {
  uint32_t bit = 1u << (service % 32);
  pthread_mutex_lock(&m_states_mutex);
  uint32_t mask = failopen ? (m_failopen_state | bit) : (m_failopen_state & ~bit);
  if (mask == m_failopen_state) {
    pthread_mutex_unlock(&m_states_mutex);
    return;
  }
  m_failopen_state = mask;
  // Must be released before WritePersistantStates, which locks the same non-recursive mutex.
  pthread_mutex_unlock(&m_states_mutex);
  HC_LOG(kHcDebug, "[HealthCheck] Update service failopen state to 0x%.08X", mask);
  WritePersistantStates();
}
