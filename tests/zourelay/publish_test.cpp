// A relay repository that publishes new editions while readers poll it, and
// the start of every call putting right what an interrupted one left.
#include "description.h"
#include "samples.h"
#include "relay_test_support.h"
#include "nq_test_temp.h"

#include <zourelay/zourelay.h>

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

using namespace zourelay;
using namespace testing_support;

namespace {

void makeKey(const std::string &stem) {
  ASSERT_EQ(runSignify({"-G", "-n", "-c", "test", "-p", stem + ".pub", "-s", stem + ".sec"}), 0);
}

// signify's own check of a description against a signature file.
bool verifies(const std::string &pub, const std::string &ini, const std::string &sig) {
  return runSignify({"-V", "-q", "-p", pub, "-x", sig, "-m", ini}) == 0;
}

std::string digestName(const std::string &ini) { return "signatures/" + samples::sha256OfFile(ini) + ".sig"; }

ZOURELAY_Status fill(const std::string &repository, const std::string &source,
                     std::map<int32_t, int64_t> options = {}) {
  ZOURELAY_Context *ctx = nullptr;
  ZOURELAY_Status status = ZOURELAY_CreateContext(&ctx, wide(repository).c_str());
  if (status <= 0) return status;
  for (const auto &o : options) ZOURELAY_SetOption(ctx, o.first, o.second);
  status = duplicateFrom(ctx, product(1, 1), {source});
  ZOURELAY_DestroyContext(ctx);
  return status;
}

class PublishTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_GT(ZOURELAY_Startup(0), 0);
    // In memory where there is room: the readers' and the publisher's fsyncs
    // are not what is tested here, and on a shared disk they take minutes.
    if (access("/dev/shm", W_OK) == 0) setenv("TMPDIR", "/dev/shm", 1);
    tmp_.reset(new nq_test::TempDir("publish_test"));
    ASSERT_FALSE(tmp_->path().empty());
    root_ = tmp_->path();
    makeKey(root_ + "/relay");
    samples::SeriesOptions series;
    series.versions = 2;
    series.packageBytes = 4096;
    std::string error;
    ASSERT_TRUE(samples::writeVersionSeries(root_ + "/series", series, &error)) << error;
  }
  // A signing repository: A, with the relay key.
  std::string signingRepository(const std::string &name) {
    std::string a = root_ + "/" + name;
    EXPECT_EQ(mkdir(a.c_str(), 0755), 0);
    EXPECT_EQ(mkdir((a + "/.relay").c_str(), 0700), 0);
    writeText(a + "/.relay/sign.sec", readText(root_ + "/relay.sec"));
    chmod((a + "/.relay/sign.sec").c_str(), 0600);  // a key others may read is refused
    chmod((a + "/.relay/sign.sec").c_str(), 0600);  // a key others may read is refused
    return a;
  }
  std::string series(int v) { return root_ + "/series/v" + std::to_string(v); }

  std::unique_ptr<nq_test::TempDir> tmp_;
  std::string root_;
};

// 20 readers that trust A's key poll A while A publishes 200 editions, each
// replacing the package of the one before (keepcount 0): no poll fails.
TEST_F(PublishTest, ReadersPollingATierThatPublishesNeverFail) {
  std::string a = signingRepository("A");
  ASSERT_GT(fill(a, series(1)), 0);
  constexpr int kReaders = 20, kEditions = 200;
  std::atomic<bool> stop{false};
  std::atomic<int> polls{0};
  std::vector<std::vector<ZOURELAY_Status>> failures(kReaders);
  std::vector<std::thread> readers;
  for (int i = 0; i < kReaders; ++i) {
    std::string r = root_ + "/reader" + std::to_string(i);
    ASSERT_EQ(mkdir(r.c_str(), 0755), 0);
    writeText(r + "/trusted.pub", readText(root_ + "/relay.pub"));
    readers.emplace_back([&, r, i] {
      while (!stop) {
        ZOURELAY_Status status = fill(r, a);
        if (status <= 0) failures[i].push_back(status);
        ++polls;
      }
    });
  }
  for (int k = 0; k < kEditions; ++k) ASSERT_GT(fill(a, series(1 + (k + 1) % 2)), 0) << "edition " << k;
  stop = true;
  for (std::thread &t : readers) t.join();
  for (int i = 0; i < kReaders; ++i) {
    SCOPED_TRACE("reader " + std::to_string(i));
    EXPECT_TRUE(failures[i].empty()) << failures[i].size() << " failed polls, first " << failures[i][0];
  }
  EXPECT_GT(polls.load(), kReaders * 2);
  EXPECT_TRUE(verifies(root_ + "/relay.pub", a + "/server.ini", a + "/server.ini.sig"));
}

// Temporary files of interrupted calls go at the start of the next one:
// those in .relay/tmp, and, once, those earlier versions left beside the
// description and the packages (where a web server served them).
TEST_F(PublishTest, TemporaryFilesOfAnInterruptedCallAreRemoved) {
  std::string a = signingRepository("A");
  ASSERT_GT(fill(a, series(1)), 0);
  std::vector<std::string> packages = listFolder(a + "/packages");
  writeText(a + "/.relay/tmp/.server.ini.77.0.part", "half");
  ASSERT_GT(fill(a, series(1)), 0);
  EXPECT_TRUE(listFolder(a + "/.relay/tmp").empty());

  ASSERT_EQ(rmdir((a + "/.relay/tmp").c_str()), 0);
  const char *legacy[] = {"/.server.ini.77.0.part", "/.server.ini.77.0.part.sig", "/.server.ini.77.0.part.sig.tmp",
                          "/packages/.x.zip.77.1.part", "/packages/.x.zip.from-1.0.0.0.patch.77.2.part"};
  for (const char *name : legacy) writeText(a + name, "half");
  ASSERT_GT(fill(a, series(1)), 0);
  for (const char *name : legacy) EXPECT_NE(access((a + name).c_str(), F_OK), 0) << name;
  EXPECT_EQ(listFolder(a + "/packages"), packages);
}

// A description whose signature is missing, foreign or damaged is signed
// again by the next call, whatever it does; readers then take it.
TEST_F(PublishTest, ASignatureThatDoesNotVerifyIsMadeAgain) {
  makeKey(root_ + "/other");
  struct Case {
    const char *what;
    void (*damage)(const std::string &a, const std::string &root);
  } cases[] = {
      {"plain signature removed",
       [](const std::string &a, const std::string &) { unlink((a + "/server.ini.sig").c_str()); }},
      {"both removed",
       [](const std::string &a, const std::string &) {
         unlink((a + "/server.ini.sig").c_str());
         unlink((a + "/" + digestName(a + "/server.ini")).c_str());
       }},
      {"signed by another key",
       [](const std::string &a, const std::string &root) {
         std::string error;
         samples::signFile(root + "/other.sec", a + "/server.ini", &error);
         writeText(a + "/" + digestName(a + "/server.ini"), readText(a + "/server.ini.sig"));
       }},
      {"cut short", [](const std::string &a,
                       const std::string &) { writeText(a + "/server.ini.sig", "untrusted comment: x\n"); }},
      {"description changed under it",
       [](const std::string &a, const std::string &) {
         writeText(a + "/server.ini", readText(a + "/server.ini") + "; by hand\n");
       }},
  };
  int n = 0;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    std::string a = signingRepository("A" + std::to_string(n++));
    ASSERT_GT(fill(a, series(1)), 0);
    c.damage(a, root_);
    ZOURELAY_Context *ctx = nullptr;
    ASSERT_GT(ZOURELAY_CreateContext(&ctx, wide(a).c_str()), 0);  // a list would do as well
    ZOURELAY_DestroyContext(ctx);
    EXPECT_TRUE(verifies(root_ + "/relay.pub", a + "/server.ini", a + "/server.ini.sig"));
    EXPECT_TRUE(verifies(root_ + "/relay.pub", a + "/server.ini", a + "/" + digestName(a + "/server.ini")));
    std::string reader = root_ + "/reader" + std::to_string(n);
    ASSERT_EQ(mkdir(reader.c_str(), 0755), 0);
    writeText(reader + "/trusted.pub", readText(root_ + "/relay.pub"));
    EXPECT_GT(fill(reader, a), 0);
  }
}

// A signature that can't be made (the key damaged) fails every call, also
// the unchanged polls after the first, until the key is mended.
TEST_F(PublishTest, ASignatureThatCannotBeMadeFailsEveryCall) {
  std::string a = signingRepository("A");
  ASSERT_GT(fill(a, series(1)), 0);
  unlink((a + "/server.ini.sig").c_str());
  writeText(a + "/.relay/sign.sec", "not a key\n");
  chmod((a + "/.relay/sign.sec").c_str(), 0600);  // a key others may read is refused
  EXPECT_EQ(fill(a, series(1)), ZOURELAY_E_WRITE);
  EXPECT_EQ(fill(a, series(1)), ZOURELAY_E_WRITE);
  writeText(a + "/.relay/sign.sec", readText(root_ + "/relay.sec"));
  chmod((a + "/.relay/sign.sec").c_str(), 0600);  // a key others may read is refused
  EXPECT_GT(fill(a, series(1)), 0);
  EXPECT_TRUE(verifies(root_ + "/relay.pub", a + "/server.ini", a + "/server.ini.sig"));
}

}  // namespace
