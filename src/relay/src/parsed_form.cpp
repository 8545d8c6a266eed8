// The parsed form of a description (description.h).
//
// Layout: the magic (which names the format's version, so that a form of an
// older layout is parsed again from its text, never misread), a flags byte
// (1: digests included), the tag and the body's length as varints with the
// tag's bytes between them, then the body compressed with zstd. The body is
// varints: the [description] fields and products, each component's item,
// size and digest-free patch fields as differences from the component
// before (consecutive components mostly differ by one), its file name as the
// length it shares with the one before and the rest; digests as 32 raw bytes.
#include "description.h"

#include <zstd.h>

#include <cstring>

namespace zourelay {
namespace {

constexpr char kParsedMagic[8] = {'z', 'r', 'p', 'a', 'r', 's', 'e', '2'};
constexpr uint8_t kWithDigests = 1;
// Far above what a description of kMaxDescriptionBytes parses into.
constexpr uint64_t kMaxBody = uint64_t(1) << 30;
constexpr size_t kMaxTag = 4096;

void putVarint(std::string &out, uint64_t v) {
  while (v >= 0x80) {
    out.push_back(char(uint8_t(v) | 0x80));
    v >>= 7;
  }
  out.push_back(char(v));
}
// A difference, small in either direction, as a small varint.
void putDelta(std::string &out, uint64_t now, uint64_t before) {
  int64_t d = int64_t(now - before);
  putVarint(out, (uint64_t(d) << 1) ^ uint64_t(d >> 63));
}
void putText(std::string &out, const std::string &s) {
  putVarint(out, s.size());
  out += s;
}
// A name as the length it shares with the previous one and the rest.
void putName(std::string &out, const std::string &s, const std::string &before) {
  size_t common = 0;
  while (common < s.size() && common < before.size() && s[common] == before[common]) ++common;
  putVarint(out, common);
  putVarint(out, s.size() - common);
  out.append(s, common, std::string::npos);
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}
// 64 lower-case hex digits as 32 bytes (zeros for anything else, which the
// parser never lets into a description).
void putDigest(std::string &out, const std::string &hex) {
  for (size_t i = 0; i < 32; ++i) {
    int hi = hex.size() == 64 ? hexValue(hex[2 * i]) : -1, lo = hex.size() == 64 ? hexValue(hex[2 * i + 1]) : -1;
    out.push_back(hi < 0 || lo < 0 ? '\0' : char(hi << 4 | lo));
  }
}

void putItem(std::string &out, const ZOURELAY_EntityItem &item, const ZOURELAY_EntityItem &before) {
  std::array<uint64_t, 10> now = itemKey(item), then = itemKey(before);
  for (size_t i = 0; i < now.size(); ++i) putDelta(out, now[i], then[i]);
}

class Reader {
 public:
  Reader(const char *p, size_t n) : p_(p), end_(p + n) {}
  bool varint(uint64_t &v) {
    v = 0;
    for (unsigned shift = 0; shift < 64 && p_ < end_; shift += 7) {
      uint8_t b = uint8_t(*p_++);
      v |= uint64_t(b & 0x7F) << shift;
      if (!(b & 0x80)) return shift < 63 || (b >> 1) == 0;
    }
    return false;
  }
  bool flag(bool &b) {
    uint64_t v = 0;
    if (!varint(v) || v > 1) return false;
    b = v != 0;
    return true;
  }
  bool delta(uint64_t &v, uint64_t before) {
    uint64_t z = 0;
    if (!varint(z)) return false;
    v = before + ((z >> 1) ^ (~(z & 1) + 1));
    return true;
  }
  bool text(std::string &s, size_t limit) {
    uint64_t n = 0;
    if (!varint(n) || n > limit || uint64_t(end_ - p_) < n) return false;
    s.assign(p_, size_t(n));
    p_ += n;
    return true;
  }
  bool name(std::string &s, const std::string &before) {
    uint64_t common = 0, rest = 0;
    if (!varint(common) || common > before.size() || !varint(rest) || rest > 200 || uint64_t(end_ - p_) < rest)
      return false;
    s.assign(before, 0, size_t(common));
    s.append(p_, size_t(rest));
    p_ += rest;
    return isPlainFileName(s);
  }
  bool digest(std::string &hex) {
    static const char digits[] = "0123456789abcdef";
    if (end_ - p_ < 32) return false;
    hex.resize(64);
    for (size_t i = 0; i < 32; ++i) {
      hex[2 * i] = digits[uint8_t(p_[i]) >> 4];
      hex[2 * i + 1] = digits[uint8_t(p_[i]) & 15];
    }
    p_ += 32;
    return true;
  }
  bool item(ZOURELAY_EntityItem &i, const ZOURELAY_EntityItem &before) {
    std::array<uint64_t, 10> then = itemKey(before), now{};
    for (size_t k = 0; k < now.size(); ++k)
      if (!delta(now[k], then[k]) || (k < 6 && now[k] > UINT32_MAX)) return false;
    int32_t *ints[6] = {&i.klass, &i.type, &i.language, &i.platform, &i.region, &i.oem};
    for (size_t k = 0; k < 6; ++k) *ints[k] = int32_t(uint32_t(now[k]));
    i.version = ZOU_Version{now[6], now[7], now[8], now[9]};
    return true;
  }
  // A count of records of at least `each` bytes that the rest can hold.
  bool count(uint64_t &n, size_t each) { return varint(n) && n <= uint64_t(end_ - p_) / each; }
  bool done() const { return p_ == end_; }
  const char *at() const { return p_; }
  size_t left() const { return size_t(end_ - p_); }

 private:
  const char *p_, *end_;
};

}  // namespace

std::string writeParsed(const Description &d, const std::string &tag, bool withDigests) {
  std::string body;
  body.reserve(64 + d.products.size() * 64);
  putVarint(body, d.hasSerial);
  putVarint(body, d.serial);
  putVarint(body, d.hasExpires);
  putVarint(body, d.expires);
  putVarint(body, d.saysEmpty);
  putVarint(body, d.products.size());
  ZOURELAY_EntityItem zero{};
  for (const Product &p : d.products) {
    putItem(body, p.item, zero);
    putVarint(body, p.components.size());
    const Component *before = nullptr;
    for (const Component &c : p.components) {
      putItem(body, c.item, before ? before->item : zero);
      putName(body, c.file, before ? before->file : std::string());
      putDelta(body, c.size, before ? before->size : 0);
      if (withDigests) putDigest(body, c.sha256);
      putVarint(body, c.patches.size());
      for (const Patch &q : c.patches) {
        for (uint64_t v : {q.from.major, q.from.minor, q.from.build, q.from.revision}) putVarint(body, v);
        putName(body, q.file, c.file);
        putVarint(body, q.size);
        if (withDigests) {
          putDigest(body, q.sha256);
          putDigest(body, q.yields);
        }
      }
      before = &c;
    }
  }
  std::string out(kParsedMagic, 8);
  out.push_back(char(withDigests ? kWithDigests : 0));
  putText(out, tag);
  putVarint(out, body.size());
  size_t head = out.size();
  out.resize(head + ZSTD_compressBound(body.size()));
  // Level 3 (zstd's default) takes a few milliseconds for a 100,000-component body.
  size_t n = ZSTD_compress(&out[head], out.size() - head, body.data(), body.size(), 3);
  if (ZSTD_isError(n)) return {};
  out.resize(head + n);
  return out;
}

bool readParsed(const std::string &bytes, const std::string &tag, Description &out) {
  out = Description();
  if (bytes.size() < 9 || memcmp(bytes.data(), kParsedMagic, 8) != 0) return false;
  uint8_t flags = uint8_t(bytes[8]);
  if (flags & ~kWithDigests) return false;
  const bool digests = flags & kWithDigests;
  Reader head(bytes.data() + 9, bytes.size() - 9);
  std::string have;
  uint64_t length = 0;
  if (!head.text(have, kMaxTag) || have != tag || !head.varint(length) || length > kMaxBody) return false;
  unsigned long long framed = ZSTD_getFrameContentSize(head.at(), head.left());
  if (framed != length) return false;
  std::string body(size_t(length), '\0');
  size_t n = ZSTD_decompress(&body[0], body.size(), head.at(), head.left());
  if (ZSTD_isError(n) || n != length) return false;

  Reader r(body.data(), body.size());
  uint64_t products = 0;
  if (!r.flag(out.hasSerial) || !r.varint(out.serial) || !r.flag(out.hasExpires) || !r.varint(out.expires) ||
      !r.flag(out.saysEmpty) || !r.count(products, 11))
    return false;
  out.digestsOmitted = !digests;
  out.products.resize(size_t(products));
  ZOURELAY_EntityItem zero{};
  for (Product &p : out.products) {
    uint64_t components = 0;
    if (!r.item(p.item, zero) || !r.count(components, 14)) return false;
    p.components.resize(size_t(components));
    const Component *before = nullptr;
    for (Component &c : p.components) {
      uint64_t patches = 0;
      if (!r.item(c.item, before ? before->item : zero) ||
          !r.name(c.file, before ? before->file : std::string()) || !r.delta(c.size, before ? before->size : 0) ||
          (digests && !r.digest(c.sha256)) || !r.count(patches, 7))
        return false;
      c.patches.resize(size_t(patches));
      for (Patch &q : c.patches)
        if (!r.varint(q.from.major) || !r.varint(q.from.minor) || !r.varint(q.from.build) ||
            !r.varint(q.from.revision) || !r.name(q.file, c.file) || !r.varint(q.size) ||
            (digests && (!r.digest(q.sha256) || !r.digest(q.yields))))
          return false;
      before = &c;
    }
  }
  return r.done();
}

}  // namespace zourelay
