// Binary patches between package versions: the package comes back byte for
// byte, and a damaged, hostile or misapplied patch ends as an error result (or,
// at worst, a digest the caller refuses), never a crash or an oversized file.
#include "patch.h"
#include "sha256.h"

#include <gtest/gtest.h>
#include <zstd.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <memory>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>
#include "nq_test_temp.h"

using namespace zourelay;

namespace {

std::string randomBytes(size_t n, uint64_t seed) {
  std::string out(n, '\0');
  uint64_t x = seed * 0x9E3779B97F4A7C15ull + 1;
  for (char &c : out) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    c = char(x & 0xFF);
  }
  return out;
}

// The next version: a few runs overwritten, one inserted, one removed.
std::string nextVersion(std::string s, uint64_t seed) {
  std::string fresh = randomBytes(8192, seed);
  for (size_t k = 0; k < 8 && s.size() > 4096; ++k) {
    size_t at = (s.size() / 8) * k + 100;
    s.replace(at, 256, fresh, k * 512, 256);
  }
  if (s.size() > 4096) {
    s.insert(s.size() / 3, fresh.substr(0, 700));
    s.erase(s.size() / 2, 300);
  }
  return s;
}

std::string sha256(const std::string &bytes) {
  Sha256 sha;
  sha.update(bytes.data(), bytes.size());
  return sha.hex();
}

std::string readFile(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

void writeFile(const std::string &path, const std::string &bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
}

bool exists(const std::string &path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0;
}

// A zstd frame made without our builder's care: no content size, a window of
// 2^windowLog, optionally the old package as prefix.
std::string rawFrame(const std::string &content, int windowLog, const std::string &prefix = "") {
  ZSTD_CCtx *c = ZSTD_createCCtx();
  ZSTD_CCtx_setParameter(c, ZSTD_c_windowLog, windowLog);
  ZSTD_CCtx_setParameter(c, ZSTD_c_compressionLevel, 1);
  if (!prefix.empty()) ZSTD_CCtx_refPrefix(c, prefix.data(), prefix.size());
  std::string out(ZSTD_compressBound(content.size()) + 64, '\0');
  ZSTD_CCtx_setParameter(c, ZSTD_c_contentSizeFlag, 0);
  // Fed in two calls, so that the encoder cannot learn the size and shrink
  // the window to it.
  ZSTD_inBuffer in{content.data(), content.size(), 0};
  ZSTD_outBuffer o{&out[0], out.size(), 0};
  ZSTD_compressStream2(c, &o, &in, ZSTD_e_continue);
  EXPECT_EQ(in.pos, in.size);
  size_t left = ZSTD_compressStream2(c, &o, &in, ZSTD_e_end);
  ZSTD_freeCCtx(c);
  EXPECT_EQ(left, 0u);
  out.resize(o.pos);
  return out;
}

class PatchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = nq_test::MakeTempDir("patch_test");
    ASSERT_FALSE(dir_.empty());
  }
  void TearDown() override { ASSERT_TRUE(nq_test::RemoveTree(dir_)); }

  std::string path(const std::string &name) const { return dir_ + "/" + name; }

  // Writes old and new, builds the patch; returns the patch's bytes.
  std::string makePatch(const std::string &oldBytes, const std::string &newBytes) {
    writeFile(path("old"), oldBytes);
    writeFile(path("new"), newBytes);
    PatchResult built = buildPatch(path("old"), path("new"), path("patch"));
    EXPECT_TRUE(built.ok()) << built.message;
    std::string patch = readFile(path("patch"));
    EXPECT_EQ(built.size, patch.size());
    EXPECT_EQ(built.sha256, sha256(patch));
    return patch;
  }

  std::string dir_;
};

TEST_F(PatchTest, RoundTripGivesTheNewFileByteForByte) {
  const std::string v1 = randomBytes(300000, 1), v2 = nextVersion(v1, 2);
  const struct {
    const char *name;
    std::string oldBytes, newBytes;
    double maxRatio;  // patch size over new size; 0: not checked
  } cases[] = {
      {"next version", v1, v2, 0.1},
      {"same file", v1, v1, 0.01},
      {"unrelated files", randomBytes(5000, 7), randomBytes(6000, 8), 0},
      {"empty old file", "", v1.substr(0, 10000), 0},
      {"empty new file", v1, "", 0},
      {"both empty", "", "", 0},
      {"text that compresses", std::string(50000, 'a'), std::string(20000, 'a') + "b" + std::string(40000, 'c'),
       0.01},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    std::string patch = makePatch(c.oldBytes, c.newBytes);
    if (c.maxRatio > 0) {
      EXPECT_LT(double(patch.size()), c.maxRatio * double(c.newBytes.size()));
    }
    PatchResult applied = applyPatch(path("old"), path("patch"), path("out"), c.newBytes.size());
    ASSERT_TRUE(applied.ok()) << applied.message;
    EXPECT_EQ(applied.size, c.newBytes.size());
    EXPECT_EQ(applied.sha256, sha256(c.newBytes));
    EXPECT_TRUE(readFile(path("out")) == c.newBytes);
    // The in-memory form reads the same patch the same way.
    PatchResult again =
        applyPatchBuffer(c.oldBytes.data(), c.oldBytes.size(), patch.data(), patch.size(), -1, c.newBytes.size());
    EXPECT_TRUE(again.ok()) << again.message;
    EXPECT_EQ(again.sha256, applied.sha256);
  }
}

TEST_F(PatchTest, DamagedPatchesFail) {
  const std::string v1 = randomBytes(200000, 3), v2 = nextVersion(v1, 4);
  const std::string patch = makePatch(v1, v2);
  ASSERT_GT(patch.size(), 100u);
  auto flip = [&](size_t at) {
    std::string p = patch;
    p[at] = char(p[at] ^ 0x40);
    return p;
  };
  const std::string skippable(
      "\x50\x2A\x4D\x18\x04\x00\x00\x00"
      "abcd",
      12);
  const struct {
    const char *name;
    std::string bytes;
  } cases[] = {
      {"empty", ""},
      {"not zstd", "PK\x03\x04 certainly not a patch"},
      {"only a skippable frame", skippable},
      {"cut short", patch.substr(0, patch.size() / 2)},
      {"last byte missing", patch.substr(0, patch.size() - 1)},
      {"data after the end", patch + "x"},
      {"a second frame after it", patch + patch},
      {"byte in the middle changed", flip(patch.size() / 2)},
      {"checksum changed", flip(patch.size() - 1)},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    writeFile(path("bad"), c.bytes);
    PatchResult r = applyPatch(path("old"), path("bad"), path("out"), v2.size());
    EXPECT_EQ(r.status, PatchStatus::applyError);
    EXPECT_FALSE(r.message.empty());
    EXPECT_TRUE(r.sha256.empty());
    EXPECT_FALSE(exists(path("out"))) << "a failed apply leaves no output";
  }
  // Any single changed byte: an error, or at worst a digest the caller refuses.
  const std::string want = sha256(v2);
  for (size_t at = 0; at < patch.size(); at += 7) {
    std::string p = flip(at);
    PatchResult r = applyPatchBuffer(v1.data(), v1.size(), p.data(), p.size(), -1, v2.size());
    EXPECT_TRUE(!r.ok() || r.sha256 != want) << "byte " << at;
  }
}

TEST_F(PatchTest, WrongOldFileFailsOrGivesAnotherDigest) {
  const std::string v1 = randomBytes(200000, 5), v2 = nextVersion(v1, 6), v3 = nextVersion(v2, 7);
  const std::string patch = makePatch(v2, v3);
  const std::string want = sha256(v3);
  const struct {
    const char *name;
    std::string old;
  } cases[] = {
      {"an older version", v1},
      {"same size, other bytes", randomBytes(v2.size(), 99)},
      {"no old file content", ""},
      {"the old file cut short", v2.substr(0, v2.size() - 1000)},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    PatchResult r = applyPatchBuffer(c.old.data(), c.old.size(), patch.data(), patch.size(), -1, v3.size());
    EXPECT_TRUE(!r.ok() || r.sha256 != want);
  }
}

TEST_F(PatchTest, OutputLimitHolds) {
  const std::string v1 = randomBytes(100000, 9), v2 = nextVersion(v1, 10);
  makePatch(v1, v2);
  // A patch from our builder states its size: refused before any output.
  PatchResult r = applyPatch(path("old"), path("patch"), path("out"), v2.size() - 1);
  EXPECT_EQ(r.status, PatchStatus::tooLarge);
  EXPECT_FALSE(exists(path("out")));

  // A hostile patch that leaves its size out and expands far: stopped at the
  // limit, with no byte past it written.
  const std::string bomb = rawFrame(std::string(4 << 20, '\0'), 18);
  ASSERT_LT(bomb.size(), 1000u);
  int fd = open(path("bomb_out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  ASSERT_GE(fd, 0);
  r = applyPatchBuffer("", 0, bomb.data(), bomb.size(), fd, 300000);
  close(fd);
  EXPECT_EQ(r.status, PatchStatus::tooLarge);
  EXPECT_LE(readFile(path("bomb_out")).size(), 300000u);
  // The same within a limit that allows it decodes.
  r = applyPatchBuffer("", 0, bomb.data(), bomb.size(), -1, 4 << 20);
  EXPECT_TRUE(r.ok()) << r.message;
  EXPECT_EQ(r.size, uint64_t(4) << 20);

  // A frame asking for a larger window than the old file and the limit need
  // is refused instead of making the decoder allocate it.
  const std::string wide = rawFrame(randomBytes(70000, 11), 27);
  r = applyPatchBuffer("", 0, wide.data(), wide.size(), -1, 70000);
  EXPECT_EQ(r.status, PatchStatus::applyError);
  EXPECT_NE(r.message.find("memory"), std::string::npos) << r.message;
}

TEST_F(PatchTest, FilesThatCannotBeReadOrWrittenAreIoErrors) {
  makePatch(randomBytes(5000, 12), randomBytes(5000, 13));
  const struct {
    const char *name;
    std::string oldPath, patchPath, outPath;
  } cases[] = {
      {"old file missing", path("missing"), path("patch"), path("out")},
      {"patch missing", path("old"), path("missing"), path("out")},
      {"output folder missing", path("old"), path("patch"), path("no/out")},
      {"old file is a folder", dir_, path("patch"), path("out")},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    PatchResult r = applyPatch(c.oldPath, c.patchPath, c.outPath, 5000);
    EXPECT_EQ(r.status, PatchStatus::ioError);
    EXPECT_FALSE(r.message.empty());
  }
  EXPECT_EQ(buildPatch(path("missing"), path("new"), path("p2")).status, PatchStatus::ioError);
  EXPECT_EQ(buildPatch(path("old"), path("missing"), path("p2")).status, PatchStatus::ioError);
  EXPECT_EQ(buildPatch(path("old"), path("new"), path("no/p2")).status, PatchStatus::ioError);
}

// A patch that asks for a window past the cap is refused at its header,
// however large the output it claims: nothing is decoded, nothing reserved.
TEST_F(PatchTest, WindowPastTheCapIsRefused) {
  const size_t chunk = 1 << 20, chunks = 160;  // 160 MiB of zeros: a 256 MiB window
  std::vector<char> zeros(chunk, 0), frame(1 << 20);
  std::unique_ptr<ZSTD_CCtx, size_t (*)(ZSTD_CCtx *)> cctx(ZSTD_createCCtx(), ZSTD_freeCCtx);
  ASSERT_FALSE(ZSTD_isError(ZSTD_CCtx_setParameter(cctx.get(), ZSTD_c_windowLog, 28)));
  ASSERT_FALSE(ZSTD_isError(ZSTD_CCtx_setParameter(cctx.get(), ZSTD_c_compressionLevel, 1)));
  ZSTD_CCtx_setPledgedSrcSize(cctx.get(), chunk * chunks);
  ZSTD_outBuffer out{frame.data(), frame.size(), 0};
  for (size_t i = 0; i < chunks; ++i) {
    ZSTD_inBuffer in{zeros.data(), chunk, 0};
    ZSTD_EndDirective mode = i + 1 == chunks ? ZSTD_e_end : ZSTD_e_continue;
    size_t left;
    do {
      left = ZSTD_compressStream2(cctx.get(), &out, &in, mode);
      ASSERT_FALSE(ZSTD_isError(left));
    } while (in.pos < in.size || (mode == ZSTD_e_end && left != 0));
  }
  const char old[] = "an old package";
  PatchResult r = applyPatchBuffer(old, sizeof old, frame.data(), out.pos, -1, uint64_t(200) << 20);
  EXPECT_FALSE(r.ok());
  EXPECT_EQ(r.size, 0u);
}

}  // namespace
