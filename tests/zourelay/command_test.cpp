// The zourelay command end to end: a series served by nginx, site
// repository A synced from it and served by nginx in turn, B synced from A
// by patch; verify, extract, clean, forget and the usage errors. The
// servers come from the ctest fixture, whose state file NQ_LOOPBACK_ENV names.
#include "relay_test_support.h"
#include "nq_test_loopback.h"
#include "nq_test_temp.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <utime.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <sstream>
#include <string>

using namespace testing_support;

namespace {

nq_test::LoopbackSettings g_env;

struct Result {
  int status;
  std::string out;  // standard output, then standard error
};

Result zourelay(const std::vector<std::string> &args) {
  const nq_test::ProgramResult r = nq_test::RunProgram(NQ_ZOURELAY, args);
  return Result{r.status, r.out + r.err};
}

class CommandTest : public ::testing::Test {
 public:
  static void SetUpTestSuite() {
    const char *file = getenv("NQ_LOOPBACK_ENV");
    ASSERT_NE(file, nullptr) << "run under ctest: the loopback servers' fixture is missing";
    g_env = nq_test::ReadLoopbackSettings(file);
  }
  void SetUp() override {
    ASSERT_FALSE(g_env["SITE_ROOT"].empty());
    // Below the web root, so that nginx serves the series and A.
    std::string pattern = g_env["SITE_ROOT"] + "/command.XXXXXX";
    ASSERT_NE(mkdtemp(&pattern[0]), nullptr);
    root_ = pattern;
    name_ = root_.substr(root_.rfind('/') + 1);
  }
  void TearDown() override { EXPECT_TRUE(nq_test::RemoveTree(root_)); }
  std::string http(const std::string &path) {
    return "http://127.0.0.1:" + g_env["HTTP_PORT"] + "/" + name_ + "/" + path + "/";
  }
  std::string root_, name_;
};

TEST_F(CommandTest, TwoTierSyncByPatchVerifyAndExtract) {
  ASSERT_EQ(zourelay({"mksource", "--series", "2", "--size", "1000000", root_ + "/series"}).status, 0);
  ASSERT_EQ(runSignify({"-G", "-n", "-c", "test", "-p", root_ + "/relay.pub", "-s", root_ + "/relay.sec"}), 0);
  std::string a = root_ + "/A", b = root_ + "/B";
  auto syncA = [&](const std::string &source) {
    return std::vector<std::string>{
        "sync", a, "--keepcount", "1", "--buildpatch", "--sign-key", root_ + "/relay.sec", source};
  };
  Result r = zourelay(syncA(http("series/v1")));
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_NE(r.out.find("1 fetched"), std::string::npos) << r.out;
  ASSERT_EQ(mkdir(b.c_str(), 0755), 0);
  writeText(b + "/trusted.pub", readText(root_ + "/relay.pub"));
  ASSERT_EQ(zourelay({"sync", b, http("A")}).status, 0);

  ASSERT_EQ(zourelay(syncA(http("series/v2"))).status, 0);
  r = zourelay({"sync", b, http("A")});
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_NE(r.out.find("by patch"), std::string::npos) << r.out;
  r = zourelay({"sync", b, http("A")});  // nothing new
  EXPECT_EQ(r.status, 0);
  EXPECT_NE(r.out.find("0 fetched"), std::string::npos) << r.out;

  r = zourelay({"verify", b});
  EXPECT_EQ(r.status, 0) << r.out;
  r = zourelay({"list", b});
  ASSERT_EQ(r.status, 0) << r.out;
  size_t at = r.out.find("c3t536870913v1000002");
  ASSERT_NE(at, std::string::npos) << r.out;
  std::string component = r.out.substr(at, r.out.find_first_of(" \n", at) - at);
  r = zourelay({"extract", b, component, root_ + "/out"});
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_FALSE(listFolder(root_ + "/out").empty());
  // list of a source, through the same options.
  r = zourelay({"list", b, "--httpslevel", "0", http("A")});
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_NE(r.out.find("v1000002"), std::string::npos) << r.out;
}

// verify reads every byte: a package changed in place with its size and
// time put back is found, and the exit status says so; clean removes what
// no record names; forget drops what is kept of a source.
TEST_F(CommandTest, VerifyCleanAndForget) {
  ASSERT_EQ(zourelay({"mksource", root_ + "/source"}).status, 0);
  std::string a = root_ + "/A";
  ASSERT_EQ(zourelay({"sync", "--quiet", a, http("source")}).status, 0);
  ASSERT_EQ(zourelay({"verify", a}).status, 0);
  std::string victim = listFolder(a + "/packages").at(0), path = a + "/packages/" + victim;
  struct stat before;
  ASSERT_EQ(stat(path.c_str(), &before), 0);
  std::string bytes = readText(path);
  bytes[bytes.size() / 2] ^= 1;
  writeText(path, bytes);
  struct utimbuf times {
    before.st_atime, before.st_mtime
  };
  ASSERT_EQ(utime(path.c_str(), &times), 0);
  Result r = zourelay({"verify", a});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.out.find(victim + ": SHA-256 does not match"), std::string::npos) << r.out;

  writeText(a + "/packages/stray.zip", "not recorded");
  r = zourelay({"clean", a});
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_NE(access((a + "/packages/stray.zip").c_str(), F_OK), 0);
  EXPECT_EQ(access(path.c_str(), F_OK), 0);

  size_t kept = listFolder(a + "/.relay/sources").size();
  ASSERT_EQ(kept, 1u);
  r = zourelay({"forget", a, http("source")});
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_TRUE(listFolder(a + "/.relay/sources").empty());
}

TEST_F(CommandTest, WrongUsageAndFailuresHaveTheirOwnStatus) {
  const std::string a = root_ + "/A";
  struct Case {
    const char *args;
    int status;
  } cases[] = {
      {"", 2},
      {"frobnicate", 2},
      {"sync", 2},
      {"sync REPO", 2},
      {"sync REPO SRC --keepcount many", 2},
      {"sync REPO SRC --products c1tx", 2},
      {"sync REPO SRC --proxy ftp://host:1", 2},
      {"sync REPO SRC --proxy http://user:secret@host:8080", 2},
      {"sync REPO SRC --httpslevel 3", 2},
      {"list REPO --keepcount 1", 2},
      {"verify", 2},
      {"extract REPO c3t4", 2},
      {"sync REPO /no/such/source", 1},
      {"verify REPO", 1},
  };
  ASSERT_EQ(mkdir(a.c_str(), 0755), 0);
  for (const Case &c : cases) {
    SCOPED_TRACE(c.args);
    std::vector<std::string> args;
    std::istringstream words(c.args);
    for (std::string word; words >> word;) args.push_back(word == "REPO" ? a : word);
    Result r = zourelay(args);
    EXPECT_EQ(r.status, c.status) << r.out;
    EXPECT_FALSE(r.out.empty());
  }
  Result help = zourelay({"--help"});
  EXPECT_EQ(help.status, 0);
  EXPECT_NE(help.out.find("zourelay sync REPO SOURCE"), std::string::npos);
}

}  // namespace
