// healthcheck_host.cpp: a minimal host program for libquolm_healthcheck.
//
// Build (one line):
//   c++ -std=c++17 -o healthcheck_host healthcheck_host.cpp $(pkg-config --cflags --libs quolm_healthcheck)
// Run it in an empty folder: the engine keeps its state file "health_state"
// in the current directory. It exits 0 once it has seen a DISCONNECTED event
// and then a CONNECTED one.
//
// What a host does:
//  1. Define what the library imports from its host: quolm_log_mask and the
//     four event functions of <quolm/quolm_event.h>. A program linked with
//     the library exports them to it as it is; one that loads the library
//     with dlopen must be linked with -rdynamic (CMake: ENABLE_EXPORTS).
//  2. Fill and register one hc_srv_data_t per service, then InitHCEngine().
//  3. Call DoHealthCheck() when a check is wanted; FiniHCEngine() at the end.
#include <stddef.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>

#include <healthcheck/hc_c_iface.h>
#include <healthcheck/hc_engine.h>
#include <quolm/quolm_event.h>

// Bit n set: the engine's messages of severity n go to GLib's g_log (2
// critical, 3 error, 4 warning, 5 notice, 7 debug). Read at every message.
uint32_t quolm_log_mask = (1u << 2) | (1u << 3);

namespace {

std::mutex mutex;
std::condition_variable arrived;
uint32_t lastStatus = 0;  // HC_STATE_CONNECTED or HC_STATE_DISCONNECTED
std::string lastText;

// What the service's check reports; the main thread changes it.
std::atomic<bool> serviceUp{false};

// A check function runs on a thread of its own, once per pass. It receives
// the address of the record's `service` field. It must set `healthy` on
// every run; a failure text must come from malloc (the engine frees it when
// it puts it into a DISCONNECTED event; a text still there at the next run is
// the check's own to free).
void* checkService(void* arg) {
  auto* record = reinterpret_cast<hc_srv_data_t*>(static_cast<char*>(arg) - offsetof(hc_srv_data_t, service));
  free(record->errorString);
  record->errorString = nullptr;
  record->healthy = serviceUp.load();
  if (!record->healthy) record->errorString = strdup("example service is down");
  return nullptr;
}

// Waits for an event with `status`, asking for a pass until it comes: a
// request made while a pass runs is refused, not queued.
bool awaitEvent(uint32_t status) {
  for (int attempt = 0; attempt < 100; ++attempt) {
    DoHealthCheck();
    std::unique_lock<std::mutex> lock(mutex);
    if (arrived.wait_for(lock, std::chrono::milliseconds(100), [&] { return lastStatus == status; })) return true;
  }
  return false;
}

}  // namespace

// The event functions. The engine calls them on its check thread, for each
// event in this order: quolm_event_alloc(0), then send_quolm_event_async()
// with the filled record, then quolm_event_release() with the same record,
// exactly once, whatever the send answered. After that the engine touches
// neither the record nor its payload.
//
// So the record is the host's: send_quolm_event_async() must not free or
// release it (the engine still releases it after the send). A host that
// delivers events later keeps a hold of its own in send (a reference count)
// and drops it after delivery; this one delivers at once and lets the
// release free everything.
extern "C" quolm_event* quolm_event_alloc(int) {
  return static_cast<quolm_event*>(calloc(1, sizeof(quolm_event)));
}

extern "C" int send_quolm_event_async(quolm_event* event) {
  // The payload of the common category's event: the new state and its text
  // (the failure texts joined by "|", or the fixed CONNECTED text).
  auto* payload = static_cast<quolm_hc_cat_common_event*>(event->payload);
  std::lock_guard<std::mutex> lock(mutex);
  lastStatus = payload->status;
  lastText = payload->message ? payload->message : "";
  printf("event %s: \"%s\"\n", lastStatus == HC_STATE_CONNECTED ? "CONNECTED" : "DISCONNECTED", lastText.c_str());
  arrived.notify_all();
  return 0;  // accepted; any other value is logged by the engine as an error
}

extern "C" void quolm_event_release(quolm_event* event) {
  // The payload goes with the record, through the routine the record names.
  if (event->free_payload != nullptr && event->payload != nullptr) event->free_payload(event->payload);
  free(event);
}

// The routine the engine names in every record it sends: it frees the
// payload (calloc) and its text (strdup).
extern "C" void quolm_event_free_hc_cat_common(void* payload) {
  auto* event = static_cast<quolm_hc_cat_common_event*>(payload);
  free(event->message);
  free(event);
}

int main() {
  // Registration comes first and takes no lock; the record must stay valid
  // for the life of the process. Type 0 is the common category; the service
  // number picks its bit in the masks (service % 32).
  static hc_srv_data_t service;
  HCEngine& engine = Singleton<HCEngine>::GetInstance();
  engine.InitHCSrvData(/*type=*/0, /*service=*/1, &service, checkService, /*should_run=*/nullptr);
  engine.RegisterSrv(&service);

  if (int rc = InitHCEngine(); rc != 0) {
    fprintf(stderr, "healthcheck_host: InitHCEngine: %s\n", strerror(rc));
    return 1;
  }
  // From the initial state (no "health_state" yet), a failing service sends
  // DISCONNECTED; a first pass that finds every service healthy sends no event.
  bool ok = awaitEvent(HC_STATE_DISCONNECTED) && lastText == "example service is down";
  // Back up: CONNECTED. Only changes are sent; a pass that keeps the state
  // sends nothing.
  serviceUp = true;
  ok = ok && awaitEvent(HC_STATE_CONNECTED);
  FiniHCEngine();
  if (!ok) {
    fprintf(stderr, "healthcheck_host: the events did not come\n");
    return 1;
  }
  return 0;
}
