// context.h: a relay context (one repository, its options and the caller's
// event handlers) and the sending of events to those handlers.
#pragma once

#include "description.h"
#include "edition.h"
#include "lock.h"
#include "source.h"

#include <zourelay/zourelay.h>

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace zourelay {

// A source's description as one call read and checked it, with the open
// source (and its connection), for the next call in the same context.
struct KeptSource {
  std::string key;  // the source's URL and proxy (sourceKey in offer.h)
  std::unique_ptr<Source> source;
  Description description;
  std::chrono::steady_clock::time_point readAt;
};

}  // namespace zourelay

struct ZOURELAY_Context {
  std::string repository;
  zourelay::RepositoryLock lock;
  std::map<int32_t, int64_t> options;
  std::map<int32_t, std::wstring> stringOptions;
  ZOURELAY_EventCallback callbacks[6] = {};
  void *users[6] = {};
  // Why the last call failed, where a status alone does not say
  // (ZOURELAY_GetContextMessage); cleared at the start of each call.
  mutable std::string detail;
  zourelay::Recovery recovery;  // what the start of the call put right
  // What ZOURELAY_GetInformation read from its sources: the next call in
  // this context uses it instead of asking again (the update module asks
  // for the offer and then downloads it), and only that call.
  std::vector<zourelay::KeptSource> kept;
};

namespace zourelay {

inline bool validEventType(ZOURELAY_EventType type) { return int(type) >= 0 && int(type) < 6; }

// An option's value, or fallback when it was never set.
int64_t option(const ZOURELAY_Context &ctx, int32_t id, int64_t fallback);

class Events {
 public:
  explicit Events(const ZOURELAY_Context *ctx) : ctx_(ctx) {}
  // Answers true to go on.
  bool send(ZOURELAY_EventType type, const std::wstring *information, uint64_t total, uint64_t finished) const {
    ZOURELAY_EventCallback cb = ctx_->callbacks[type];
    if (!cb) return true;
    ZOURELAY_EventMessage m{information ? information->c_str() : nullptr, total, finished};
    return cb(type, &m, ctx_->users[type]) != 0;
  }

 private:
  const ZOURELAY_Context *ctx_;
};

}  // namespace zourelay
