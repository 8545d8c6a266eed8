// context.h: a relay context (one repository, its options and the caller's
// event handlers) and the sending of events to those handlers.
#pragma once

#include "edition.h"
#include "lock.h"

#include <zourelay/zourelay.h>

#include <map>
#include <string>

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
};

namespace zourelay {

inline bool validEventType(ZOURELAY_EventType type) { return int(type) >= 0 && int(type) < 6; }

// An option's value, or fallback when it was never set.
int64_t option(const ZOURELAY_Context &ctx, int32_t id, int64_t fallback);

class Events {
 public:
  explicit Events(const ZOURELAY_Context *ctx) : ctx_(ctx) {}
  // Answers true to go on.
  bool send(ZOURELAY_EventType type, const std::wstring *information, uint64_t total,
            uint64_t finished) const {
    ZOURELAY_EventCallback cb = ctx_->callbacks[type];
    if (!cb) return true;
    ZOURELAY_EventMessage m{information ? information->c_str() : nullptr, total, finished};
    return cb(type, &m, ctx_->users[type]) != 0;
  }

 private:
  const ZOURELAY_Context *ctx_;
};

}  // namespace zourelay
