// identifier.h: the text forms of products and components, without Lua.
//
// An identifier such as c3t4v1.5l1p2r3o4 names an item: klass, type, an
// optional version and up to four fields (language, platform, region, oem).
// These routines are pure so that the parser can be fuzzed on its own.
#pragma once

#include <zourelay/zourelay.h>

#include <cstddef>
#include <cstdint>

namespace update {

// Parses text[0, length) into item, clearing it first. Answers null or one of
// the constant error texts ("invalid product class", ...). The item may be
// partly filled after an error.
const char *parseIdentifier(const char *text, size_t length, ZOURELAY_EntityItem *item);

// The field-number rule: an optional "-" and decimal digits, as signed 32-bit;
// no digits give 0. Moves *cursor past what it read, never beyond end.
int32_t parse_int(const char **cursor, const char *end);

enum MINOR_VERSION_TYPE { MINOR_VERSION_PADLEFT = 0, MINOR_VERSION_PADRIGHT = 1 };

// Texts are written into out, NUL-terminated: minor texts need at least
// kMinorTextSize bytes, the others kVersionTextSize.
constexpr size_t kMinorTextSize = 24;
constexpr size_t kVersionTextSize = 80;
void FormatMinorVersion(uint64_t minor, int drop, char *out);
void FormatMinorVersion2(uint64_t minor, int drop, char *out);
void FormatVersionText(uint64_t major, uint64_t minor, uint64_t build, int drop, bool alwaysBuild, int minorType,
                       char *out);
bool IsScanEngine(int32_t klass, int32_t type);
void ConvertVersionFormatText(int32_t klass, int32_t type, const ZOU_Version &version, char *out);

// The friendly name of a well-known component, or null.
const char *EntityFriendlyName(const ZOURELAY_EntityItem &item);

}  // namespace update
