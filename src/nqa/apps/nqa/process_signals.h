// Signal dispositions that the agent sets for whole processes, apart from
// the worker's own (script_thread.cpp) and the supervisor's stop request
// (supervisor_loop.cpp).
//
// SIGXFSZ is ignored in every process of the agent: a write beyond the
// file-size limit then fails with EFBIG, which every writer handles as it
// handles a full disk, rather than ending the process.
//
// The supervisor must never be ended by a stray signal, which would leave a
// pid file naming a dead process: every signal whose default action ends a
// process is ignored there, except SIGTERM (the stop request), the signals
// the supervisor takes for itself (SIGHUP, SIGUSR1, SIGUSR2) and the faults
// of its own code (SIGSEGV and the like), which the crash handler reports
// after it has removed the pid file. Its workers get the default actions
// back.
#pragma once

namespace nqa {

void IgnoreFileSizeSignal();
void IgnoreStraySupervisorSignals();
void RestoreStraySignals();

}  // namespace nqa
