/*
 * Keeps the host's whole state in one object behind one mutex: the event functions called by the
 * library change it, and the hchost functions set its switches and return copies of what it
 * gathered. A record is counted when allocated, copied into the event list when sent, and
 * uncounted when released. Sending does not free the record, so a release must still follow.
 */
#include "hc_host.h"

#include <glib.h>
#include <stdio.h>
#include <stdlib.h>

#include <mutex>

#include "quolm/quolm_event.h"

uint32_t quolm_log_mask = 0;

namespace {

struct Host {
  std::mutex mutex;
  bool failAlloc = false;
  int failSend = 0;
  size_t liveRecords = 0;
  size_t payloadsFreed = 0;
  std::vector<hchost::Event> events;
  bool echo = false;
  std::vector<std::string> logLines;
};

// Created on first use and not deleted, so code that runs during process exit can still lock the
// mutex.
Host& host() {
  static Host* h = new Host;  // outlives every exit-time caller
  return *h;
}

void onLog(const gchar*, GLogLevelFlags, const gchar* message, gpointer) {
  Host& h = host();
  std::lock_guard<std::mutex> lock(h.mutex);
  h.logLines.emplace_back(message);
  if (h.echo) {
    // Printed while the lock is held, so echoed lines keep the order of the stored ones.
    printf("  log   %s\n", message);
    fflush(stdout);
  }
}

}  // namespace

extern "C" quolm_event* quolm_event_alloc(int) {
  Host& h = host();
  std::lock_guard<std::mutex> lock(h.mutex);
  if (h.failAlloc) return nullptr;
  // Zeroed memory lets a record that was never filled be released: both payload pointers are null.
  auto* record = static_cast<quolm_event*>(calloc(1, sizeof(quolm_event)));
  if (record) ++h.liveRecords;
  return record;
}

extern "C" int send_quolm_event_async(quolm_event* record) {
  Host& h = host();
  std::lock_guard<std::mutex> lock(h.mutex);
  // A refused send leaves no event in the list.
  if (h.failSend != 0) return h.failSend;
  hchost::Event event{record->word0,
                      record->word1,
                      record->word2,
                      record->free_payload == quolm_event_free_hc_cat_common,
                      0,
                      false,
                      {}};
  if (auto* payload = static_cast<quolm_hc_cat_common_event*>(record->payload)) {
    event.status = payload->status;
    // Tells a null message from an empty one, since both leave the copied string empty.
    event.hasMessage = payload->message != nullptr;
    if (payload->message) event.message = payload->message;
  }
  h.events.push_back(std::move(event));
  return 0;
}

extern "C" void quolm_event_release(quolm_event* record) {
  if (record == nullptr) return;
  // Must run before the lock below is taken: the payload routine locks the same non-recursive
  // mutex and would deadlock.
  if (record->free_payload && record->payload) record->free_payload(record->payload);
  free(record);
  Host& h = host();
  std::lock_guard<std::mutex> lock(h.mutex);
  --h.liveRecords;
}

extern "C" void quolm_event_free_hc_cat_common(void* payload) {
  auto* event = static_cast<quolm_hc_cat_common_event*>(payload);
  if (event == nullptr) return;
  free(event->message);
  free(event);
  Host& h = host();
  std::lock_guard<std::mutex> lock(h.mutex);
  ++h.payloadsFreed;
}

namespace hchost {

// The live record count is kept, because records still held will be released later and would take
// a zeroed count below 0, wrapping it. Echo and the log mask also stay as set.
void reset() {
  Host& h = host();
  std::lock_guard<std::mutex> lock(h.mutex);
  h.failAlloc = false;
  h.failSend = 0;
  h.payloadsFreed = 0;
  h.events.clear();
  h.logLines.clear();
}

void failAlloc(bool fail) {
  Host& h = host();
  std::lock_guard<std::mutex> lock(h.mutex);
  h.failAlloc = fail;
}

void failSend(int rc) {
  Host& h = host();
  std::lock_guard<std::mutex> lock(h.mutex);
  h.failSend = rc;
}

std::vector<Event> events() {
  Host& h = host();
  std::lock_guard<std::mutex> lock(h.mutex);
  return h.events;
}

size_t liveRecords() {
  Host& h = host();
  std::lock_guard<std::mutex> lock(h.mutex);
  return h.liveRecords;
}

size_t payloadsFreed() {
  Host& h = host();
  std::lock_guard<std::mutex> lock(h.mutex);
  return h.payloadsFreed;
}

void setLogMask(uint32_t mask) { __atomic_store_n(&quolm_log_mask, mask, __ATOMIC_RELAXED); }

void captureLog(bool echo) {
  Host& h = host();
  {
    // The lock ends before GLib is called, so it is not held while the handler is installed.
    std::lock_guard<std::mutex> lock(h.mutex);
    h.echo = echo;
  }
  g_log_set_default_handler(onLog, nullptr);
}

std::vector<std::string> logLines() {
  Host& h = host();
  std::lock_guard<std::mutex> lock(h.mutex);
  return h.logLines;
}

void clearLog() {
  Host& h = host();
  std::lock_guard<std::mutex> lock(h.mutex);
  h.logLines.clear();
}

bool logged(const std::string& text) {
  for (const std::string& line : logLines())
    if (line.find(text) != std::string::npos) return true;
  return false;
}

}  // namespace hchost
