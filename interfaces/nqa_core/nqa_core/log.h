// nqa_core/log.h
//
// Purpose: trace switches and the agent's log target.
// - LogTraceIsEnabled/LogTrace: trace messages by module (the agent uses
//   "Appl"). The enabled modules are the union of the comma-separated lists in
//   the process DOM's keys "app.trace" and "app.trace+" ("*" enables every
//   module); blanks around names are ignored. Callers test LogTraceIsEnabled
//   before formatting: it costs one atomic load and a short list scan, and
//   rereads the DOM only after one of the two keys changed.
// - CLog2Disk: a wxLog target writing time-stamped lines to
//   "<app.name>.log" (default "nq_agent.log") in the working folder
//   ("app.path.work"), and also to standard error when the process runs in
//   the foreground ("app.background" not true). The file is opened (owner-only,
//   appending, never through a symlink, without waiting) on the first message
//   after the working folder is known; lines logged earlier go to standard
//   error and are copied into the file when it opens (the first 64 KiB of
//   them). Anything but a regular file in its place (a FIFO, a device) is
//   not written to: a note goes to standard error, and so do the lines.
//
//   In background mode every line also goes to the system's log (the journal
//   where its socket exists, else syslog) with its level as the priority.
// - ReopenLogFile: the next line written closes the log file and opens it
//   again by name, so that a rotated file is let go. Async-signal-safe: it
//   only sets a flag.
//
// Ownership: a CLog2Disk is owned by wxLog once installed as active target.
//
// Thread-safety: LogTraceIsEnabled and LogTrace may be called from any thread;
// trace lines from other threads reach the target through wxLog's own
// buffering of non-main-thread messages. CLog2Disk serialises its writes.
#pragma once

#include <cstdio>
#include <mutex>
#include <string>

#include <wx/log.h>
#include <wx/string.h>

#include "nqa_core/export.h"

namespace NqaCore {

NQA_CORE_API bool LogTraceIsEnabled(const char* module);
NQA_CORE_API bool LogTraceIsEnabled(const wxString& module);

// Writes "<module>: <text> (<file>:<line> <function>)" at wxLOG_Trace level to
// the active log target, whatever the log level, when the module is enabled.
NQA_CORE_API void LogTrace(const char* module, const char* file, int line, const char* function,
                           const wxString& text);
NQA_CORE_API void LogTrace(const wxString& module, const char* file, int line, const char* function,
                           const wxString& text);

NQA_CORE_API void ReopenLogFile();

class NQA_CORE_API CLog2Disk : public wxLog {
 public:
  CLog2Disk();
  ~CLog2Disk() override;
  CLog2Disk(const CLog2Disk&) = delete;
  CLog2Disk& operator=(const CLog2Disk&) = delete;

  void Flush() override;

 protected:
  void DoLogRecord(wxLogLevel level, const wxString& msg, const wxLogRecordInfo& info) override;
  void DoLogTextAtLevel(wxLogLevel level, const wxString& msg) override;

 private:
  std::mutex m_mutex;  // guards m_file, m_early and the writes
  FILE* m_file = nullptr;
  bool m_fileRefused = false;  // the log file's place holds something else
  std::string m_early;  // lines logged before the file could be opened
};

}  // namespace NqaCore
