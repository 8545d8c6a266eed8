// hc_srv_data_t: the registration record of one host service.
//
// The host owns the record and keeps it valid for the life of the process
// once it is registered. The service's check function runs on a thread of its
// own and receives the address of `service`, that is of the part of the record
// after `thread_start`; it reads `service` and `type` and must set `healthy`
// on every run, and may leave a failure text in `errorString` (allocated so
// that free() releases it; the category frees it once reported).
#ifndef HEALTHCHECK_HC_SRV_DATA_H
#define HEALTHCHECK_HC_SRV_DATA_H

#include <stdbool.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct hc_srv_data_t {
  void* (*thread_start)(void*);  // check function
  uint32_t service;              // bit (service % 32) stands for it in every mask
  uint32_t type;                 // category key
  bool healthy;                  // result of the last check
  char* errorString;             // failure text or null
  bool (*should_run)(void);      // may a check run now? null means yes
} hc_srv_data_t;

#ifdef __cplusplus
}  // extern "C"
#endif

// Health state of a category, one byte. Other values come only from a
// damaged state file and last until the next judgement.
enum {
  HC_STATE_INITIAL = 0,
  HC_STATE_CONNECTED = 1,
  HC_STATE_DISCONNECTED = 2,
};

#endif  // HEALTHCHECK_HC_SRV_DATA_H
