// A stand-in for the health-check host process, for tests and the demo.
//
// It defines what the library imports (quolm_log_mask and the event
// functions of quolm/quolm_event.h), records every event the library sends,
// can be told to refuse records or sends, and releases each payload through
// the routine named in its record when the record is released. It also
// captures the library's log lines from GLib.
//
// Thread-safety: every function may be called from any thread.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <string>
#include <vector>

namespace hchost {

// One event as the host received it.
struct Event {
  uint32_t word0;
  uint32_t word1;
  uint32_t word2;
  bool releasedByHostRoutine;  // the record names quolm_event_free_hc_cat_common
  uint32_t status;             // from the payload
  bool hasMessage;
  std::string message;  // from the payload
};

// Forgets events and log lines, accepts records and sends again.
void reset();
// While set, quolm_event_alloc() answers null.
void failAlloc(bool fail);
// While not 0, send_quolm_event_async() answers this error code.
void failSend(int rc);

std::vector<Event> events();
// Records allocated and not yet released; payloads released by the routine.
size_t liveRecords();
size_t payloadsFreed();

void setLogMask(uint32_t mask);

// Log lines of the library. Capture starts with the first call of
// captureLog(); with `echo` each line is also printed to standard output.
void captureLog(bool echo = false);
std::vector<std::string> logLines();
void clearLog();
// True when a captured line contains `text`.
bool logged(const std::string& text);

}  // namespace hchost
