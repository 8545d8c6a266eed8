// Fuzzes the reader of "server.ini" (a source's or a repository's
// description) with arbitrary bytes, and checks that what it accepts is
// written back to a text that reads to the same description.
#include "description.h"

#include <cstdlib>
#include <string>

using namespace zourelay;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  std::string text(reinterpret_cast<const char *>(data), size);
  Description d;
  std::string error;
  if (!parseDescription(text, d, &error)) {
    if (error.empty()) abort();
    return 0;
  }
  for (const Product &p : d.products)
    for (const Component &c : p.components)
      if (!isPlainFileName(c.file) || c.sha256.size() != 64) abort();
  std::string written = formatDescription(d);
  Description again;
  if (!parseDescription(written, again, &error)) abort();
  if (formatDescription(again) != written) abort();
  return 0;
}
