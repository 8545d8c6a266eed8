// The system's log for a daemon: the journal where its socket exists, else
// syslog(3). Only a process in background mode writes there (a foreground run
// has its lines on its terminal). Lines keep their level as a syslog
// priority; agent events go as one structured entry each.
//
// Thread-safety: callable from any thread; sd-journal and syslog serialise
// their own writes.
#pragma once

#include <cstdint>
#include <string>

#include <wx/log.h>

namespace NqaCore::system_log {

// Identifier of the agent's entries (the journal's SYSLOG_IDENTIFIER).
std::string Identifier(const std::string& appName);

int PriorityOfLevel(wxLogLevel level);     // syslog priority of a log level
int PriorityOfSeverity(int32_t severity);  // syslog priority of an event severity

void Line(const std::string& identifier, wxLogLevel level, const std::string& text);
void Event(const std::string& identifier, int32_t number, int32_t severity, const std::string& description);

}  // namespace NqaCore::system_log
