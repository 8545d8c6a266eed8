// SHA-1 (FIPS 180-4) for throttle hosts on CPUs without OpenSSL.
//
// Words are assembled from bytes with shifts, never loaded through a cast:
// the same code is right on big- and little-endian CPUs and never makes a
// misaligned load, which SPARC answers with SIGBUS.
#include <openssl/sha.h>

#include <cstdint>
#include <cstring>

namespace {

static_assert(sizeof(SHA_LONG) == 4, "SHA_LONG must be 32 bits");

// n must stay between 1 and 31, since a shift by 32 is undefined for a 32-bit value; the callers
// pass 1, 5 and 30.
inline std::uint32_t rotl(std::uint32_t x, int n) { return (x << n) | (x >> (32 - n)); }

// The first byte becomes the most significant, so 01 02 03 04 gives 0x01020304. Each byte is
// widened before its shift; a plain unsigned char would promote to signed int and could overflow
// at << 24.
inline std::uint32_t loadBe32(const unsigned char *p) {
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) |
         std::uint32_t{p[3]};
}

inline void storeBe32(std::uint32_t v, unsigned char *p) {
  p[0] = static_cast<unsigned char>(v >> 24);
  p[1] = static_cast<unsigned char>(v >> 16);
  p[2] = static_cast<unsigned char>(v >> 8);
  p[3] = static_cast<unsigned char>(v);
}

unsigned char *pending(SHA_CTX *c) { return reinterpret_cast<unsigned char *>(c->data); }

void compress(SHA_CTX *c, const unsigned char *block) {
  std::uint32_t w[80];
  for (int t = 0; t < 16; ++t) w[t] = loadBe32(block + 4 * t);
  // Each word depends on words up to 16 places back, so the schedule has to be filled in ascending
  // order.
  for (int t = 16; t < 80; ++t) w[t] = rotl(w[t - 3] ^ w[t - 8] ^ w[t - 14] ^ w[t - 16], 1);
  // The third working variable is named cc because c is already the context.
  std::uint32_t a = c->h0, b = c->h1, d = c->h3, e = c->h4, cc = c->h2;
  for (int t = 0; t < 80; ++t) {
    std::uint32_t f, k;
    if (t < 20) {
      f = (b & cc) | (~b & d);
      k = 0x5A827999u;
    } else if (t < 40) {
      f = b ^ cc ^ d;
      k = 0x6ED9EBA1u;
    } else if (t < 60) {
      f = (b & cc) | (b & d) | (cc & d);
      k = 0x8F1BBCDCu;
    } else {
      f = b ^ cc ^ d;
      k = 0xCA62C1D6u;
    }
    // temp needs the old a, b, cc, d and e, so it is computed before they move down one place.
    const std::uint32_t temp = rotl(a, 5) + f + e + k + w[t];
    e = d;
    d = cc;
    cc = rotl(b, 30);
    b = a;
    a = temp;
  }
  // The result is added to the previous state, which chains the blocks: they must be compressed in
  // message order.
  c->h0 += a;
  c->h1 += b;
  c->h2 += cc;
  c->h3 += d;
  c->h4 += e;
}

}  // namespace

extern "C" int SHA1_Init(SHA_CTX *c) {
  std::memset(c, 0, sizeof *c);
  c->h0 = 0x67452301u;
  c->h1 = 0xEFCDAB89u;
  c->h2 = 0x98BADCFEu;
  c->h3 = 0x10325476u;
  c->h4 = 0xC3D2E1F0u;
  return 1;
}

extern "C" int SHA1_Update(SHA_CTX *c, const void *data, size_t len) {
  const auto *in = static_cast<const unsigned char *>(data);
  // The bit count is a 64-bit number kept in two 32-bit words.
  const std::uint64_t bits = ((std::uint64_t{c->Nh} << 32) | c->Nl) + (static_cast<std::uint64_t>(len) << 3);
  c->Nl = static_cast<SHA_LONG>(bits);
  c->Nh = static_cast<SHA_LONG>(bits >> 32);
  if (c->num != 0) {
    // Tops up the pending block first. With 60 bytes pending and 10 arriving, take is 4, that
    // block is compressed, and the other 6 bytes become the new pending data.
    const std::size_t take = len < SHA_CBLOCK - c->num ? len : SHA_CBLOCK - c->num;
    std::memcpy(pending(c) + c->num, in, take);
    c->num += static_cast<unsigned int>(take);
    in += take;
    len -= take;
    // Leaves before the tail copy below, which writes at the start of the buffer and would
    // overwrite the pending bytes.
    if (c->num < SHA_CBLOCK) return 1;
    compress(c, pending(c));
    c->num = 0;
  }
  for (; len >= SHA_CBLOCK; in += SHA_CBLOCK, len -= SHA_CBLOCK) compress(c, in);
  std::memcpy(pending(c), in, len);
  c->num = static_cast<unsigned int>(len);
  return 1;
}

extern "C" int SHA1_Final(unsigned char *md, SHA_CTX *c) {
  unsigned char *buf = pending(c);
  // Update never leaves a full block pending, so num is at most 63 here and the marker byte fits.
  buf[c->num++] = 0x80;
  // The last 8 bytes of the final block hold the bit count. With 55 bytes pending, num is now 56
  // and the count still fits; with 56 it is 57, so this block is zero-filled and compressed and
  // the count goes into another.
  if (c->num > SHA_CBLOCK - 8) {
    std::memset(buf + c->num, 0, SHA_CBLOCK - c->num);
    compress(c, buf);
    c->num = 0;
  }
  std::memset(buf + c->num, 0, SHA_CBLOCK - 8 - c->num);
  storeBe32(c->Nh, buf + SHA_CBLOCK - 8);
  storeBe32(c->Nl, buf + SHA_CBLOCK - 4);
  compress(c, buf);
  storeBe32(c->h0, md);
  storeBe32(c->h1, md + 4);
  storeBe32(c->h2, md + 8);
  storeBe32(c->h3, md + 12);
  storeBe32(c->h4, md + 16);
  // The context is all zero from here on, starting values included, so it needs SHA1_Init before
  // another message.
  std::memset(c, 0, sizeof *c);
  return 1;
}
