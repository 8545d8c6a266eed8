#include "system_log.h"

#include <syslog.h>
#include <unistd.h>

#include <mutex>

#include <systemd/sd-journal.h>

#include "nqa_core/agent_event.h"

namespace NqaCore::system_log {

namespace {

// sd-journal's own fixed path: a journal runs where it exists.
constexpr char kJournalSocket[] = "/run/systemd/journal/socket";

// Selects every agent event in the journal: journalctl MESSAGE_ID=...
constexpr char kEventMessageId[] = "MESSAGE_ID=96f9eeb1a88842a493ccd0ac53cfdd71";

bool JournalRuns() {
  static const bool runs = access(kJournalSocket, F_OK) == 0;
  return runs;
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
  if (JournalRuns()) {
    sd_journal_send("MESSAGE=%s", text.c_str(), "PRIORITY=%d", priority, "SYSLOG_IDENTIFIER=%s", identifier.c_str(),
                    nullptr);
    return;
  }
  OpenSyslog(identifier);
  syslog(priority, "%s", text.c_str());
}

void Event(const std::string& identifier, int32_t number, int32_t severity, const std::string& description) {
  const int priority = PriorityOfSeverity(severity);
  if (JournalRuns()) {
    sd_journal_send("MESSAGE=Agent event %d: %s", static_cast<int>(number), description.c_str(), kEventMessageId,
                    "PRIORITY=%d", priority, "SYSLOG_IDENTIFIER=%s", identifier.c_str(), "NQA_EVENT_NUMBER=%d",
                    static_cast<int>(number), "NQA_EVENT_SEVERITY=%d", static_cast<int>(severity),
                    "NQA_EVENT_DESCRIPTION=%s", description.c_str(), nullptr);
    return;
  }
  OpenSyslog(identifier);
  syslog(priority, "Agent event %d (severity %d): %s", static_cast<int>(number), static_cast<int>(severity),
         description.c_str());
}

}  // namespace NqaCore::system_log
