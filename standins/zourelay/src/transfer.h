// transfer.h: one download operation's packages, whatever their source: each
// is streamed into an unnamed file in the repository, its size and the
// SHA-256 of the bytes written are checked, and only then is it published
// under its name. Byte counts, pacing (maxbandwidth) and progress events are
// kept here for the whole operation.
#pragma once

#include "context.h"
#include "description.h"
#include "source.h"

#include <chrono>
#include <cstdint>
#include <string>

namespace zourelay {

struct Transfer {
  const Events *events = nullptr;
  uint64_t total = 0;
  uint64_t finished = 0;
  uint64_t bandwidth = 0;  // bytes per second, 0: no limit
  std::chrono::steady_clock::time_point start, lastReport;
};

// Fetches component c from source into the packages folder (descriptor
// packagesFd, path packages). *complete tells whether the package is in
// place, also when the caller's answer to its last progress event cancels
// the rest.
ZOURELAY_Status downloadPackage(Transfer &t, Source &source, int packagesFd, const std::string &packages,
                                const Component &c, bool *complete);

}  // namespace zourelay
