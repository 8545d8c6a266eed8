// HCEngine: the health-check engine of libquolm_healthcheck, one per process,
// reached by host and library alike through Singleton<HCEngine>::GetInstance().
//
// The host fills and registers its service records (InitHCSrvData,
// RegisterSrv), starts the check thread (InitHCEngine()), asks for checks
// (DoHealthCheck()) and stops the thread before unloading (FiniHCEngine()).
// Registration takes no lock and must be finished before the first request.
// A request only wakes the check thread; the pass runs there: each category
// runs its services' checks in parallel and is judged, and a changed state is
// written to the state file "health_state" in the current directory.
//
// A request is remembered until the check thread takes it, so one made as
// soon as InitHCEngine() has returned is served; one made while a pass runs
// is refused, and one made before InitHCEngine() is dropped.
//
// Locking (no two of these are ever held together):
//   m_states_mutex  m_states, m_failopen_state, m_state_gen; held for single
//                   reads and writes only
//   m_doing_mutex   m_hc_thread_doing
//   m_wait_mutex    m_requested; pairs with m_wait_cond
//   m_file_mutex    m_written_gen; serialises writes of the state file
//   m_life_mutex    m_hc_thread, m_hc_thread_created and the stop-and-join
//                   state; pairs with m_life_cond; never held while joining
// m_categories is not locked: it never changes after construction.
//
// Threads: InitHCEngine(), DoHealthCheck() and FiniHCEngine() (the exported
// ones and these members) may be called from any number of host threads at
// once. Starts and stops are serialised: there is at most one check thread,
// a start while it runs keeps it, and it is joined exactly once; every
// FiniHCEngine() returns with the thread gone, unless a later start from
// another thread has made a new one by then.
//
// Cancellation: the check thread accepts FiniHCEngine() only while it waits
// for a request. A stop during a pass takes effect when the pass has ended,
// so no lock, event or state-file write is ever cut off; a check function
// that never returns therefore also blocks FiniHCEngine() and process exit,
// as it already blocks the check thread. A stop asked for from inside the
// pass (a check function or an event handler calling FiniHCEngine() or
// exit()) does not wait: the thread ends after the pass and is joined by the
// next InitHCEngine() or FiniHCEngine(); at exit the engine then leaves the
// locks the unfinished pass holds as they are.
#ifndef HEALTHCHECK_HC_ENGINE_H
#define HEALTHCHECK_HC_ENGINE_H

#include <pthread.h>
#include <stdint.h>

#include <map>

#include "healthcheck/hc_cat_common.h"
#include "healthcheck/hc_export.h"
#include "healthcheck/hc_srv_data.h"
#include "quolm/singleton.h"

struct HcRequestThread;

// Visible as a class so that hosts share its type information; the library's
// link map exports only the host operations below and the one instance.
class HC_API HCEngine {
 public:
  HCEngine();
  virtual ~HCEngine();
  HCEngine(const HCEngine&) = delete;
  HCEngine& operator=(const HCEngine&) = delete;

  // Published for the host; the library does not use it.
  static int MaxRetryCount;

  // Host operations. Note the argument order: type first.
  void InitHCSrvData(unsigned int type, unsigned int service, hc_srv_data_t* record, void* (*thread_start)(void*),
                     bool (*should_run)());
  void RegisterSrv(hc_srv_data_t* record);
  // Sets or clears bit (service % 32) of the fail-open mask; a change is
  // written to the state file.
  void UpdateServiceFailOpenState(unsigned int service, bool failopen);

  // 0, or the error number of thread creation. A second call while the
  // thread runs keeps that thread and answers 0; a call from inside a pass
  // whose thread is stopping answers EBUSY.
  int InitHCEngine();
  void FiniHCEngine();
  void SignalDoHCThread();
  void WaitDoHCThread();
  static void* DoHealthThreadFunc(void* arg);
  bool IsDoHCThreadDoing();
  void SetDoHCThreadDoing(bool doing);
  // One check pass over category keys 0 and 1.
  void DoHealthCheck();
  void ReadPersistantStates();
  void WritePersistantStates();

  pthread_t m_hc_thread;
  pthread_mutex_t m_doing_mutex;
  pthread_mutex_t m_wait_mutex;
  pthread_cond_t m_wait_cond;
  bool m_hc_thread_created;
  bool m_hc_thread_doing;
  uint8_t m_states[2];
  uint32_t m_failopen_state;
  std::map<unsigned int, HCCategoryBase*> m_categories;
  pthread_mutex_t m_states_mutex;
  HCCategoryCommon m_common;

 private:
  // Every snapshot taken for the state file gets the next generation; a
  // writer whose snapshot is older than the last one written skips, so
  // concurrent writers can never put an older state over a newer one.
  uint64_t m_state_gen = 0;
  uint64_t m_written_gen = 0;
  pthread_mutex_t m_file_mutex;
  bool m_requested = false;
  // m_hc_thread was cancelled but not yet joined; a caller is joining it.
  bool m_hc_thread_stopping = false;
  bool m_hc_thread_joining = false;
  pthread_mutex_t m_life_mutex;
  pthread_cond_t m_life_cond;

  // The check thread's fields, for the steps it shares with monitor threads.
  HC_LOCAL HcRequestThread requestThread();
};

// The library defines the one instance; hosts link to it.
template <>
HC_API HCEngine& Singleton<HCEngine>::GetInstance();

#endif  // HEALTHCHECK_HC_ENGINE_H
