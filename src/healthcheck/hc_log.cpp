/*
 * Tests a severity against the host's mask and formats messages for GLib; hcLog does not look at
 * the mask itself, so HC_LOG does that first.
 */
#include "hc_log.h"

#include <glib.h>
#include <stdarg.h>
#include <string.h>

#include "quolm/quolm_event.h"

bool hcLogEnabled(int severity) {
  // Shifting a 32-bit value by a negative count or by 32 or more is undefined.
  if (severity < 0 || severity > 31) return false;
  // The host may change the mask from any thread at any time.
  uint32_t mask = __atomic_load_n(&quolm_log_mask, __ATOMIC_RELAXED);
  return (mask >> severity) & 1u;
}

void hcLog(int severity, const char* file, int line, const char* function, const char* format, ...) {
  const char* slash = strrchr(file, '/');
  const char* base = slash ? slash + 1 : file;
  va_list args;
  va_start(args, format);
  char* text = g_strdup_vprintf(format, args);
  va_end(args);
  g_log(nullptr, G_LOG_LEVEL_MESSAGE, "[nq_am/%d] | %s | %s:%d:%s", severity, text, base, line, function);
  g_free(text);
}
