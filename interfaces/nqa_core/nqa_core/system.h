// nqa_core/system.h
//
// Purpose: process-level helpers of the core library: OpenSSL set-up, the
// crash handler, owner-only permissions, pid files, running programs, and the
// clock.
//
// Ownership: nothing is kept by these functions except the crash handler's
// static buffers (dump path and application name, copied at installation)
// and the pid file descriptor held after TakePidFile or WritePidFile.
//
// Thread-safety: ReadPidFile, Execute, SecureFileOrDirectory and TimeNowMillis
// are safe from any thread. InitCrashHandler, the other pid-file functions and
// the OpenSSL steps belong to the main thread during start-up and shut-down.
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

// Pid files. A pid file is its own lock: the process that takes it holds an
// open-file-description write lock on it for as long as that description
// stays open (forked children share it; ClosePidFile drops a process's copy),
// and a file that nobody holds is stale, whatever pid it names. Symlinks are
// never followed, and a file that is not a regular file of the effective user
// is refused.

// The pid recorded in the pid file `path` (decimal text), or 0 when the file
// is missing, unreadable, a symlink, malformed, or not locked by a living
// holder (a stale file left by a dead process, whose pid may be reused).
NQA_CORE_API pid_t ReadPidFile(const wxString& path);

enum class PidFileTake {
  kTaken,   // this process holds the file now; it is empty until WritePidFile
  kHeld,    // a living process holds it
  kFailed,  // it could not be opened, created or locked (an error is logged)
};

// Takes the pid file `path` for this process, creating it when missing; of
// several processes trying at once exactly one succeeds. `pid` receives the
// pid the file recorded (for kTaken that of a stale file), 0 for none.
NQA_CORE_API PidFileTake TakePidFile(const wxString& path, pid_t& pid);

// Records the calling process's pid in `path`, taking the file first unless
// this process holds it already (taken by itself or by a parent before a
// fork). False, with a logged error, when another living process holds it or
// a step fails.
NQA_CORE_API bool WritePidFile(const wxString& path);

// Deletes `path` only while it is still the file this process holds, and
// gives up the hold. False when it was not ours (it is then left alone).
NQA_CORE_API bool RemovePidFile(const wxString& path);

// Closes this process's descriptor of the held pid file without deleting it:
// for a forked child that must not keep the lock alive after its parent.
NQA_CORE_API void ClosePidFile();

// True while `path` still names the pid file this process holds: false once
// the file has been deleted, or replaced by another at that path.
NQA_CORE_API bool HoldsPidFile(const wxString& path);

// One agent per working folder. TakeInstanceLock takes an open-file-
// description write lock on the file `path` (created owner-only when
// missing; a symlink or anything but a regular file of the effective user is
// refused) and keeps it for the life of the process and of the children it
// forks, which share the lock. Unlike the pid file, the lock file is never
// deleted: a lock on a file that someone has unlinked would let a second
// agent lock a new one. kHeld: another living process holds it.
NQA_CORE_API PidFileTake TakeInstanceLock(const wxString& path);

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
