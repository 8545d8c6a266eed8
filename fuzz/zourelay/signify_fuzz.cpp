// The signify parsers on arbitrary text: the first byte chooses the parser,
// the rest is the input. A key list that parses is also used to verify the
// input as a signature, which walks the key selection.
#include "signify.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size == 0) return 0;
  std::string_view text(reinterpret_cast<const char *>(data) + 1, size - 1);
  std::string error;
  using namespace zourelay::signify;
  if (data[0] & 1) {
    std::vector<PublicKey> keys;
    if (parsePublicKeys(text, keys, &error)) {
      if (keys.empty()) __builtin_trap();
      (void)verify(keys, text, text);
    }
  } else {
    Signature sig;
    bool ok = parseSignature(text, sig, &error);
    Verdict v = verify({}, text, text);
    if (ok != (v == Verdict::UnknownKey)) __builtin_trap();
  }
  return 0;
}
