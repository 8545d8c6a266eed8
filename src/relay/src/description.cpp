/*
 * Turns the INI text of a description into products, components and patches, and writes such a
 * structure back as text. parseDescription cuts the text into trimmed lines and feeds them to a
 * DescriptionReader, which remembers the open section and appends to the last product, component
 * or patch, so the order of the sections decides what belongs to what. Required keys are collected
 * as bits and examined when the next section opens and once more after the last line. The first
 * fault ends the parse.
 */
#include "description.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string_view>

namespace zourelay {
namespace {

std::string_view trim(std::string_view s) {
  // The carriage return counts as white space here, so text with CRLF line ends reads like text
  // with plain newlines.
  size_t b = 0, e = s.size();
  while (b < e && (s[b] == ' ' || s[b] == '\t' || s[b] == '\r')) ++b;
  while (e > b && (s[e - 1] == ' ' || s[e - 1] == '\t' || s[e - 1] == '\r')) --e;
  return s.substr(b, e - b);
}

// Drops a comment that follows a value or a section name after white space
// ("value   ; note"), as INI readers do; a ';' or '#' inside a value stays.
std::string_view stripInlineComment(std::string_view s) {
  // Starts at 1 because a mark counts only after a space or tab: "a.pkg ; note" becomes "a.pkg "
  // (the caller trims the rest), while "a;b" stays whole.
  for (size_t i = 1; i < s.size(); ++i)
    if ((s[i] == ';' || s[i] == '#') && (s[i - 1] == ' ' || s[i - 1] == '\t')) return s.substr(0, i);
  return s;
}

bool parseU64(std::string_view s, uint64_t &out) {
  // 20 is the length of UINT64_MAX in digits, so a number padded with zeros beyond that is refused
  // too.
  if (s.empty() || s.size() > 20) return false;
  uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    uint64_t d = uint64_t(c - '0');
    // Tested before multiplying, so that v cannot wrap. With v = 1844674407370955161 a digit 5
    // passes and gives UINT64_MAX; a digit 6 lowers the bound to 1844674407370955160 and is
    // refused.
    if (v > (UINT64_MAX - d) / 10) return false;
    v = v * 10 + d;
  }
  out = v;
  return true;
}

bool parseI32(std::string_view s, int32_t &out) {
  bool negative = !s.empty() && s[0] == '-';
  uint64_t v = 0;
  if (!parseU64(negative ? s.substr(1) : s, v)) return false;
  // The negative range reaches one further: 2147483648 passes with a minus sign and fails without
  // one. The negation goes through int64_t because that magnitude does not fit an int32_t.
  if (v > (negative ? uint64_t(2147483648u) : uint64_t(2147483647u))) return false;
  out = negative ? int32_t(-int64_t(v)) : int32_t(v);
  return true;
}

bool parseVersion(std::string_view s, ZOU_Version &out) {
  // Parts left out stay 0, so "1.2" gives 1.2.0.0. The result is stored at the end, which leaves
  // out untouched on failure.
  uint64_t parts[4] = {0, 0, 0, 0};
  size_t start = 0;
  for (int i = 0; i < 4; ++i) {
    size_t dot = s.find('.', start);
    std::string_view part = s.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    // An empty part fails here, which refuses "1..2" and "1.".
    if (!parseU64(part, parts[i])) return false;
    if (dot == std::string_view::npos) break;
    // A dot after the fourth part means a fifth one.
    if (i == 3) return false;
    start = dot + 1;
  }
  out.major = parts[0];
  out.minor = parts[1];
  out.build = parts[2];
  out.revision = parts[3];
  return true;
}

bool isSha256(std::string_view s) {
  // Upper-case digits are refused; the reader passes digests through lower() first, so that stored
  // digests can be compared as plain strings.
  if (s.size() != 64) return false;
  for (char c : s)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

// Applies key = value to an item; answers false for a bad value, and sets
// *known to whether the key is an item key at all.
bool applyItemKey(ZOURELAY_EntityItem &item, std::string_view key, std::string_view value, bool *known) {
  *known = true;
  if (key == "klass") return parseI32(value, item.klass);
  if (key == "type") return parseI32(value, item.type);
  if (key == "language") return parseI32(value, item.language);
  if (key == "platform") return parseI32(value, item.platform);
  if (key == "region") return parseI32(value, item.region);
  if (key == "oem") return parseI32(value, item.oem);
  if (key == "version") return parseVersion(value, item.version);
  *known = false;
  // An unknown key is no fault at this point: the caller looks at *known and tries the keys of its
  // own section.
  return true;
}

std::string lower(std::string s) {
  for (char &c : s)
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
  return s;
}

void writeItem(std::string &out, const ZOURELAY_EntityItem &item) {
  char line[256];
  // The longest result has 218 characters (six numbers of 11, four of 20 and the labels), so the
  // buffer holds it whole. A field that is -1 is written as such, and parseI32 reads it back.
  snprintf(line, sizeof line,
           "klass = %d\ntype = %d\nlanguage = %d\nplatform = %d\nregion = %d\noem = %d\n"
           "version = %llu.%llu.%llu.%llu\n",
           int(item.klass), int(item.type), int(item.language), int(item.platform), int(item.region),
           int(item.oem), (unsigned long long)item.version.major, (unsigned long long)item.version.minor,
           (unsigned long long)item.version.build, (unsigned long long)item.version.revision);
  out += line;
}

}  // namespace

ZOURELAY_EntityItem blankItem() {
  ZOURELAY_EntityItem item;
  memset(&item, 0, sizeof item);
  // -1 marks a field that was not given and keeps it apart from a given 0.
  item.language = item.platform = item.region = item.oem = -1;
  return item;
}

bool isPlainFileName(const std::string &name) {
  // Refusing a leading dot covers "." and ".." as well as hidden names; together with the
  // separators refused below, the name cannot lead into another folder.
  if (name.empty() || name.size() > 200 || name[0] == '.') return false;
  for (char c : name)
    if (c == '/' || c == '\\' || c == '\0' || (unsigned char)c < 0x20 || (unsigned char)c == 0x7F) return false;
  return true;
}

bool sameIdentity(const ZOURELAY_EntityItem &a, const ZOURELAY_EntityItem &b) {
  return a.klass == b.klass && a.type == b.type && a.language == b.language && a.platform == b.platform &&
         a.region == b.region && a.oem == b.oem;
}

bool sameItem(const ZOURELAY_EntityItem &a, const ZOURELAY_EntityItem &b) {
  return sameIdentity(a, b) && compareVersions(a.version, b.version) == 0;
}

int compareVersions(const ZOU_Version &a, const ZOU_Version &b) {
  const uint64_t x[4] = {a.major, a.minor, a.build, a.revision};
  const uint64_t y[4] = {b.major, b.minor, b.build, b.revision};
  for (int i = 0; i < 4; ++i)
    if (x[i] != y[i]) return x[i] < y[i] ? -1 : 1;
  return 0;
}

std::string versionText(const ZOU_Version &v) {
  return std::to_string(v.major) + "." + std::to_string(v.minor) + "." + std::to_string(v.build) + "." +
         std::to_string(v.revision);
}

namespace {

// kOther stands for unknown sections and also for the text before the first header.
enum class Section { kOther, kProduct, kComponent, kAbout, kPatch };

// Reads a description one line at a time into out. Each step answers the
// fault it found (the text of the error, without its line number) or null.
class DescriptionReader {
 public:
  explicit DescriptionReader(Description &out) : out_(out) {}

  const char *line(std::string_view line) {
    // Expects a trimmed line. Its first character is then neither white space nor a comment mark,
    // and stripInlineComment keeps at least that one, so line[0] below exists.
    if (line.empty() || line[0] == ';' || line[0] == '#') return nullptr;
    line = trim(stripInlineComment(line));
    if (line[0] == '[') {
      if (line.back() != ']') return "section without ']'";
      // The old section is checked before openSection clears seen_. A key missing there is
      // therefore reported with the line number of the header that follows it.
      if (const char *fault = closeSection()) return fault;
      return openSection(lower(std::string(trim(line.substr(1, line.size() - 2)))));
    }
    size_t eq = line.find('=');
    // This test comes before the one for the section, so a line without '=' is a fault even where
    // keys are ignored.
    if (eq == std::string::npos) return "line without '='";
    if (section_ == Section::kOther) return nullptr;
    std::string key = lower(std::string(trim(line.substr(0, eq))));
    // The split is at the first '=', so a value may itself contain one.
    std::string_view value = trim(line.substr(eq + 1));
    switch (section_) {
      case Section::kAbout: return aboutKey(key, value);
      case Section::kPatch: return patchKey(key, value);
      // Products and components share this path; kOther has returned above.
      default: return itemKey(key, value);
    }
  }

  // The open section must have had its required keys.
  const char *closeSection() const {
    if (section_ == Section::kProduct && (seen_ & 3) != 3) return "product without klass or type";
    // 31 is 1 + 2 + 4 + 8 + 16, one bit for each required key. A repeated key sets its bit again
    // and the later value stands. Language, platform, region, oem and version may be missing.
    if (section_ == Section::kComponent && seen_ != 31)
      return "component needs klass, type, file, size and sha256";
    if (section_ == Section::kPatch && seen_ != 31) return "patch needs from, file, size, sha256 and yields";
    return nullptr;
  }

 private:
  const char *openSection(const std::string &name) {
    seen_ = 0;
    if (name == "product") {
      section_ = Section::kProduct;
      out_.products.push_back(Product{blankItem(), {}});
    } else if (name == "component") {
      // Without this test back() would be called on an empty vector. A component joins the latest
      // product, even when a [description] or unknown section stands between them.
      if (out_.products.empty()) return "component before any product";
      section_ = Section::kComponent;
      Component c;
      c.item = blankItem();
      out_.products.back().components.push_back(c);
    } else if (name == "patch") {
      if (out_.products.empty() || out_.products.back().components.empty()) return "patch before any component";
      section_ = Section::kPatch;
      out_.products.back().components.back().patches.emplace_back();
    } else if (name == "description") {
      section_ = Section::kAbout;
    } else {
      section_ = Section::kOther;
    }
    return nullptr;
  }

  const char *aboutKey(const std::string &key, std::string_view value) {
    if (key == "serial") {
      if (!parseU64(value, out_.serial)) return "bad serial";
      out_.hasSerial = true;
    } else if (key == "expires") {
      if (!parseU64(value, out_.expires)) return "bad expiry time";
      out_.hasExpires = true;
    } else if (key == "empty") {
      // Any value other than "1" clears the flag and is not a fault.
      out_.saysEmpty = value == "1";
    }
    return nullptr;
  }

  const char *patchKey(const std::string &key, std::string_view value) {
    // Looked up anew for each key rather than kept, because a section opened later can make the
    // vectors move their elements.
    Patch &p = out_.products.back().components.back().patches.back();
    if (key == "from") {
      if (!parseVersion(value, p.from)) return "bad number";
      seen_ |= 1;
    } else if (key == "file") {
      p.file = std::string(value);
      if (!isPlainFileName(p.file)) return "patch file name leaves the packages folder";
      seen_ |= 2;
    } else if (key == "size") {
      if (!parseU64(value, p.size)) return "bad size";
      seen_ |= 4;
    } else if (key == "sha256" || key == "yields") {
      // Digests written in upper case are accepted and stored in lower case.
      std::string digest = lower(std::string(value));
      if (!isSha256(digest)) return "bad sha256";
      (key == "sha256" ? p.sha256 : p.yields) = digest;
      seen_ |= key == "sha256" ? 8 : 16;
    }
    return nullptr;
  }

  // Keys of a product or a component: the item's, then a component's package.
  const char *itemKey(const std::string &key, std::string_view value) {
    ZOURELAY_EntityItem &item = section_ == Section::kProduct ? out_.products.back().item
                                                              : out_.products.back().components.back().item;
    bool known = false;
    if (!applyItemKey(item, key, value, &known)) return "bad number";
    if (known) {
      // The bits of klass and type are the ones a product needs too; the other item keys leave no
      // trace in seen_.
      if (key == "klass") seen_ |= 1;
      if (key == "type") seen_ |= 2;
      return nullptr;
    }
    // Keys such as file or size in a product section are passed over like unknown ones.
    if (section_ != Section::kComponent) return nullptr;
    Component &c = out_.products.back().components.back();
    if (key == "file") {
      c.file = std::string(value);
      if (!isPlainFileName(c.file)) return "package file name leaves the packages folder";
      seen_ |= 4;
    } else if (key == "size") {
      if (!parseU64(value, c.size)) return "bad size";
      seen_ |= 8;
    } else if (key == "sha256") {
      std::string digest = lower(std::string(value));
      if (!isSha256(digest)) return "bad sha256";
      c.sha256 = digest;
      seen_ |= 16;
    }
    // Unknown keys are left for later versions of the format.
    return nullptr;
  }

  Description &out_;
  Section section_ = Section::kOther;
  // Which required keys the open section has seen: klass, type, file, size,
  // sha256 (from, file, size, sha256, yields for a patch).
  unsigned seen_ = 0;
};

}  // namespace

bool parseDescription(const std::string &text, Description &out, std::string *error) {
  // Cleared first, so nothing of an earlier result remains. After a failure it holds whatever was
  // read before the fault.
  out = Description();
  DescriptionReader reader(out);
  size_t lineNo = 0, pos = 0;
  const char *fault = nullptr;
  // With <= the text after the last newline is a line too, even an empty one: "a=1\n" counts as
  // two lines. Setting pos to size() + 1 then ends the loop.
  while (pos <= text.size() && fault == nullptr) {
    size_t nl = text.find('\n', pos);
    std::string_view line =
        trim(std::string_view(text).substr(pos, nl == std::string::npos ? std::string::npos : nl - pos));
    pos = nl == std::string::npos ? text.size() + 1 : nl + 1;
    ++lineNo;
    fault = reader.line(line);
  }
  // No header follows the last section, so its required keys are checked here.
  if (fault == nullptr) fault = reader.closeSection();
  if (fault == nullptr) return true;
  *error = "line " + std::to_string(lineNo) + ": " + fault;
  return false;
}

std::string formatDescription(const Description &description) {
  std::string out = "; update repository description\n";
  bool empty = description.products.empty();
  if (description.hasSerial || description.hasExpires || empty) {
    out += "\n[description]\n";
    if (description.hasSerial) out += "serial = " + std::to_string(description.serial) + "\n";
    if (description.hasExpires) out += "expires = " + std::to_string(description.expires) + "\n";
    // Written because there are no products, whatever saysEmpty holds, so that the text passes
    // looksLikeDescription when it is read again.
    if (empty) out += "empty = 1\n";
  }
  for (const Product &p : description.products) {
    out += "\n[product]\n";
    writeItem(out, p.item);
    for (const Component &c : p.components) {
      out += "\n[component]\n";
      writeItem(out, c.item);
      out += "file = " + c.file + "\nsize = " + std::to_string(c.size) + "\nsha256 = " + c.sha256 + "\n";
      // The p of this loop is a patch and hides the product. Patches must follow their component
      // directly, since the reader adds them to the latest one.
      for (const Patch &p : c.patches)
        out += "\n[patch]\nfrom = " + versionText(p.from) + "\nfile = " + p.file +
               "\nsize = " + std::to_string(p.size) + "\nsha256 = " + p.sha256 + "\nyields = " + p.yields + "\n";
    }
  }
  return out;
}

}  // namespace zourelay
