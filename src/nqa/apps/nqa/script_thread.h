// CScriptThread runs the Lua application module (init, main or the unit
// tests, shutdown) and hands its status to the main thread through a queued
// event that ends the main loop. All Lua code of the agent runs on it.
#pragma once

#include "nqa_core/runnable.h"

class CScriptThread : public NqaCore::CRunnable {
 public:
  CScriptThread() : NqaCore::CRunnable(false, -1, false) {}

 protected:
  int OnRun() override;
  wxString GetThreadName() const override { return "CScriptThread"; }
};

// The application process's handler for SIGINT, SIGTERM, SIGUSR1, SIGUSR2,
// SIGALRM and the thread-delete signal: SIGINT and SIGTERM end the process at
// once with status 0; the others only interrupt a blocking call.
void NqaSignalHandler(int signal);

// The application process's handler for SIGHUP: the log file is reopened by
// name with the next line (after a rotation); nothing else happens.
void NqaReopenLogHandler(int signal);

// Installs NqaReopenLogHandler for SIGHUP, restarting interrupted calls.
void InstallReopenLogHandler();
