// The stand-in SHA-1 against the FIPS 180 examples and digests of block-edge
// lengths, fed whole, in pieces and from misaligned addresses.
#include <gtest/gtest.h>

#include <openssl/sha.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace {

std::string hex(const unsigned char *md) {
  static const char kHex[] = "0123456789abcdef";
  std::string out;
  for (int i = 0; i < SHA_DIGEST_LENGTH; ++i) {
    out += kHex[md[i] >> 4];
    out += kHex[md[i] & 0x0F];
  }
  return out;
}

// Digest of data fed in pieces of at most `piece` bytes.
std::string sha1Hex(const void *data, std::size_t len, std::size_t piece = SIZE_MAX) {
  SHA_CTX ctx;
  unsigned char md[SHA_DIGEST_LENGTH];
  EXPECT_EQ(SHA1_Init(&ctx), 1);
  const auto *p = static_cast<const unsigned char *>(data);
  for (std::size_t done = 0; done < len;) {
    const std::size_t n = std::min(piece, len - done);
    EXPECT_EQ(SHA1_Update(&ctx, p + done, n), 1);
    done += n;
  }
  EXPECT_EQ(SHA1_Final(md, &ctx), 1);
  return hex(md);
}

std::string sha1Hex(const std::string &s, std::size_t piece = SIZE_MAX) {
  return sha1Hex(s.data(), s.size(), piece);
}

TEST(Sha1StandIn, MatchesTheFips180Examples) {
  struct Case {
    std::string input;
    const char *digest;
  };
  const Case cases[] = {
      {"", "da39a3ee5e6b4b0d3255bfef95601890afd80709"},
      {"abc", "a9993e364706816aba3e25717850c26c9cd0d89d"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq", "84983e441c3bd26ebaae4aa1f95129e5e54670f1"},
      {"abcdefghbcdefghicdefghijdefghijkefghijklfghijklmghijklmnhijklmnoijklmnopjklmnopqklmnopqrlmnopqrs"
       "mnopqrstnopqrstu",
       "a49b2446a02c645bf419f995b67091253a04a259"},
      {std::string(1000000, 'a'), "34aa973cd4c4daa4f61eeb2bdbad27316534016f"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.input.substr(0, 20) + " (" + std::to_string(c.input.size()) + " bytes)");
    EXPECT_EQ(sha1Hex(c.input), c.digest);
    EXPECT_EQ(sha1Hex(c.input, 1), c.digest);
    EXPECT_EQ(sha1Hex(c.input, 63), c.digest);
  }
}

// Lengths around the 55/56-byte padding edge and the 64-byte block edge.
TEST(Sha1StandIn, PadsEveryLengthAroundTheBlockEdges) {
  struct Case {
    std::size_t len;
    const char *digest;
  };
  const Case cases[] = {
      {55, "c1c8bbdc22796e28c0e15163d20899b65621d65a"},  {56, "c2db330f6083854c99d4b5bfb6e8f29f201be699"},
      {63, "03f09f5b158a7a8cdad920bddc29b81c18a551f5"},  {64, "0098ba824b5c16427bd7a1122a5a442a25ec644d"},
      {65, "11655326c708d70319be2610e8a57d9a5b959d3b"},  {119, "ee971065aaa017e0632a8ca6c77bb3bf8b1dfc56"},
      {120, "f34c1488385346a55709ba056ddd08280dd4c6d6"}, {127, "89d95fa32ed44a7c610b7ee38517ddf57e0bb975"},
      {128, "ad5b3fdbcb526778c2839d2f151ea753995e26a0"}, {129, "d96debf1bdcbc896e6c134ea76e8141f40d78536"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.len);
    EXPECT_EQ(sha1Hex(std::string(c.len, 'a')), c.digest);
  }
}

// Every byte value, fed from each offset of an 8-aligned buffer: words are
// never loaded from the caller's memory (SPARC raises SIGBUS on that).
TEST(Sha1StandIn, ReadsInputAtAnyAlignment) {
  std::string bytes;
  for (int r = 0; r < 4; ++r)
    for (int b = 0; b < 256; ++b) bytes += static_cast<char>(b);
  alignas(8) unsigned char buf[1024 + 8];
  for (std::size_t offset = 0; offset < 8; ++offset) {
    SCOPED_TRACE(offset);
    std::copy(bytes.begin(), bytes.end(), buf + offset);
    EXPECT_EQ(sha1Hex(buf + offset, bytes.size()), "5b00669c480d5cffbdfa8bdba99561160f2d1b77");
    EXPECT_EQ(sha1Hex(buf + offset, bytes.size(), 7), "5b00669c480d5cffbdfa8bdba99561160f2d1b77");
  }
}

// The context is OpenSSL's, field for field, so either implementation can
// serve a library built against the other's header.
TEST(Sha1StandIn, KeepsOpenSslsContextLayout) {
  EXPECT_EQ(sizeof(SHA_CTX), 96u);
  EXPECT_EQ(offsetof(SHA_CTX, Nl), 20u);
  EXPECT_EQ(offsetof(SHA_CTX, data), 28u);
  EXPECT_EQ(offsetof(SHA_CTX, num), 92u);
}

}  // namespace
