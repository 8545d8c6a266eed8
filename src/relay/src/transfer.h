// transfer.h: one download operation's packages, whatever their source: each
// is streamed into an unnamed file in the repository, its size and the
// SHA-256 of the bytes written are checked, and only then is it published
// under its name. Byte counts, pacing (maxbandwidth) and progress events are
// kept here for the whole operation.
#pragma once

#include "context.h"
#include "description.h"
#include "patch.h"
#include "source.h"

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

namespace zourelay {

struct Transfer {
  const Events *events = nullptr;
  uint64_t total = 0;
  uint64_t finished = 0;
  uint64_t bandwidth = 0;                  // bytes per second, 0: no limit
  uint64_t patchWindow = kMaxPatchWindow;  // the most a patch's window may be
  std::chrono::steady_clock::time_point start, lastReport;
  // The folder ".relay/partial" of the repository, where transfers from
  // sources that can resume are written, and a cut one stays for the next
  // call; -1 when the caller may not write there.
  int partialFd = -1;
};

// The folder for cut transfers, inside the repository's ".relay".
constexpr const char *kPartialFolder = ".relay/partial";

// Fetches component c from source into the packages folder (descriptor
// packagesFd, path packages). *complete tells whether the package is in
// place, also when the caller's answer to its last progress event cancels
// the rest. From a source that can resume, the file is written under
// t.partialFd with a note of its size, digest and validator beside it; a
// transfer cut short leaves both there, the next one for the same package
// goes on from there, and only the whole file with the described size and
// SHA-256 is moved into the packages folder.
ZOURELAY_Status downloadPackage(Transfer &t, Source &source, int packagesFd, const std::string &packages,
                                const Component &c, bool *complete);

// One step of a patched download: the patch and the package it yields (as
// the source describes it: its size caps the output, its SHA-256 must match).
struct PatchStep {
  const Patch *patch;
  const Component *result;
};

// Makes component c (the result of the last step) from the package file
// oldPath the repository holds, by fetching each patch of the chain through
// the same checks as a package (size and digest) and applying it; every
// result must have its step's size and SHA-256 before the next step uses it,
// and only the last one is published under c's name. A failure leaves
// nothing behind; the caller then fetches the whole package.
// ZOURELAY_E_CANCELLED only when the caller's answer to an event stopped it.
ZOURELAY_Status patchPackage(Transfer &t, Source &source, int packagesFd, const std::string &packages,
                             const std::string &oldPath, const std::vector<PatchStep> &chain, const Component &c,
                             bool *complete);

}  // namespace zourelay
