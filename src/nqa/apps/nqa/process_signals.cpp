#include "process_signals.h"

#include <signal.h>

namespace nqa {

namespace {

// Signals whose default action ends a process and that only come from
// outside: another process's kill(2), a timer, a closed pipe, a limit.
constexpr int kStraySignals[] = {SIGINT,  SIGQUIT, SIGPIPE, SIGALRM,   SIGVTALRM,
                                 SIGPROF, SIGIO,   SIGPWR,  SIGSTKFLT, SIGXCPU};

void Set(int signal, void (*handler)(int)) {
  struct sigaction action = {};
  action.sa_handler = handler;
  sigemptyset(&action.sa_mask);
  sigaction(signal, &action, nullptr);
}

}  // namespace

void IgnoreFileSizeSignal() { Set(SIGXFSZ, SIG_IGN); }

void IgnoreStraySupervisorSignals() {
  for (int signal : kStraySignals) Set(signal, SIG_IGN);
  // Real-time signals end a process by default too; the C library keeps
  // those below SIGRTMIN for itself.
  for (int signal = SIGRTMIN; signal <= SIGRTMAX; ++signal) Set(signal, SIG_IGN);
}

void RestoreStraySignals() {
  for (int signal : kStraySignals) Set(signal, SIG_DFL);
  for (int signal = SIGRTMIN; signal <= SIGRTMAX; ++signal) Set(signal, SIG_DFL);
}

}  // namespace nqa
