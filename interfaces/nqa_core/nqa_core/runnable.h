// nqa_core/runnable.h
//
// Purpose: CRunnable, the base of the core library's threads and the agent's
// script thread: a joinable wxThread with a cooperative exit request, the DOM
// it works on, and a signal (SigThreadDelete) that interrupts its blocking
// calls when an exit is requested. Each thread runs with an alternate signal
// stack of its own (64 KiB), so that the crash handler still reports a stack
// overflow on it.
//
// Ownership: a joinable CRunnable is owned by its creator, who joins it before
// deleting it. A detached one deletes itself when OnRun returns. The DOM given
// to SetDom is borrowed and must outlive the thread.
//
// Thread-safety: start, requestExit and join are called by the owning thread;
// requestExit may also be called from any other thread. IsExitRequested is
// safe from any thread.
#pragma once

#include <pthread.h>

#include <atomic>

#include <wx/string.h>
#include <wx/thread.h>

#include "nqa_core/export.h"

namespace NqaCore {

class CDom;

class NQA_CORE_API CRunnable : public wxThread {
 public:
  // The signal requestExit sends to the running thread so that a blocking
  // system call returns with EINTR. Sent only while the process has a handler
  // installed for it (its default action would end the process); the handler
  // should do nothing and be installed without SA_RESTART.
  static const int SigThreadDelete;

  // detached: false gives a joinable thread (join() returns OnRun's result).
  // cpu: -1 runs anywhere; a CPU number pins the thread to that CPU.
  // blockSignals: true blocks every asynchronous signal in the new thread;
  //   false keeps the starting thread's signal mask.
  CRunnable(bool detached, int cpu, bool blockSignals);
  ~CRunnable() override;

  void SetDom(CDom* dom) { m_dom = dom; }
  CDom* GetDom() const { return m_dom; }

  // Creates and runs the thread. priority: 0..100 (wxBase's scale, 50 is the
  // default); waitUntilRunning: return only once OnRun has been entered;
  // stackSize: bytes, 0 for the system default. False when the thread could
  // not be created (logged).
  bool start(int priority, bool waitUntilRunning, unsigned stackSize);

  // Asks OnRun to return (see IsExitRequested) and interrupts a blocking call
  // of the thread with SigThreadDelete. Does not wait.
  void requestExit();

  // Waits for a joinable thread to end and answers OnRun's result; -1 for a
  // detached thread or one never started.
  int join();

  bool IsExitRequested() const { return m_exitRequested.load(std::memory_order_acquire); }

 protected:
  // The thread's body; its result is join()'s answer.
  virtual int OnRun() = 0;
  // Name shown in traces and in the system's thread list.
  virtual wxString GetThreadName() const;

 private:
  ExitCode Entry() override;

  CDom* m_dom = nullptr;
  int m_cpu;
  bool m_blockSignals;
  bool m_started = false;
  std::atomic<bool> m_exitRequested{false};
  std::atomic<bool> m_running{false};  // inside OnRun
  bool m_entered = false;              // OnRun was entered once; guarded by m_runMutex
  wxMutex m_runMutex;
  wxCondition m_runCond{m_runMutex};
  pthread_t m_pthread{};
};

}  // namespace NqaCore
