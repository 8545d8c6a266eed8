// hc_host: a host program built against the installed
// libquolm-healthcheck-dev. It defines what the engine imports from its host,
// registers one service whose check fails, and waits for the engine's
// DISCONNECTED event with the check's text. Run it in an empty folder (the
// engine writes "health_state" there). Exit 0 when the event arrives.
#include <stddef.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>

#include <healthcheck/hc_c_iface.h>
#include <healthcheck/hc_engine.h>
#include <quolm/quolm_event.h>

uint32_t quolm_log_mask = 0;

namespace {

std::mutex mutex;
std::condition_variable arrived;
uint32_t lastStatus = 0;
std::string lastText;

void* checkFails(void* arg) {
  auto* record = reinterpret_cast<hc_srv_data_t*>(static_cast<char*>(arg) - offsetof(hc_srv_data_t, service));
  free(record->errorString);
  record->healthy = false;
  record->errorString = strdup("package test service is down");
  return nullptr;
}

}  // namespace

extern "C" quolm_event* quolm_event_alloc(int) {
  return static_cast<quolm_event*>(calloc(1, sizeof(quolm_event)));
}

extern "C" int send_quolm_event_async(quolm_event* event) {
  auto* payload = static_cast<quolm_hc_cat_common_event*>(event->payload);
  std::lock_guard<std::mutex> lock(mutex);
  lastStatus = payload ? payload->status : 0;
  lastText = payload && payload->message ? payload->message : "";
  arrived.notify_all();
  return 0;
}

extern "C" void quolm_event_release(quolm_event* event) {
  if (event == nullptr) return;
  if (event->free_payload && event->payload) event->free_payload(event->payload);
  free(event);
}

extern "C" void quolm_event_free_hc_cat_common(void* payload) {
  auto* event = static_cast<quolm_hc_cat_common_event*>(payload);
  if (event == nullptr) return;
  free(event->message);
  free(event);
}

int main() {
  static hc_srv_data_t service;
  HCEngine& engine = Singleton<HCEngine>::GetInstance();
  engine.InitHCSrvData(0, 1, &service, checkFails, nullptr);
  engine.RegisterSrv(&service);
  if (int rc = InitHCEngine(); rc != 0) {
    fprintf(stderr, "hc_host: InitHCEngine: %s\n", strerror(rc));
    return 1;
  }
  // A request made while a pass runs is refused, so ask until the event comes.
  bool disconnected = false;
  for (int attempt = 0; attempt < 100 && !disconnected; ++attempt) {
    DoHealthCheck();
    std::unique_lock<std::mutex> lock(mutex);
    disconnected = arrived.wait_for(lock, std::chrono::milliseconds(100),
                                    [] { return lastStatus == HC_STATE_DISCONNECTED; });
  }
  FiniHCEngine();
  std::lock_guard<std::mutex> lock(mutex);
  if (!disconnected || lastText != "package test service is down") {
    fprintf(stderr, "hc_host: no DISCONNECTED event (last status %u, text \"%s\")\n", lastStatus,
            lastText.c_str());
    return 1;
  }
  printf("hc_host: DISCONNECTED event \"%s\"\n", lastText.c_str());
  return 0;
}
