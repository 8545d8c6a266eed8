// Relay tiers on loopback: a version series served by nginx; repository A
// filled from it (keeping earlier versions, building patches); nginx serving
// A as a source; repository B filled from A, by patch where it can. The
// servers come from the ctest fixture, whose state file NQ_LOOPBACK_ENV names.
#include "description.h"
#include "samples.h"
#include "nq_test_loopback.h"
#include "nq_test_temp.h"
#include "relay_test_support.h"

#include <zourelay/zourelay.h>

#include <gtest/gtest.h>

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

using namespace zourelay;
using namespace testing_support;

namespace {

// The HTTP status code curl gets for url.
std::string httpCode(const std::string &url) {
  return nq_test::RunProgram("/usr/bin/curl",
                             {"-s", "-o", "/dev/null", "-w", "%{http_code}", "--max-time", "10", url})
      .out;
}

Description described(const std::string &repository) {
  Description d;
  std::string error;
  EXPECT_TRUE(parseDescription(readText(repository + "/server.ini"), d, &error)) << error;
  return d;
}

// The series component's records in a description, oldest first.
std::vector<Component> records(const Description &d) {
  std::vector<Component> out;
  for (const Product &p : d.products)
    for (const Component &c : p.components)
      if (sameIdentity(c.item, samples::seriesItem(1))) out.push_back(c);
  return out;
}

// The files in packages/ are exactly those the records name: nothing removed
// by half, nothing left without a record.
void expectFilesMatchRecords(const std::string &repository) {
  std::set<std::string> named;
  for (const Product &p : described(repository).products)
    for (const Component &c : p.components) {
      named.insert(c.file);
      for (const Patch &q : c.patches) named.insert(q.file);
    }
  EXPECT_EQ(folderNames(repository + "/packages"), named);
}

nq_test::LoopbackSettings g_env;
std::string g_seriesName;  // the series' folder under the site root: v1, v2, v3
std::string g_seriesRoot;
constexpr size_t kVersions = 3;

int onEnd(ZOURELAY_EventType, const ZOURELAY_EventMessage *m, void *user) {
  *static_cast<uint64_t *>(user) = m->finished;
  return 1;
}

// A repository with its context and the bytes its last download moved.
struct Repository {
  std::string path;
  ZOURELAY_Context *ctx = nullptr;
  uint64_t moved = 0;
  ~Repository() { ZOURELAY_DestroyContext(ctx); }
  void open(const std::string &folder, std::map<int32_t, int64_t> options = {}) {
    path = folder;
    ASSERT_EQ(mkdir(path.c_str(), 0755), 0);
    ASSERT_GT(ZOURELAY_CreateContext(&ctx, wide(path).c_str()), 0);
    for (const auto &o : options) ASSERT_GT(ZOURELAY_SetOption(ctx, o.first, o.second), 0);
    ASSERT_GT(ZOURELAY_SubscribeEvent(ctx, ZOURELAY_EVENT_DOWNLOADEND, onEnd, &moved), 0);
  }
  ZOURELAY_Status fill(const std::string &url) {
    moved = 0;
    return duplicateFrom(ctx, product(1, 1), {url});
  }
};

std::string seriesPackage(size_t version) {
  std::string folder = g_seriesRoot + "/v" + std::to_string(version);
  return readText(folder + "/packages/" + records(described(folder)).back().file);
}

class TierTest : public ::testing::Test {
 public:
  static void SetUpTestSuite() {
    const char *file = getenv("NQ_LOOPBACK_ENV");
    ASSERT_NE(file, nullptr) << "run under ctest: the loopback servers' fixture is missing";
    g_env = nq_test::ReadLoopbackSettings(file);
    ASSERT_FALSE(g_env["SITE_ROOT"].empty());
    // One series for every test: each version changes 2% of a 10 MiB payload.
    g_seriesName = "tier-series." + std::to_string(getpid());
    g_seriesRoot = g_env["SITE_ROOT"] + "/" + g_seriesName;
    samples::SeriesOptions options;
    options.versions = kVersions;
    std::string error;
    ASSERT_TRUE(samples::writeVersionSeries(g_seriesRoot, options, &error)) << error;
  }
  static void TearDownTestSuite() { EXPECT_TRUE(nq_test::RemoveTree(g_seriesRoot)); }

  void SetUp() override {
    ASSERT_GT(ZOURELAY_Startup(0), 0);
    std::string pattern = g_env["SITE_ROOT"] + "/tier.XXXXXX";
    ASSERT_NE(mkdtemp(&pattern[0]), nullptr);
    root_ = pattern;
    name_ = root_.substr(root_.rfind('/') + 1);
  }
  void TearDown() override { EXPECT_TRUE(nq_test::RemoveTree(root_)); }
  // A new folder for the next case of a table.
  void fresh() {
    TearDown();
    SetUp();
  }

  std::string http(const std::string &path) { return "http://127.0.0.1:" + g_env["HTTP_PORT"] + "/" + path + "/"; }
  std::string series(size_t version) { return http(g_seriesName + "/v" + std::to_string(version)); }
  // A, as nginx serves it.
  std::string servedA(const std::string &scheme = "http") {
    if (scheme == "https") return "https://localhost:" + g_env["HTTPS_PORT"] + "/" + name_ + "/A/";
    if (scheme == "file") return "file://" + root_ + "/A";
    return http(name_ + "/A");
  }
  // A filled from the series up to version last, keeping and patching.
  void fillA(Repository &a, size_t last, int64_t keep = 3, int64_t diff = 1) {
    a.open(root_ + "/A", {{ZOURELAY_OPTION_KEEPCOUNT, keep},
                          {ZOURELAY_OPTION_BUILDPATCH, 1},
                          {ZOURELAY_OPTION_DIFFCOUNT, diff}});
    for (size_t v = 1; v <= last; ++v) ASSERT_GT(a.fill(series(v)), 0) << "version " << v;
  }
  // Rewrites the record of A's newest version's first patch.
  template <typename F>
  void editPatch(const std::string &a, F &&edit) {
    Description d = described(a);
    for (Product &p : d.products)
      for (Component &c : p.components)
        if (sameItem(c.item, samples::seriesItem(2))) edit(c.patches.at(0));
    writeText(a + "/server.ini", formatDescription(d));
  }

  std::string root_, name_;
};

// B holding v1 gets v2 by patch over each kind of source URL: the bytes moved
// are the patch's, the package is v2's to the byte, and a list of A shows
// what it holds.
TEST_F(TierTest, SecondTierGetsTheNextVersionByPatch) {
  for (const char *scheme : {"http", "https", "file"}) {
    SCOPED_TRACE(scheme);
    fresh();
    Repository a, b;
    fillA(a, 1);
    b.open(root_ + "/B");
    writeText(b.path + "/trusted-ca.pem", readText(g_env["CA_FILE"]));
    ASSERT_GT(b.fill(servedA(scheme)), 0);
    uint64_t full = records(described(b.path)).back().size;
    EXPECT_EQ(b.moved, full);
    ASSERT_GT(a.fill(series(2)), 0);

    // A describes itself for serving: an edition, the kept version, the patch.
    Description served = described(a.path);
    EXPECT_TRUE(served.hasSerial && served.hasExpires);
    EXPECT_GT(served.expires, uint64_t(time(nullptr)) + 24 * 3600);
    std::vector<Component> held = records(served);
    ASSERT_EQ(held.size(), 2u);
    ASSERT_EQ(held[1].patches.size(), 1u);
    EXPECT_TRUE(sameItem(held[1].item, samples::seriesItem(2)));
    EXPECT_EQ(held[1].patches[0].yields, held[1].sha256);
    expectFilesMatchRecords(a.path);

    // Listed, A offers its newest version (a kept one only when named).
    std::wstring u = wide(servedA(scheme));
    ZOURELAY_Source source{&u[0], 0, 0, nullptr};
    ZOURELAY_Information *info = nullptr;
    ASSERT_EQ(ZOURELAY_GetInformation(b.ctx, nullptr, 0, &source, 1, &info), ZOURELAY_OK);
    ASSERT_EQ(info->count, 1u);
    ASSERT_EQ(info->products[0].count, 1u);
    EXPECT_TRUE(sameItem(info->products[0].components[0], samples::seriesItem(2)));
    ZOURELAY_DestroyData(info);

    ASSERT_GT(b.fill(servedA(scheme)), 0);
    std::vector<Component> got = records(described(b.path));
    ASSERT_EQ(got.size(), 1u);  // B keeps no earlier version
    EXPECT_TRUE(sameItem(got[0].item, samples::seriesItem(2)));
    EXPECT_EQ(b.moved, held[1].patches[0].size);
    EXPECT_LE(b.moved * 10, full);
    EXPECT_TRUE(got[0].patches.empty());  // A's patches are A's
    EXPECT_TRUE(readText(b.path + "/packages/" + got[0].file) == seriesPackage(2));
    expectFilesMatchRecords(b.path);
    ZOURELAY_EntityItem wanted = samples::seriesItem(2);
    std::string out = root_ + "/extracted";
    ASSERT_EQ(ZOURELAY_ExportComponent(b.ctx, &wanted, wide(out).c_str()), ZOURELAY_OK);
    EXPECT_NE(readText(out + "/README.txt").find("v1000002"), std::string::npos);
  }
}

// v1 to v3 takes two patches: done by patch when maxmerge allows two in a
// row, by the whole package when it allows one.
TEST_F(TierTest, ChainWithinAndBeyondMaxmerge) {
  Repository a;
  fillA(a, 3);
  struct Case {
    int64_t maxmerge;
    bool patched;
  };
  for (const Case &k : {Case{2, true}, Case{1, false}, Case{0, false}}) {
    SCOPED_TRACE(k.maxmerge);
    Repository b;
    b.open(root_ + "/B" + std::to_string(k.maxmerge), {{ZOURELAY_OPTION_MAXMERGE, k.maxmerge}});
    ASSERT_GT(b.fill(series(1)), 0);
    ASSERT_GT(b.fill(servedA()), 0);
    std::vector<Component> got = records(described(b.path));
    ASSERT_EQ(got.size(), 1u);
    EXPECT_TRUE(sameItem(got[0].item, samples::seriesItem(3)));
    EXPECT_TRUE(readText(b.path + "/packages/" + got[0].file) == seriesPackage(3));
    if (k.patched)
      EXPECT_LE(b.moved * 10, got[0].size);
    else
      EXPECT_EQ(b.moved, got[0].size);
    expectFilesMatchRecords(b.path);
  }
}

// Whatever is wrong with a patch, B ends with the right v2, fetched whole.
TEST_F(TierTest, BrokenPatchesFallBackToTheWholePackage) {
  struct Case {
    const char *what;
    void (*spoil)(TierTest &, const std::string &a);
  };
  const Case cases[] = {
      {"damaged patch",
       [](TierTest &, const std::string &a) {
         for (const Component &c : records(described(a)))
           for (const Patch &p : c.patches) {
             std::string bytes = readText(a + "/packages/" + p.file);
             bytes[bytes.size() / 2] = char(bytes[bytes.size() / 2] ^ 0x55);
             writeText(a + "/packages/" + p.file, bytes);
           }
       }},
      {"missing patch",
       [](TierTest &, const std::string &a) {
         for (const Component &c : records(described(a)))
           for (const Patch &p : c.patches) ASSERT_EQ(unlink((a + "/packages/" + p.file).c_str()), 0);
       }},
      {"wrong result digest",
       [](TierTest &t, const std::string &a) {
         t.editPatch(a, [](Patch &p) { p.yields = std::string(64, 'e'); });
       }},
      {"not a patch, described as one",
       [](TierTest &t, const std::string &a) {
         std::string junk(4096, 'j');
         t.editPatch(a, [&](Patch &p) {
           writeText(a + "/packages/" + p.file, junk);
           p.size = junk.size();
           p.sha256 = samples::sha256OfFile(a + "/packages/" + p.file);
         });
       }},
  };
  for (const Case &k : cases) {
    SCOPED_TRACE(k.what);
    fresh();
    Repository a, b;
    fillA(a, 1);
    b.open(root_ + "/B");
    ASSERT_GT(b.fill(servedA()), 0);
    ASSERT_GT(a.fill(series(2)), 0);
    k.spoil(*this, a.path);
    ASSERT_GT(b.fill(servedA()), 0);
    std::vector<Component> got = records(described(b.path));
    ASSERT_EQ(got.size(), 1u);
    EXPECT_TRUE(sameItem(got[0].item, samples::seriesItem(2)));
    EXPECT_TRUE(readText(b.path + "/packages/" + got[0].file) == seriesPackage(2));
    EXPECT_GE(b.moved, got[0].size);  // the whole package, after what the patch cost
    expectFilesMatchRecords(b.path);
  }
}

// keepcount: how many earlier versions stay, with their records and patches;
// the versions dropped leave no file behind.
TEST_F(TierTest, KeepcountKeepsThatManyEarlierVersions) {
  for (int64_t keep : {0, 1, 3}) {
    SCOPED_TRACE(keep);
    fresh();
    Repository a;
    fillA(a, kVersions, keep, 2);
    std::vector<Component> held = records(described(a.path));
    size_t expected = std::min<size_t>(size_t(keep), kVersions - 1) + 1;
    ASSERT_EQ(held.size(), expected);
    for (size_t i = 0; i < held.size(); ++i)
      EXPECT_TRUE(sameItem(held[i].item, samples::seriesItem(kVersions - expected + 1 + i)));
    // The newest is patched from each earlier version kept (up to diffcount 2).
    EXPECT_EQ(held.back().patches.size(), std::min<size_t>(size_t(keep), 2));
    expectFilesMatchRecords(a.path);

    // A second tier asking for a kept version by its number gets it.
    if (keep > 0) {
      Repository b;
      b.open(root_ + "/B");
      std::wstring u = wide(servedA());
      ZOURELAY_Source source{&u[0], 0, 0, nullptr};
      ZOURELAY_Product p;
      memset(&p, 0, sizeof p);
      p.item = blankItem();
      p.item.klass = 1;
      p.item.type = 1;
      ZOURELAY_EntityItem wanted = held.front().item;
      p.components = &wanted;
      p.count = 1;
      ZOURELAY_Information *info = nullptr;
      ASSERT_GT(ZOURELAY_Duplicate(b.ctx, &p, 1, &source, 1, &info), 0);
      ZOURELAY_DestroyData(info);
      std::vector<Component> got = records(described(b.path));
      ASSERT_EQ(got.size(), 1u);
      EXPECT_TRUE(sameItem(got[0].item, held.front().item));
    }
  }
}

int refuse(ZOURELAY_EventType, const ZOURELAY_EventMessage *m, void *user) {
  static_cast<std::vector<std::wstring> *>(user)->push_back(m->information);
  return 0;
}

// A version the caller's removebegin handler keeps stays recorded, with its
// patches: the package is not left behind without a record.
TEST_F(TierTest, VersionKeptByTheHandlerKeepsItsRecord) {
  Repository a;
  fillA(a, 2, 1);
  std::vector<std::wstring> asked;
  ASSERT_GT(ZOURELAY_SubscribeEvent(a.ctx, ZOURELAY_EVENT_REMOVEBEGIN, refuse, &asked), 0);
  std::vector<Component> before = records(described(a.path));
  ASSERT_GT(a.fill(series(3)), 0);
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_TRUE(asked[0] == wide(before[0].file));
  std::vector<Component> held = records(described(a.path));
  ASSERT_EQ(held.size(), 3u);
  EXPECT_TRUE(sameItem(held[0].item, samples::seriesItem(1)));
  expectFilesMatchRecords(a.path);
  // Answered with go on, it goes with its patches.
  ASSERT_GT(ZOURELAY_SubscribeEvent(a.ctx, ZOURELAY_EVENT_REMOVEBEGIN, nullptr, nullptr), 0);
  ASSERT_GT(ZOURELAY_SetOption(a.ctx, ZOURELAY_OPTION_KEEPCOUNT, 0), 0);
  ASSERT_GT(a.fill(series(3)), 0);
  EXPECT_EQ(records(described(a.path)).size(), 3u);                      // nothing new arrived: nothing goes
  ASSERT_EQ(unlink((a.path + "/packages/" + held[2].file).c_str()), 0);  // fetched again
  ASSERT_GT(a.fill(series(3)), 0);
  held = records(described(a.path));
  ASSERT_EQ(held.size(), 1u);
  EXPECT_TRUE(sameItem(held[0].item, samples::seriesItem(3)));
  expectFilesMatchRecords(a.path);
}

// A signed chain: A trusts the series' key and signs what it serves with its
// own key in .relay, which nginx never serves; B trusts only A's key.
TEST_F(TierTest, SignedTierChain) {
  auto makeKey = [&](const std::string &stem) {
    ASSERT_EQ(runSignify({"-G", "-n", "-c", "test", "-p", stem + ".pub", "-s", stem + ".sec"}), 0);
  };
  makeKey(root_ + "/origin");
  makeKey(root_ + "/relay");
  // The series, signed by the origin.
  std::string signedSeries = root_ + "/signed";
  ASSERT_EQ(system(("cp -r '" + g_seriesRoot + "' '" + signedSeries + "'").c_str()), 0);
  for (size_t v = 1; v <= 2; ++v) {
    std::string folder = signedSeries + "/v" + std::to_string(v);
    Description d = described(folder);
    d.hasSerial = d.hasExpires = true;
    d.serial = v;
    d.expires = uint64_t(time(nullptr)) + 3600;
    writeText(folder + "/server.ini", formatDescription(d));
    std::string error;
    ASSERT_TRUE(samples::signFile(root_ + "/origin.sec", folder + "/server.ini", &error)) << error;
  }
  Repository a, b;
  ASSERT_EQ(mkdir((root_ + "/A").c_str(), 0755), 0);
  writeText(root_ + "/A/trusted.pub", readText(root_ + "/origin.pub"));
  ASSERT_EQ(mkdir((root_ + "/A/.relay").c_str(), 0700), 0);
  writeText(root_ + "/A/.relay/sign.sec", readText(root_ + "/relay.sec"));
  ASSERT_EQ(chmod((root_ + "/A/.relay/sign.sec").c_str(), 0600), 0);  // a key others may read is refused
  a.path = root_ + "/A";
  ASSERT_GT(ZOURELAY_CreateContext(&a.ctx, wide(a.path).c_str()), 0);
  ASSERT_GT(ZOURELAY_SetOption(a.ctx, ZOURELAY_OPTION_KEEPCOUNT, 1), 0);
  ASSERT_GT(ZOURELAY_SetOption(a.ctx, ZOURELAY_OPTION_BUILDPATCH, 1), 0);
  ASSERT_GT(a.fill(http(name_ + "/signed/v1")), 0);

  b.open(root_ + "/B");
  writeText(b.path + "/trusted.pub", readText(root_ + "/relay.pub"));
  ASSERT_GT(b.fill(servedA()), 0);
  uint64_t firstSerial = described(a.path).serial;
  ASSERT_GT(a.fill(http(name_ + "/signed/v2")), 0);
  EXPECT_GT(described(a.path).serial, firstSerial);
  ASSERT_GT(b.fill(servedA()), 0);
  std::vector<Component> got = records(described(b.path));
  ASSERT_EQ(got.size(), 1u);
  EXPECT_TRUE(sameItem(got[0].item, samples::seriesItem(2)));
  EXPECT_LE(b.moved * 10, got[0].size);  // by patch, under the signature

  // The origin's key alone is not enough for B: A's description is A's.
  Repository c;
  c.open(root_ + "/C");
  writeText(c.path + "/trusted.pub", readText(root_ + "/origin.pub"));
  EXPECT_EQ(c.fill(servedA()), ZOURELAY_E_SIGNATURE);
  // The signing key and the rest of .relay are never served.
  std::string code = httpCode(servedA() + ".relay/sign.sec");
  EXPECT_EQ(code, "403");
  EXPECT_EQ(httpCode(servedA() + "server.ini.sig"), "200");
}

}  // namespace
