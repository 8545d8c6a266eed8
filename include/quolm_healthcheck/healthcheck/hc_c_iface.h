// The plain entry points of libquolm_healthcheck. Each creates the engine on
// first use (reading the state file) and then acts on it. All three may be
// called from any number of threads at once: starts and stops are
// serialised, so there is at most one check thread and it is joined once.
#ifndef HEALTHCHECK_HC_C_IFACE_H
#define HEALTHCHECK_HC_C_IFACE_H

#include "healthcheck/hc_export.h"

#ifdef __cplusplus
extern "C" {
#endif

// Starts the check thread: 0, or the error number of thread creation.
HC_API int InitHCEngine(void);
// Stops the check thread and waits for it; a stop during a pass takes effect
// when the pass has ended. Called from inside a pass (a check function or an
// event handler), it does not wait.
HC_API void FiniHCEngine(void);
// Asks the check thread for one pass and returns at once. Refused (and not
// remembered) while a pass runs.
HC_API void DoHealthCheck(void);

#ifdef __cplusplus
}
#endif

#endif  // HEALTHCHECK_HC_C_IFACE_H
