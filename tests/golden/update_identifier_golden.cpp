// Prints what the update module makes of a fixed set of identifiers: the
// parsed fields, the version texts it writes back (display, product and
// extract forms) and the friendly name. The texts travel between CPUs in
// repository descriptions and scripts, so every build must write the same
// bytes; a golden test compares the output with update_identifier.txt beside
// it, made by a native run. Inputs with bytes above 0x7f catch a parser that
// depends on whether char is signed (it is not on s390x).
#include <cinttypes>
#include <cstdio>
#include <cstring>

#include "identifier.h"

namespace {

const char *const kInputs[] = {
    "c3t4",
    "c3t4v1234567l1",
    "c3t4v1.5l1p2r3o4",
    "c3t4v1.05.7",
    "c3t4v1.0005.4294967295.9",
    "c3t4v1.12345",
    "c3t4v1.123456",
    "c3t4o4r3p2l1",
    "c3t4l-",
    "c3t4l-2147483648",
    "c3t4l4294967297",
    "c3t4v18446744073709551617",
    "c3t67108864v1234",
    "c3t1073741840v1234",
    "c3t1207959808v123456",
    "c3t1208222081v123456789",
    "c3t1207992320l4",
    "c3t2048v42",
    "c2t1207960066v9.085.1234",
    "c2t1207960104v1.001",
    "c22t2213v1.23.5",
    "c1t1v1",
    "c4294967295t4294967295",
    "c3t4l1p2r3o4l5",
    "c3t4l\xe9",
    "c\xb3t4",
    "x3t4",
    "",
};

void printItem(const char *input) {
  ZOURELAY_EntityItem item;
  const char *error = update::parseIdentifier(input, strlen(input), &item);
  printf("[");
  for (const char *c = input; *c; ++c) {
    unsigned char b = static_cast<unsigned char>(*c);
    if (b < 0x20 || b > 0x7e)
      printf("\\x%02x", b);
    else
      putchar(b);
  }
  printf("]");
  if (error) {
    printf(" error: %s\n", error);
    return;
  }
  const ZOU_Version &v = item.version;
  printf(" c=%" PRId32 " t=%" PRId32 " l=%" PRId32 " p=%" PRId32 " r=%" PRId32 " o=%" PRId32, item.klass,
         item.type, item.language, item.platform, item.region, item.oem);
  printf(" v=%" PRIu64 ",%" PRIu64 ",%" PRIu64 ",%" PRIu64 "\n", v.major, v.minor, v.build, v.revision);
  char display[update::kVersionTextSize], product[update::kVersionTextSize];
  char minor[update::kMinorTextSize];
  update::ConvertVersionFormatText(item.klass, item.type, v, display);
  update::FormatVersionText(v.major, v.minor, v.build, 3, true, update::MINOR_VERSION_PADLEFT, product);
  update::FormatMinorVersion(v.minor, 0, minor);
  const char *friendly = update::EntityFriendlyName(item);
  printf("  display=%s product=%s extract-minor=%s friendly=%s\n", display, product, minor,
         friendly ? friendly : "-");
}

}  // namespace

int main() {
  for (const char *input : kInputs) printItem(input);
  return 0;
}
