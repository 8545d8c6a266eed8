// CRunnable. m_runMutex guards m_running's wake-up and m_pthread; the exit
// flag is an atomic read without the lock.
#include "nqa_core/runnable.h"

#include <pthread.h>
#include <sched.h>
#include <signal.h>

#include <cstdint>
#include <memory>
#include <string>

#include <wx/log.h>

namespace NqaCore {

const int CRunnable::SigThreadDelete = SIGRTMIN + 4;

namespace {

bool HandlerInstalled(int sig) {
  struct sigaction sa;
  if (sigaction(sig, nullptr, &sa) != 0) return false;
  if (sa.sa_flags & SA_SIGINFO) return sa.sa_sigaction != nullptr;
  return sa.sa_handler != SIG_DFL && sa.sa_handler != SIG_IGN;
}

// Signal handlers asked for SA_ONSTACK (the crash handler) run on the
// thread's alternate signal stack, and each thread has its own: without one a
// stack overflow on this thread kills the process before any handler runs.
// The previous setting comes back when the thread ends, before the memory is
// freed (a runtime that gave the thread a stack of its own frees that one).
class AltSignalStack {
 public:
  AltSignalStack() : m_memory(new char[kSize]) {
    stack_t ss{};
    ss.ss_sp = m_memory.get();
    ss.ss_size = kSize;
    m_installed = sigaltstack(&ss, &m_previous) == 0;
  }
  ~AltSignalStack() {
    if (m_installed) sigaltstack(&m_previous, nullptr);  // SS_DISABLE when there was none
  }
  AltSignalStack(const AltSignalStack&) = delete;
  AltSignalStack& operator=(const AltSignalStack&) = delete;

 private:
  static constexpr size_t kSize = 64 * 1024;
  std::unique_ptr<char[]> m_memory;
  stack_t m_previous{};
  bool m_installed = false;
};

}  // namespace

CRunnable::CRunnable(bool detached, int cpu, bool blockSignals)
    : wxThread(detached ? wxTHREAD_DETACHED : wxTHREAD_JOINABLE), m_cpu(cpu), m_blockSignals(blockSignals) {}

CRunnable::~CRunnable() = default;

wxString CRunnable::GetThreadName() const { return "CRunnable"; }

bool CRunnable::start(int priority, bool waitUntilRunning, unsigned stackSize) {
  if (m_started) return false;
  if (Create(stackSize) != wxTHREAD_NO_ERROR) {
    wxLogError("Cannot create thread %s", GetThreadName());
    return false;
  }
  SetPriority(static_cast<unsigned>(priority < 0 ? 0 : (priority > 100 ? 100 : priority)));
  const bool detached = IsDetached();
  m_started = true;
  if (Run() != wxTHREAD_NO_ERROR) {
    wxLogError("Cannot start thread %s", GetThreadName());
    return false;
  }
  // A detached thread may already be gone: never touch it after Run.
  if (waitUntilRunning && !detached) {
    wxMutexLocker lock(m_runMutex);
    while (!m_entered) m_runCond.Wait();
  }
  return true;
}

void CRunnable::requestExit() {
  m_exitRequested.store(true, std::memory_order_release);
  if (IsDetached()) return;
  wxMutexLocker lock(m_runMutex);
  if (m_running.load(std::memory_order_acquire) && HandlerInstalled(SigThreadDelete))
    pthread_kill(m_pthread, SigThreadDelete);
}

int CRunnable::join() {
  if (!m_started || IsDetached()) return -1;
  ExitCode code = Wait();
  return static_cast<int>(reinterpret_cast<intptr_t>(code));
}

wxThread::ExitCode CRunnable::Entry() {
  const AltSignalStack altStack;
  const std::string name = GetThreadName().ToStdString().substr(0, 15);
  pthread_setname_np(pthread_self(), name.c_str());
  if (m_blockSignals) {
    sigset_t all;
    sigfillset(&all);
    pthread_sigmask(SIG_BLOCK, &all, nullptr);
  }
  if (m_cpu >= 0 && m_cpu < CPU_SETSIZE) {
    cpu_set_t set;
    CPU_ZERO(&set);
    CPU_SET(m_cpu, &set);
    pthread_setaffinity_np(pthread_self(), sizeof set, &set);
  }
  const bool detached = IsDetached();
  if (!detached) {
    wxMutexLocker lock(m_runMutex);
    m_pthread = pthread_self();
    m_running.store(true, std::memory_order_release);
    m_entered = true;
    m_runCond.Broadcast();
  }
  const int result = OnRun();
  if (!detached) {
    wxMutexLocker lock(m_runMutex);
    m_running.store(false, std::memory_order_release);
  }
  return reinterpret_cast<ExitCode>(static_cast<intptr_t>(result));
}

}  // namespace NqaCore
