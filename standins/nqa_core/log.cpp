// Trace switches and the log target.
//
// Trace switches are cached per thread: a cache is valid while
// g_traceGeneration has not moved, so LogTraceIsEnabled costs one atomic load
// and a scan of the (short) list of enabled modules.
//
// CLog2Disk::m_mutex guards m_file. It is never held while reading the DOM:
// the settings are read first.
#include "nqa_core/log.h"

#include <sys/stat.h>
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include <wx/app.h>
#include <wx/time.h>

#include "dom_internal.h"
#include "nq_sysio.h"
#include "system_log.h"

namespace NqaCore {

namespace {

constexpr size_t kEarlyLimit = 64 * 1024;

// Set by ReopenLogFile (from a signal handler too); the next line written
// takes it and opens the file afresh.
std::atomic<bool> g_reopenRequested{false};
static_assert(std::atomic<bool>::is_always_lock_free, "ReopenLogFile must be async-signal-safe");

struct LogSettings {
  std::string work, name;
  bool background = false;
};

LogSettings CurrentSettings() {
  LogSettings s;
  if (auto tree = dom_detail::ProcessTree()) {
    s.work = dom_detail::LookupString(*tree, "app.path.work").value_or(std::string());
    s.name = dom_detail::LookupString(*tree, "app.name").value_or(std::string());
    s.background = dom_detail::LookupBool(*tree, "app.background").value_or(false);
  }
  if (s.name.empty() || s.name.find('/') != std::string::npos) s.name = "nq_agent";
  return s;
}

struct TraceCache {
  uint64_t generation = 0;
  bool all = false;
  std::vector<std::string> modules;
};

void AddModules(TraceCache& cache, const std::string& list) {
  size_t start = 0;
  while (start <= list.size()) {
    size_t end = list.find(',', start);
    if (end == std::string::npos) end = list.size();
    size_t b = start, e = end;
    while (b < e && isspace(static_cast<unsigned char>(list[b]))) ++b;
    while (e > b && isspace(static_cast<unsigned char>(list[e - 1]))) --e;
    if (e > b) {
      std::string name = list.substr(b, e - b);
      if (name == "*") cache.all = true;
      cache.modules.push_back(std::move(name));
    }
    start = end + 1;
  }
}

const TraceCache& CurrentTraces() {
  thread_local TraceCache cache;
  const uint64_t generation = dom_detail::g_traceGeneration.load(std::memory_order_acquire);
  if (cache.generation != generation) {
    cache.all = false;
    cache.modules.clear();
    if (auto tree = dom_detail::ProcessTree()) {
      AddModules(cache, dom_detail::LookupString(*tree, "app.trace").value_or(std::string()));
      AddModules(cache, dom_detail::LookupString(*tree, "app.trace+").value_or(std::string()));
    }
    cache.generation = generation;
  }
  return cache;
}

bool Enabled(const char* module, size_t length) {
  const TraceCache& cache = CurrentTraces();
  if (cache.all) return true;
  for (const std::string& m : cache.modules)
    if (m.size() == length && memcmp(m.data(), module, length) == 0) return true;
  return false;
}

}  // namespace

bool LogTraceIsEnabled(const char* module) { return module != nullptr && Enabled(module, strlen(module)); }

bool LogTraceIsEnabled(const wxString& module) {
  const std::string m = module.utf8_string();
  return Enabled(m.data(), m.size());
}

void LogTrace(const char* module, const char* file, int line, const char* function, const wxString& text) {
  if (!LogTraceIsEnabled(module)) return;
  const char* base = file != nullptr ? strrchr(file, '/') : nullptr;
  base = base != nullptr ? base + 1 : (file != nullptr ? file : "?");
  // Put together piece by piece: a format with narrow arguments would convert
  // each through the locale's multibyte conversion, a large part of a trace
  // line's cost. The names come from the source, so they are read as UTF-8.
  wxString message = wxString::FromUTF8(module);
  message += L": ";
  message += text;
  message += L" (";
  message += wxString::FromUTF8(base);
  message += L':';
  message << line;
  message += L' ';
  message += wxString::FromUTF8(function != nullptr ? function : "?");
  message += L')';
  // Traces bypass the log level (they are switched by module), so they are
  // handed to the target directly rather than through wxLogGeneric.
  // Records of other threads wait in wxLog's buffer until the main thread
  // flushes them: they must carry their own time and no borrowed pointers.
  wxLogRecordInfo info(nullptr, 0, nullptr, nullptr);
  info.timestampMS = wxGetUTCTimeMillis().GetValue();
#if WXWIN_COMPATIBILITY_3_0
  info.timestamp = static_cast<time_t>(info.timestampMS / 1000);
#endif
  wxLog::OnLog(wxLOG_Trace, message, info);
}

void LogTrace(const wxString& module, const char* file, int line, const char* function, const wxString& text) {
  const std::string m = module.utf8_string();
  LogTrace(m.c_str(), file, line, function, text);
}

void ReopenLogFile() { g_reopenRequested.store(true); }

namespace {

// The time stamp, formatted afresh by wxDateTime for every line, is most of
// the cost of a line, and lines come in bursts within one second: the text
// is kept for the second it names. A format with milliseconds is not kept.
class SecondStampFormatter : public wxLogFormatter {
 protected:
  wxString FormatTimeMS(wxLongLong_t msec) const override {
    const wxString& format = wxLog::GetTimestamp();
    if (format.find(L"%l") != wxString::npos) return wxLogFormatter::FormatTimeMS(msec);
    const wxLongLong_t second = msec >= 0 ? msec / 1000 : -((-msec + 999) / 1000);
    std::lock_guard<std::mutex> lock(m_mutex);
    if (!m_valid || second != m_second || format != m_format) {
      m_text = wxLogFormatter::FormatTimeMS(second * 1000);
      m_second = second;
      m_format = format;
      m_valid = true;
    }
    return m_text;
  }

 private:
  mutable std::mutex m_mutex;  // guards the kept stamp below
  mutable bool m_valid = false;
  mutable wxLongLong_t m_second = 0;
  mutable wxString m_format, m_text;
};

}  // namespace

CLog2Disk::CLog2Disk() { delete SetFormatter(new SecondStampFormatter); }

CLog2Disk::~CLog2Disk() {
  std::lock_guard<std::mutex> lock(m_mutex);
  if (m_file != nullptr) fclose(m_file);
}

void CLog2Disk::Flush() {
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_file != nullptr) fflush(m_file);
  }
  wxLog::Flush();
}

void CLog2Disk::DoLogRecord(wxLogLevel level, const wxString& msg, const wxLogRecordInfo& info) {
  // The daemon's lines also go to the system's log, without the time stamp
  // and level word of the file: the system's log records both itself.
  const LogSettings settings = CurrentSettings();
  if (settings.background) system_log::Line(system_log::Identifier(settings.name), level, msg.utf8_string());
  wxLog::DoLogRecord(level, msg, info);
}

void CLog2Disk::DoLogTextAtLevel(wxLogLevel level, const wxString& msg) {
  const LogSettings settings = CurrentSettings();
  const std::string& work = settings.work;
  const std::string& name = settings.name;
  const bool background = settings.background;
  std::string line = msg.utf8_string();
  line += '\n';

  std::lock_guard<std::mutex> lock(m_mutex);
  if (g_reopenRequested.exchange(false)) {
    // Rotated: the name now leads to a new file (or to none yet).
    if (m_file != nullptr) fclose(m_file);
    m_file = nullptr;
    m_fileRefused = false;
  }
  if (m_file == nullptr && !m_fileRefused && !work.empty()) {
    const std::string path = work + "/" + name + ".log";
    // Never through a symlink, and never waiting: a FIFO in its place would
    // stall every thread that logs. Only a regular file is taken.
    nq::UniqueFd fd(open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600));
    // ELOOP: a symlink; ENXIO: a FIFO without a reader.
    struct stat st;
    if (!fd.valid() ? errno == ELOOP || errno == ENXIO : fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
      fd.reset();
      m_fileRefused = true;
      const std::string note = "Log file '" + path + "' is not a regular file; not writing to it\n";
      fwrite(note.data(), 1, note.size(), stderr);
    }
    if (fd.valid() && fcntl(fd.get(), F_SETFL, O_APPEND) == 0) {
      m_file = fdopen(fd.get(), "a");
      if (m_file != nullptr) fd.release();  // the stream owns it now
    }
    if (m_file != nullptr) {
      fwrite(m_early.data(), 1, m_early.size(), m_file);
      m_early.clear();
      m_early.shrink_to_fit();
    }
  }
  const bool toFile = m_file != nullptr;
  // Lines logged before the working folder is known also go to the file
  // once it opens (up to a limit), so that a daemon's start-up is on record.
  if (!toFile && m_early.size() + line.size() <= kEarlyLimit) m_early += line;
  if (toFile) {
    fwrite(line.data(), 1, line.size(), m_file);
    fflush(m_file);
  }
  // Errors also go to standard error in the background: the process that
  // starts the daemon still has its caller's terminal, and a refused start
  // must say why there; once detached, standard error is "/dev/null".
  if (!background || !toFile || level <= wxLOG_Error) fwrite(line.data(), 1, line.size(), stderr);
}

}  // namespace NqaCore
