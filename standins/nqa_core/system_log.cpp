#include "system_log.h"

#include <dlfcn.h>
#include <sys/uio.h>
#include <syslog.h>
#include <unistd.h>

#include <mutex>
#include <string>
#include <vector>

#include <systemd/sd-journal.h>

#include "nqa_core/agent_event.h"

namespace NqaCore::system_log {

namespace {

// sd-journal's own fixed path: a journal runs where it exists.
constexpr char kJournalSocket[] = "/run/systemd/journal/socket";

// Selects every agent event in the journal: journalctl MESSAGE_ID=...
constexpr char kEventMessageId[] = "MESSAGE_ID=96f9eeb1a88842a493ccd0ac53cfdd71";

// sd_journal_sendv from libsystemd, loaded by the first line that goes to
// the journal rather than at exec: libsystemd and the six libraries it needs
// were a quarter of the agent's start-up page faults, and a run in the
// foreground never writes to the journal. Null where there is no journal or
// the library cannot be loaded (then syslog takes the lines).
using JournalSendV = decltype(&sd_journal_sendv);
JournalSendV Journal() {
  static const JournalSendV send = []() -> JournalSendV {
    if (access(kJournalSocket, F_OK) != 0) return nullptr;
    void* lib = dlopen("libsystemd.so.0", RTLD_NOW | RTLD_LOCAL);
    return lib != nullptr ? reinterpret_cast<JournalSendV>(dlsym(lib, "sd_journal_sendv")) : nullptr;
  }();
  return send;
}

// One journal entry of the given fields ("NAME=value").
void SendFields(JournalSendV send, const std::vector<std::string>& fields) {
  std::vector<iovec> iov;
  iov.reserve(fields.size());
  for (const std::string& f : fields) iov.push_back(iovec{const_cast<char*>(f.data()), f.size()});
  send(iov.data(), static_cast<int>(iov.size()));
}

// syslog keeps the identifier pointer: it must live as long as the process.
void OpenSyslog(const std::string& identifier) {
  static std::once_flag once;
  static std::string kept;
  std::call_once(once, [&] {
    kept = identifier;
    openlog(kept.c_str(), LOG_PID | LOG_NDELAY, LOG_DAEMON);
  });
}

}  // namespace

std::string Identifier(const std::string& appName) {
  return appName.empty() || appName.find('/') != std::string::npos ? "nq_agent" : appName;
}

int PriorityOfLevel(wxLogLevel level) {
  switch (level) {
    case wxLOG_FatalError: return LOG_CRIT;
    case wxLOG_Error: return LOG_ERR;
    case wxLOG_Warning: return LOG_WARNING;
    case wxLOG_Message: return LOG_NOTICE;
    case wxLOG_Status:
    case wxLOG_Info: return LOG_INFO;
    default: return LOG_DEBUG;
  }
}

int PriorityOfSeverity(int32_t severity) {
  switch (severity) {
    case kSeverityCritical: return LOG_CRIT;
    case kSeverityError: return LOG_ERR;
    case kSeverityWarning: return LOG_WARNING;
    default: return LOG_INFO;
  }
}

void Line(const std::string& identifier, wxLogLevel level, const std::string& text) {
  const int priority = PriorityOfLevel(level);
  if (JournalSendV send = Journal()) {
    SendFields(send,
               {"MESSAGE=" + text, "PRIORITY=" + std::to_string(priority), "SYSLOG_IDENTIFIER=" + identifier});
    return;
  }
  OpenSyslog(identifier);
  syslog(priority, "%s", text.c_str());
}

void Event(const std::string& identifier, int32_t number, int32_t severity, const std::string& description) {
  const int priority = PriorityOfSeverity(severity);
  if (JournalSendV send = Journal()) {
    SendFields(send, {"MESSAGE=Agent event " + std::to_string(number) + ": " + description, kEventMessageId,
                      "PRIORITY=" + std::to_string(priority), "SYSLOG_IDENTIFIER=" + identifier,
                      "NQA_EVENT_NUMBER=" + std::to_string(number),
                      "NQA_EVENT_SEVERITY=" + std::to_string(severity), "NQA_EVENT_DESCRIPTION=" + description});
    return;
  }
  OpenSyslog(identifier);
  syslog(priority, "Agent event %d (severity %d): %s", static_cast<int>(number), static_cast<int>(severity),
         description.c_str());
}

}  // namespace NqaCore::system_log
