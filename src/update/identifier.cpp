/*
 * Turns identifier text into entity items, and version numbers back into text. parseIdentifier
 * moves one cursor forward through class, type, version and fields; the digit readers stop at the
 * first other character, which the next step then judges. The minor version is kept in
 * ten-thousandths, so the formatters have to restore its leading zeros. ConvertVersionFormatText
 * either groups the digits of a pattern number or hands over to FormatVersionText, which picks one
 * of two ways to pad the minor part. Nothing is shared between calls.
 */
#include "identifier.h"

#include <cstdio>
#include <cstring>

namespace update {
namespace {

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// Decimal digits into a 32-bit value that wraps, as the text form has no
// overflow check.
uint32_t digits32(const char **cursor, const char *end) {
  uint32_t v = 0;
  for (; *cursor < end && isDigit(**cursor); ++*cursor) v = v * 10u + uint32_t(**cursor - '0');
  return v;
}

uint64_t digits64(const char **cursor, const char *end) {
  uint64_t v = 0;
  for (; *cursor < end && isDigit(**cursor); ++*cursor) v = v * 10u + uint64_t(**cursor - '0');
  return v;
}

// Removes up to drop trailing "0" characters.
void dropZeros(char *text, int drop) {
  size_t len = strlen(text);
  // The limit lets a caller choose how many digits stay: "5000" with a drop of 3 gives "5", with 1
  // it gives "500".
  for (int removed = 0; removed < drop && len > 0 && text[len - 1] == '0'; ++removed) text[--len] = 0;
}

}  // namespace

int32_t parse_int(const char **cursor, const char *end) {
  bool negative = false;
  if (*cursor < end && **cursor == '-') {
    negative = true;
    ++*cursor;
  }
  uint32_t v = digits32(cursor, end);
  // Negating in unsigned arithmetic avoids signed overflow: "-2147483648" reads as 2147483648 and
  // comes out as the lowest int32_t. A lone "-" gives 0.
  return int32_t(negative ? 0u - v : v);
}

const char *parseIdentifier(const char *text, size_t length, ZOURELAY_EntityItem *item) {
  memset(item, 0, sizeof *item);
  // -1 marks a field the text does not name, since 0 is a value it can give.
  item->language = item->platform = item->region = item->oem = -1;
  const char *p = text, *end = text + length;
  if (p == end || *p != 'c') return "invalid product class";
  ++p;
  item->klass = int32_t(digits32(&p, end));
  if (p == end || *p != 't') return "invalid product type";
  ++p;
  item->type = int32_t(digits32(&p, end));
  if (p < end && *p == 'v') {
    ++p;
    item->version.major = digits64(&p, end);
    if (p < end && *p == '.') {
      ++p;
      // Ten-thousandths: the fifth digit is read but weighs nothing.
      static const uint64_t kWeights[5] = {1000, 100, 10, 1, 0};
      int count = 0;
      // Each digit adds its place value, so .5 gives 5000, .05 gives 500 and .12345 gives 1234. A
      // sixth digit is refused before kWeights would be read past its end.
      for (; p < end && isDigit(*p); ++p, ++count) {
        if (count == 5) return "minor version too large";
        item->version.minor += uint64_t(*p - '0') * kWeights[count];
      }
      if (p < end && *p == '.') {
        ++p;
        item->version.build = digits64(&p, end);
        if (p < end && *p == '.') {
          ++p;
          item->version.revision = digits64(&p, end);
        }
      }
    }
  }
  int fields = 0;
  while (p < end) {
    char letter = *p++;
    int32_t *field = letter == 'l'   ? &item->language
                     : letter == 'p' ? &item->platform
                     : letter == 'r' ? &item->region
                     : letter == 'o' ? &item->oem
                                     : nullptr;
    if (!field) return "invalid field";
    *field = parse_int(&p, end);
    // Four fields pass and the fifth is an error. Order is free, and a repeated letter counts
    // again and overwrites: l1l2 leaves language 2.
    if (++fields == 5) return "too many fields";
  }
  return nullptr;
}

// Pads on the left to four digits, undoing the parser's scaling: 500 becomes "0500" and, with a
// drop of 3, "05". Zero is answered first as a plain "0", whatever the drop.
void FormatMinorVersion(uint64_t minor, int drop, char *out) {
  uint32_t m = uint32_t(minor);
  if (m == 0) {
    strcpy(out, "0");
    return;
  }
  const char *pad = m <= 9 ? "000" : m <= 99 ? "00" : m <= 999 ? "0" : "";
  snprintf(out, kMinorTextSize, "%s%u", pad, m);
  dropZeros(out, drop);
}

// Pads on the right instead, taking the number as its leading digits: 95 becomes "9500", and "950"
// with a drop of 1. Zero becomes "0000" before the drop.
void FormatMinorVersion2(uint64_t minor, int drop, char *out) {
  uint32_t m = uint32_t(minor);
  const char *pad = m <= 9 ? "000" : m <= 99 ? "00" : m <= 999 ? "0" : "";
  snprintf(out, kMinorTextSize, "%u%s", m, pad);
  dropZeros(out, drop);
}

void FormatVersionText(uint64_t major, uint64_t minor, uint64_t build, int drop, bool alwaysBuild, int minorType,
                       char *out) {
  char minorText[kMinorTextSize];
  if (minorType == MINOR_VERSION_PADRIGHT)
    FormatMinorVersion2(minor, drop, minorText);
  else
    FormatMinorVersion(minor, drop, minorText);
  if (uint32_t(build) != 0 || alwaysBuild)
    snprintf(out, kVersionTextSize, "%u.%s.%u", uint32_t(major), minorText, uint32_t(build));
  else
    snprintf(out, kVersionTextSize, "%u.%s", uint32_t(major), minorText);
}

bool IsScanEngine(int32_t klass, int32_t type) {
  if (klass != 2) return false;
  switch (uint32_t(type)) {
    case 0x48000202:
    case 0x48000203:
    case 0x48000225:
    case 0x48000226:
    case 0x48000227:
    case 0x48000228: return true;
    default: return false;
  }
}

void ConvertVersionFormatText(int32_t klass, int32_t type, const ZOU_Version &version, char *out) {
  if (klass == 3 && version.minor == 0 && version.build == 0) {
    // A pattern number, shown in digit groups that depend on its type.
    uint32_t m = uint32_t(version.major);
    // Digit k of the number counted from the right, so that zeros inside a group are kept: for
    // 1200345, d(4) and d(3) are both 0.
    auto d = [m](int k) {
      uint32_t v = m;
      for (int i = 0; i < k; ++i) v /= 10;
      return unsigned(v % 10);
    };
    switch (uint32_t(type)) {
      case 4:
      case 0x20000020:
      case 0x20000040:
      case 0x20000400:
      case 0x40800000:
      case 0x41000000:
      case 0x48020000:
      case 0x48040024:
      case 0x48040025:
      case 0x48040066:
      case 0x48040193:
        // 1234567 is shown as "12.345.67".
        snprintf(out, kVersionTextSize, "%u.%u%u%u.%u%u", m / 100000, d(4), d(3), d(2), d(1), d(0));
        return;
      case 0x4000000:
      case 0x4000001: snprintf(out, kVersionTextSize, "%u.%u%u%u", m / 1000, d(2), d(1), d(0)); return;
      case 0x40000010: snprintf(out, kVersionTextSize, "%u.%u%u", m / 100, d(1), d(0)); return;
      case 0x48000100:
        snprintf(out, kVersionTextSize, "%u.%u%u%u%u%u", m / 100000, d(4), d(3), d(2), d(1), d(0));
        return;
      case 0x48040181:
        snprintf(out, kVersionTextSize, "%u.%u%u%u%u%u.%u%u", m / 10000000, d(6), d(5), d(4), d(3), d(2), d(1),
                 d(0));
        return;
      default: snprintf(out, kVersionTextSize, "%u", m); return;
    }
  }
  bool engine = IsScanEngine(klass, type);
  // A minor of 5000 padded on the left shows as "500" with a drop of 1 and as "5" with 3.
  int drop = engine || (klass == 22 && type == 2213) ? 1 : 3;
  FormatVersionText(version.major, version.minor, version.build, drop, false,
                    engine ? MINOR_VERSION_PADRIGHT : MINOR_VERSION_PADLEFT, out);
}

// The answers are constant texts, not to be freed. For the two types split by language, an unset
// language of -1 falls to the "_unknown" name.
const char *EntityFriendlyName(const ZOURELAY_EntityItem &item) {
  if (item.klass == 22) return item.type == 2213 ? "nqru" : nullptr;
  if (item.klass != 3) return nullptr;
  switch (uint32_t(item.type)) {
    case 4:
      return item.language == 1   ? "zelk_english"
             : item.language == 2 ? "zelk_china"
             : item.language == 4 ? "zelk_japan"
                                  : "zelk_unknown";
    case 0x800: return "mendra";
    case 0x20000001: return "qnt";
    case 0x20000020: return "snarel_white";
    case 0x20000040: return "snarel_black";
    case 0x20000400: return "zelk_spyware";
    case 0x40000010: return "pondo_da6";
    case 0x40800000: return "vorda_white_list";
    case 0x48008000:
      return item.language == 1   ? "murv_english"
             : item.language == 2 ? "murv_china"
             : item.language == 4 ? "murv_japan"
                                  : "murv_unknown";
    case 0x48040066: return "brimlo";
    default: return nullptr;
  }
}

}  // namespace update
