// Fuzzes patch application with arbitrary bytes as the patch, against a fixed
// small old package and output limit: every input ends as a result (never a
// crash, a hang or a large allocation), and what succeeds stays within the
// limit and carries its digest.
#include "patch.h"

#include <cstdint>
#include <cstdlib>
#include <string>

using namespace zourelay;

namespace {

// Some text that repeats and some that does not, so that matches into the old
// package are worth finding.
const std::string &oldPackage() {
  static const std::string old = [] {
    std::string s;
    uint32_t x = 12345;
    for (int i = 0; i < 4096; ++i) {
      x = x * 1103515245u + 12345u;
      s.push_back(i % 512 < 256 ? char('a' + i % 26) : char(x >> 24));
    }
    return s;
  }();
  return old;
}

constexpr uint64_t kLimit = 64 * 1024;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  const std::string &old = oldPackage();
  PatchResult r = applyPatchBuffer(old.data(), old.size(), data, size, -1, kLimit);
  if (r.ok()) {
    if (r.size > kLimit || r.sha256.size() != 64 || !r.message.empty()) abort();
  } else {
    if (r.message.empty() || !r.sha256.empty()) abort();
    if (r.status != PatchStatus::applyError && r.status != PatchStatus::tooLarge) abort();
  }
  return 0;
}
