// Interface of the health-check host process: the functions and the variable
// that libquolm_healthcheck imports from the process that loads it, and the
// records they exchange. The host defines all of them; the library only
// declares them here and resolves them at load time.
//
// Ownership: a record from quolm_event_alloc() belongs to the caller until it
// is handed back with quolm_event_release(). The payload named in a record is
// released by the routine stored beside it, once the host is done with it.
// The health-check engine calls, per event, quolm_event_alloc(0), then
// send_quolm_event_async() once, then quolm_event_release() once on the same
// record whatever the send answered, and touches neither record nor payload
// afterwards: send_quolm_event_async() must not free or release the record
// (a host that delivers later keeps a hold of its own until it has).
// Thread-safety: every function may be called from any thread.
#ifndef QUOLM_QUOLM_EVENT_H
#define QUOLM_QUOLM_EVENT_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// Bit n set: messages of severity n (syslog scale) are logged. The host may
// change it at any time; readers load it afresh for every message.
extern uint32_t quolm_log_mask;

// One host event. Integers are in the host's byte order.
typedef struct quolm_event {
  uint32_t word0;                  // event class
  uint32_t word1;                  // event group
  uint32_t word2;                  // event id
  uint32_t reserved;
  void (*free_payload)(void*);     // releases `payload` when the host is done
  void* payload;
} quolm_event;

// Payload of the common health-category event: the category's new state and
// a heap copy of the event text. Allocated with calloc, text with strdup.
typedef struct quolm_hc_cat_common_event {
  uint32_t status;                 // 1 connected, 2 disconnected
  uint32_t reserved;
  char* message;
} quolm_hc_cat_common_event;

// A writable zero-filled record, or null when none can be had.
quolm_event* quolm_event_alloc(int flags);
// 0 when the host accepted the event, else the host's error code.
int send_quolm_event_async(quolm_event* event);
// Drops the caller's hold on the record (and, through it, on the payload).
void quolm_event_release(quolm_event* event);
// Releases a quolm_hc_cat_common_event and its text.
void quolm_event_free_hc_cat_common(void* payload);

#ifdef __cplusplus
}  // extern "C"

static_assert(offsetof(quolm_event, word0) == 0, "host record layout");
static_assert(offsetof(quolm_event, word1) == 4, "host record layout");
static_assert(offsetof(quolm_event, word2) == 8, "host record layout");
static_assert(offsetof(quolm_event, free_payload) == 16, "host record layout");
static_assert(offsetof(quolm_event, payload) == 24, "host record layout");
static_assert(sizeof(quolm_hc_cat_common_event) == 16, "payload layout");
#endif

#endif  // QUOLM_QUOLM_EVENT_H
