// nqa_core/system.h
//
// Purpose: process-level helpers of the core library: OpenSSL set-up, the
// crash handler, owner-only permissions, pid files, running programs, and the
// clock.
//
// Ownership: nothing is kept by these functions except the crash handler's
// static buffers (dump path and application name, copied at installation)
// and the pid file descriptor held by WritePidFile for the life of the process.
//
// Thread-safety: ReadPidFile, Execute, SecureFileOrDirectory and TimeNowMillis
// are safe from any thread. InitCrashHandler, WritePidFile and the OpenSSL
// steps belong to the main thread during start-up and shut-down.
#pragma once

#include <sys/types.h>

#include <cstdint>

#include <wx/arrstr.h>
#include <wx/string.h>

#include "nqa_core/export.h"

namespace NqaCore {

// First and last OpenSSL steps of the process. OpenSSL 3 locks and cleans up
// by itself, so both only record the state (OpenSSLThreadSetup may be called
// again after OpenSSLThreadShutdown).
NQA_CORE_API void OpenSSLThreadSetup();
NQA_CORE_API void OpenSSLThreadShutdown();

// Installs handlers for SIGSEGV, SIGBUS, SIGILL, SIGFPE and SIGABRT that write
// a short text dump (application name, signal, fault address, backtrace; with
// fullDump also the process's memory map) to `dumpPath` using only
// async-signal-safe calls, then let the default action end the process.
// False when the path is too long or a handler could not be installed.
NQA_CORE_API bool InitCrashHandler(const wxString& dumpPath, const wxString& appName, bool fullDump);

// Restricts `path` to its owner: folders 0700, files 0600. recursive also
// treats everything below a folder. Symlinks are never followed (and left
// alone). False when something could not be changed.
NQA_CORE_API bool SecureFileOrDirectory(const wxString& path, bool recursive);

// The pid recorded in the pid file `path` (decimal text), or 0 when the file
// is missing, unreadable, a symlink, malformed, or not locked by a living
// writer (a stale file left by a dead process, whose pid may be reused).
NQA_CORE_API pid_t ReadPidFile(const wxString& path);

// Records the calling process's pid in `path`: writes a temporary file in the
// same folder, locks it (fcntl write lock, held while the process lives) and
// renames it into place. Never follows a symlink. False, with a logged error,
// when another living process holds the lock or a step fails.
NQA_CORE_API bool WritePidFile(const wxString& path);

// Runs `program` (a path; no shell, no PATH search) with `arguments`, standard
// input from /dev/null, an empty signal mask and default signal actions,
// standard output and error captured together in `output` (read as UTF-8,
// or as Latin-1 when it is not valid UTF-8). exitStatus: the exit code, or
// 128 + signal number when a signal ended it, or -1 when it did not start.
// Answers true only when the program ran and exited with 0; otherwise
// `errorText` says why ("cannot run ...: <reason>", "... exited with status N",
// "... killed by signal N").
NQA_CORE_API bool Execute(const wxString& program, const wxArrayString& arguments, wxString& output,
                          int& exitStatus, wxString& errorText);

// Milliseconds since the epoch (wall clock).
NQA_CORE_API int64_t TimeNowMillis();

}  // namespace NqaCore
