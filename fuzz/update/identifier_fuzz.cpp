// Fuzzes the identifier parser with arbitrary bytes, and checks that what it
// accepts writes back (extract form) to a text that parses to the same item.
#include "identifier.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  ZOURELAY_EntityItem item;
  const char *error = update::parseIdentifier(reinterpret_cast<const char *>(data), size, &item);
  if (error) return 0;
  char minor[update::kMinorTextSize];
  update::FormatMinorVersion(item.version.minor, 0, minor);
  char text[256];
  snprintf(text, sizeof text, "c%dt%dv%u.%s.%ul%dp%dr%do%d", int(item.klass), int(item.type),
           unsigned(uint32_t(item.version.major)), minor, unsigned(uint32_t(item.version.build)),
           int(item.language), int(item.platform), int(item.region), int(item.oem));
  char version[update::kVersionTextSize];
  update::ConvertVersionFormatText(item.klass, item.type, item.version, version);
  update::EntityFriendlyName(item);
  ZOURELAY_EntityItem again;
  // Negative klass and type (from wrapped digits) have no text form to read back.
  if (item.klass >= 0 && item.type >= 0 && item.version.minor < 10000 && item.version.major <= 0xFFFFFFFFu &&
      item.version.build <= 0xFFFFFFFFu) {
    if (update::parseIdentifier(text, strlen(text), &again) != nullptr) abort();
    if (again.klass != item.klass || again.type != item.type || again.language != item.language ||
        again.platform != item.platform || again.region != item.region || again.oem != item.oem ||
        again.version.major != item.version.major || again.version.minor != item.version.minor ||
        again.version.build != item.version.build)
      abort();
  }
  return 0;
}
