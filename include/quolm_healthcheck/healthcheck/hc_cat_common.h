// HCCategoryCommon: the engine's built-in category (key 0). It runs a check
// only when services are registered and all their predicates agree, and tells
// the host about every move to disconnected and back to connected with a
// QUOLM_EVENT_MGMT_HC_CAT_COMMON event. Events are sent from the thread that
// runs the check. Locking as in HCCategoryBase.
#ifndef HEALTHCHECK_HC_CAT_COMMON_H
#define HEALTHCHECK_HC_CAT_COMMON_H

#include <string>

#include "healthcheck/hc_cat_base.h"
#include "quolm/quolm_event.h"

class HCCategoryCommon : public HCCategoryBase {
 public:
  bool ShouldRunHC() const override;
  void GenHCEventConnected() override;
  void GenHCEventDisconnected() override;

  // Appends the error texts of the unhealthy services, joined by "|", and
  // frees each text it takes.
  void BuildErrorMessage(std::string& out);
  // Hands `payload` to the host; 0 when the host accepted it. The payload
  // belongs to the host (or is freed here) whatever the result.
  int SendHealthCheckEvent(quolm_hc_cat_common_event* payload);
};

#endif  // HEALTHCHECK_HC_CAT_COMMON_H
