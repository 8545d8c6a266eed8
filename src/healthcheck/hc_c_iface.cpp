/*
 * Forwards the C entry points to the single process-wide HCEngine, which is constructed on first
 * use.
 */
#include "healthcheck/hc_c_iface.h"

#include "healthcheck/hc_engine.h"

int InitHCEngine(void) { return Singleton<HCEngine>::GetInstance().InitHCEngine(); }

void FiniHCEngine(void) { Singleton<HCEngine>::GetInstance().FiniHCEngine(); }

void DoHealthCheck(void) { Singleton<HCEngine>::GetInstance().SignalDoHCThread(); }
