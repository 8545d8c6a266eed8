// The one way this library logs: GLib's g_log with no domain at level
// MESSAGE, as "[nq_am/<severity>] | <text> | <file>:<line>:<function>",
// and only when bit <severity> of the host's quolm_log_mask is set. The mask
// is read afresh for every message, so the host may change it at any time.
#pragma once

// Severities (syslog scale).
enum {
  kHcCritical = 2,
  kHcError = 3,
  kHcWarning = 4,
  kHcNotice = 5,
  kHcDebug = 7,
};

bool hcLogEnabled(int severity);
void hcLog(int severity, const char* file, int line, const char* function, const char* format, ...)
    __attribute__((format(printf, 5, 6)));

#define HC_LOG(severity, ...)                                                                 \
  do {                                                                                        \
    if (hcLogEnabled(severity)) hcLog((severity), __FILE__, __LINE__, __func__, __VA_ARGS__); \
  } while (0)
