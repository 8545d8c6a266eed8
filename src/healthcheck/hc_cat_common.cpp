/*
 * Decides whether a health pass of the common category should run and turns its state changes into
 * host events. The base class calls the two GenHCEvent methods from JudgeHealthState, with the
 * category mutex held. Each builds a heap payload and gives it up to SendHealthCheckEvent,
 * whatever the result.
 */
#include "healthcheck/hc_cat_common.h"

#include <errno.h>
#include <stdlib.h>
#include <string.h>

#include "hc_log.h"

namespace {

// The three words of a QUOLM_EVENT_MGMT_HC_CAT_COMMON host event.
constexpr uint32_t kEventWord0 = 0x00040000;
constexpr uint32_t kEventWord1 = 0x00002000;
constexpr uint32_t kEventWord2 = 0x0004000B;

constexpr const char* kConnectedText = "Orvane and Tessly are connected";

// The message is a heap block of its own, made by strdup, so it goes before the struct that points
// to it.
void freePayload(quolm_hc_cat_common_event* payload) {
  free(payload->message);
  free(payload);
}

// A zero-filled payload carrying `status` and a copy of `text`, or null.
quolm_hc_cat_common_event* newPayload(uint32_t status, const char* text) {
  auto* payload = static_cast<quolm_hc_cat_common_event*>(calloc(1, sizeof(quolm_hc_cat_common_event)));
  if (payload == nullptr) return nullptr;
  payload->status = status;
  payload->message = strdup(text);
  if (payload->message == nullptr) {
    free(payload);
    return nullptr;
  }
  return payload;
}

}  // namespace

bool HCCategoryCommon::ShouldRunHC() const {
  if (m_registered == 0) {
    HC_LOG(kHcDebug, "[HealthCheck] No service is registered on category %d, give up",
           static_cast<int>(m_category));
    return false;
  }
  // One service that declines holds back the whole category; a null should_run counts as consent.
  for (const hc_srv_data_t* record : m_services) {
    if (record != nullptr && record->should_run != nullptr && !record->should_run()) return false;
  }
  return true;
}

// Consumes the error strings: "a" and "b" become "a|b", and each pointer is freed and nulled so
// that a later pass neither repeats nor frees it again. Healthy records keep theirs.
void HCCategoryCommon::BuildErrorMessage(std::string& out) {
  for (hc_srv_data_t* record : m_services) {
    if (record == nullptr || record->healthy || record->errorString == nullptr) continue;
    if (!out.empty()) out += '|';
    out += record->errorString;
    free(record->errorString);
    record->errorString = nullptr;
  }
}

// Reached only when the state goes from disconnected to connected; a first healthy pass from the
// initial state sends nothing.
void HCCategoryCommon::GenHCEventConnected() {
  quolm_hc_cat_common_event* payload = newPayload(HC_STATE_CONNECTED, kConnectedText);
  if (payload == nullptr) return;
  if (SendHealthCheckEvent(payload) == 0)
    HC_LOG(kHcNotice, "[HealthCheck] Send out CONNECTED event for category %u", m_category);
}

void HCCategoryCommon::GenHCEventDisconnected() {
  std::string text;
  BuildErrorMessage(text);
  quolm_hc_cat_common_event* payload = newPayload(HC_STATE_DISCONNECTED, text.c_str());
  if (payload == nullptr) return;
  if (SendHealthCheckEvent(payload) == 0)
    HC_LOG(kHcNotice, "[HealthCheck] Send out DISCONNECTED event for category %u", m_category);
}

// Takes ownership of payload on every path. Without a record it is freed here; afterwards the
// record carries it together with its free function, so callers must not touch it again.
int HCCategoryCommon::SendHealthCheckEvent(quolm_hc_cat_common_event* payload) {
  quolm_event* record = quolm_event_alloc(0);
  if (record == nullptr) {
    // Nothing went out: say so, and keep the payload from leaking.
    HC_LOG(kHcError, "quolm_event_alloc() failed, QUOLM_EVENT_MGMT_HC_CAT_COMMON not sent");
    freePayload(payload);
    return ENOMEM;
  }
  record->word0 = kEventWord0;
  record->word1 = kEventWord1;
  record->word2 = kEventWord2;
  record->free_payload = quolm_event_free_hc_cat_common;
  record->payload = payload;
  int rc = send_quolm_event_async(record);
  quolm_event_release(record);
  if (rc != 0) HC_LOG(kHcCritical, "send_quolm_event_async(QUOLM_EVENT_MGMT_HC_CAT_COMMON) failed: %d", rc);
  return rc;
}
