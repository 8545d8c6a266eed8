// Fuzzes patch application against a fixed small old package and output
// limit. The first byte picks what the rest is:
//   0  the content of a new package: made into a patch the way the relay
//      makes them, which must apply back to exactly that content;
//   1  the same, with the patch then damaged at places the input chooses;
//   else  the patch itself, arbitrary bytes.
// Every input must end as a result (never a crash, a hang or a large
// allocation), and what succeeds stays within the limit and carries its digest.
#include "patch.h"
#include "sha256.h"

#include <zstd.h>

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

// A patch from the old package to content, with the builder's parameters.
std::string makePatch(const std::string &content) {
  const std::string &old = oldPackage();
  ZSTD_CCtx *c = ZSTD_createCCtx();
  ZSTD_CCtx_setParameter(c, ZSTD_c_compressionLevel, 3);
  ZSTD_CCtx_setParameter(c, ZSTD_c_windowLog, 17);
  ZSTD_CCtx_setParameter(c, ZSTD_c_enableLongDistanceMatching, 1);
  ZSTD_CCtx_setParameter(c, ZSTD_c_checksumFlag, 1);
  ZSTD_CCtx_refPrefix(c, old.data(), old.size());
  std::string out(ZSTD_compressBound(content.size()), '\0');
  size_t n = ZSTD_compress2(c, &out[0], out.size(), content.data(), content.size());
  ZSTD_freeCCtx(c);
  if (ZSTD_isError(n)) abort();
  out.resize(n);
  return out;
}

PatchResult apply(const std::string &patch) {
  const std::string &old = oldPackage();
  PatchResult r = applyPatchBuffer(old.data(), old.size(), patch.data(), patch.size(), -1, kLimit);
  if (r.ok()) {
    if (r.size > kLimit || r.sha256.size() != 64 || !r.message.empty()) abort();
  } else {
    if (r.message.empty() || !r.sha256.empty()) abort();
    if (r.status != PatchStatus::applyError && r.status != PatchStatus::tooLarge) abort();
  }
  return r;
}

std::string sha256(const std::string &bytes) {
  Sha256 sha;
  sha.update(bytes.data(), bytes.size());
  return sha.hex();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size == 0) return 0;
  std::string rest(reinterpret_cast<const char *>(data) + 1, size - 1);
  if (data[0] == 0 && rest.size() <= kLimit) {
    PatchResult r = apply(makePatch(rest));
    if (!r.ok() || r.size != rest.size() || r.sha256 != sha256(rest)) abort();
  } else if (data[0] == 1 && rest.size() >= 4 && rest.size() <= kLimit) {
    // The first four bytes say where to damage the patch and how.
    std::string patch = makePatch(rest.substr(4));
    size_t at = (size_t(uint8_t(rest[0])) << 8 | uint8_t(rest[1])) % patch.size();
    patch[at] = char(patch[at] ^ (rest[2] ? rest[2] : 1));
    if (rest[3] & 1) patch.resize(at);
    apply(patch);
  } else {
    apply(rest);
  }
  return 0;
}
