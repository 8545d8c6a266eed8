// description.h: the "server.ini" of a source or a repository, read and written.
//
// The text is an INI file of [product] sections, each followed by the
// [component] sections that belong to it, and an optional [description]
// section (below). Other sections (and their keys) are ignored, so a repository turned plain again reads as an empty one. The file
// is outside input: every value is checked, and a package file name must be a
// plain name inside the "packages" folder.
#pragma once

#include <zourelay/zourelay.h>

#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace zourelay {

// A binary patch that turns an earlier version's package into this
// component's package (patch.h), described after the component it yields:
//   [patch]
//   from = 1000001.0.0.0     ; the version it applies to
//   file = <name>.patch      ; a plain name inside packages/
//   size = 201234            ; bytes of the patch file
//   sha256 = ...             ; of the patch file
//   yields = ...             ; SHA-256 of the package it makes
// Readers that know no [patch] section skip it.
// An item's identity and version as ten numbers (the signed fields as their
// 32-bit patterns): a key for indexes, and what the kept parsed form encodes.
inline std::array<uint64_t, 10> itemKey(const ZOURELAY_EntityItem &i) {
  return {uint64_t(uint32_t(i.klass)),
          uint64_t(uint32_t(i.type)),
          uint64_t(uint32_t(i.language)),
          uint64_t(uint32_t(i.platform)),
          uint64_t(uint32_t(i.region)),
          uint64_t(uint32_t(i.oem)),
          i.version.major,
          i.version.minor,
          i.version.build,
          i.version.revision};
}

struct Patch {
  ZOU_Version from{};
  std::string file;
  uint64_t size = 0;
  std::string sha256;
  std::string yields;
};

struct Component {
  ZOURELAY_EntityItem item{};
  std::string file;    // name inside packages/
  uint64_t size = 0;   // bytes of the package file
  std::string sha256;  // 64 lower-case hex digits
  std::vector<Patch> patches;
};

struct Product {
  ZOURELAY_EntityItem item{};
  std::vector<Component> components;
};

// A signed description also says which edition it is and until when it holds,
// in a section of its own:
//   [description]
//   serial = 42            ; decimal, grows with every edition
//   expires = 1767225600   ; seconds since 1970 UTC
// A source that offers nothing says so there ("empty = 1"): a text with no
// [product] section and no such line is not taken for an empty description
// (a captive portal's page, a compressed body, a misconfigured server).
struct Description {
  std::vector<Product> products;
  bool saysEmpty = false;
  bool hasSerial = false;
  uint64_t serial = 0;
  bool hasExpires = false;
  uint64_t expires = 0;
  // Read from a parsed form kept without digests: every sha256 and yields
  // is empty, and the text must be parsed before any is used.
  bool digestsOmitted = false;
};

// Fills an item with klass and type 0, no fields given and version 0.
ZOURELAY_EntityItem blankItem();

// Parses the text. On failure returns false and says why in *error.
bool parseDescription(const std::string &text, Description &out, std::string *error);

// Writes the text that parseDescription reads back unchanged.
std::string formatDescription(const Description &description);

// A description as a source must send it: at least one product, or "empty = 1".
inline bool looksLikeDescription(const Description &d) { return !d.products.empty() || d.saysEmpty; }

// The parsed form of a description, kept beside a copy of its text so that
// reading it again needs no parse (parsed_form.cpp): a tag (what the text
// was: its validators or stat data) and the description, compressed. Without
// digests it is a fraction of the text's size, which is what a poll that
// finds nothing to do reads; the digests are then taken from the text when
// they are needed. readParsed answers false for anything but a form of this
// format written with that tag (the caller then parses the text).
std::string writeParsed(const Description &description, const std::string &tag, bool withDigests = true);
bool readParsed(const std::string &bytes, const std::string &tag, Description &out);

// A package file name that stays inside the packages folder, free of control
// characters (DEL included).
bool isPlainFileName(const std::string &name);

// Items equal in every field, the revision included.
bool sameItem(const ZOURELAY_EntityItem &a, const ZOURELAY_EntityItem &b);
// Versions in order: negative, zero or positive as a is before, equal to or after b.
int compareVersions(const ZOU_Version &a, const ZOU_Version &b);
std::string versionText(const ZOU_Version &v);

// Items equal in every field except the version.
bool sameIdentity(const ZOURELAY_EntityItem &a, const ZOURELAY_EntityItem &b);

// What sameIdentity compares, as a key for ordered indexes: klass, type,
// language, platform, region, oem.
using IdentityKey = std::array<int32_t, 6>;
inline IdentityKey identityKey(const ZOURELAY_EntityItem &i) {
  return {i.klass, i.type, i.language, i.platform, i.region, i.oem};
}

}  // namespace zourelay
