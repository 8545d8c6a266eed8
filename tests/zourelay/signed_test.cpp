// Signed descriptions: a repository holding "trusted.pub" takes a source only
// with a "server.ini.sig" by one of those keys over its exact "server.ini",
// a serial not below the last one it accepted from that source, and an
// expiry still ahead; otherwise nothing is downloaded from it. Keys are made
// at test time by Debian's signify; sources are folders here (the web
// sources follow the same path, see http_test.cpp).
#include "samples.h"
#include "relay_test_support.h"

#include <zourelay/zourelay.h>

#include <gtest/gtest.h>

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include "nq_test_temp.h"

using namespace zourelay;
using namespace testing_support;
using testing_support::readText;
using testing_support::runProgram;
using testing_support::writeText;

namespace {

// A repository, the keys "good" and "other" beside it, and a source each
// test writes.
class SignedTest : public RepositoryTest {
 protected:
  SignedTest() : RepositoryTest("zourelay_signed") {}
  void SetUp() override {
    RepositoryTest::SetUp();
    if (HasFatalFailure()) return;
    source_ = root_ + "/source";
    for (const char *key : {"good", "other"})
      ASSERT_EQ(runProgram(
                    {NQ_SIGNIFY, "-G", "-n", "-p", root_ + "/" + key + ".pub", "-s", root_ + "/" + key + ".sec"}),
                0);
  }

  // Writes the sample source anew, signed by key ("" for none).
  void writeSource(const std::string &key, uint64_t serial, int64_t expiresIn = 3600) {
    ASSERT_TRUE(nq_test::RemoveTree(source_));
    samples::SampleOptions options;
    options.describe = true;
    options.serial = serial;
    options.expires = uint64_t(int64_t(time(nullptr)) + expiresIn);
    if (!key.empty()) options.signKey = root_ + "/" + key + ".sec";
    std::string error;
    ASSERT_TRUE(samples::writeSampleSource(source_, options, &error)) << error;
  }

  ZOURELAY_Status duplicate() { return RepositoryTest::duplicate({source_}); }

  size_t packages() { return listFolder(repo_ + "/packages").size(); }
  void clearPackages() {
    ASSERT_TRUE(nq_test::RemoveTree(repo_ + "/packages") && nq_test::RemoveTree(repo_ + "/server.ini"));
  }

  std::string source_;
};

TEST_F(SignedTest, WithoutTrustedKeysNothingChanges) {
  writeSource("", 5);
  EXPECT_EQ(duplicate(), ZOURELAY_OK);
  EXPECT_GT(packages(), 0u);
}

TEST_F(SignedTest, OnlyAGoodSignatureByATrustedKeyIsTaken) {
  writeText(repo_ + "/trusted.pub", readText(root_ + "/other.pub") + readText(root_ + "/good.pub"));
  struct Case {
    const char *name;
    const char *key;
    void (*spoil)(const std::string &source);
    ZOURELAY_Status expected;
  } cases[] = {
      {"good", "good", nullptr, ZOURELAY_OK},
      {"unsigned", "", nullptr, ZOURELAY_E_SIGNATURE},
      {"signature removed", "good",
       [](const std::string &s) { ASSERT_EQ(unlink((s + "/server.ini.sig").c_str()), 0); }, ZOURELAY_E_SIGNATURE},
      {"description changed after signing", "good",
       [](const std::string &s) { writeText(s + "/server.ini", readText(s + "/server.ini") + "; more\n"); },
       ZOURELAY_E_SIGNATURE},
      {"signature not a signature", "good",
       [](const std::string &s) { writeText(s + "/server.ini.sig", "untrusted comment: x\nAAAA\n"); },
       ZOURELAY_E_SIGNATURE},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    clearPackages();
    writeSource(c.key, 5);
    if (c.spoil) c.spoil(source_);
    EXPECT_EQ(duplicate(), c.expected);
    EXPECT_EQ(packages() > 0, c.expected > 0);
  }
  // A key that is not trusted.
  writeText(repo_ + "/trusted.pub", readText(root_ + "/other.pub"));
  clearPackages();
  writeSource("good", 5);
  EXPECT_EQ(duplicate(), ZOURELAY_E_SIGNATURE);
  EXPECT_EQ(packages(), 0u);
  // A key list that can't be read refuses every source.
  writeText(repo_ + "/trusted.pub", "not a key\n");
  EXPECT_EQ(duplicate(), ZOURELAY_E_SIGNATURE);
}

TEST_F(SignedTest, RollbackAndFreezeAreRefused) {
  writeText(repo_ + "/trusted.pub", readText(root_ + "/good.pub"));
  writeSource("good", 10);
  ASSERT_EQ(duplicate(), ZOURELAY_OK);
  writeSource("good", 9);  // an older edition, well signed
  EXPECT_EQ(duplicate(), ZOURELAY_E_STALE_DESCRIPTION);
  writeSource("good", 10);  // the same edition again is fine
  EXPECT_EQ(duplicate(), ZOURELAY_OK);
  writeSource("good", 11, -60);  // newer, but expired
  EXPECT_EQ(duplicate(), ZOURELAY_E_STALE_DESCRIPTION);
  writeSource("good", 12);
  EXPECT_EQ(duplicate(), ZOURELAY_OK);
  writeSource("good", 11);
  EXPECT_EQ(duplicate(), ZOURELAY_E_STALE_DESCRIPTION);
}

}  // namespace
