// Signed sample sources: zourelay_mksource --sign writes a [description]
// section and a server.ini.sig that Debian's signify and our verifier both
// accept, and refuses secret keys it cannot use.
#include "description.h"
#include "samples.h"
#include "signify.h"

#include "relay_test_support.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>
#include "nq_test_temp.h"

using namespace zourelay;
using testing_support::readText;
using testing_support::runProgram;
using testing_support::runSignify;
using testing_support::writeText;

namespace {

// Gives each test a temporary folder of its own with a fresh signify key pair, k.pub and k.sec,
// beside which the sources are written. The tests make a source through the library or through the
// command line tool, then put it to both verifiers or read its text back.
class MksourceSignTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = nq_test::MakeTempDir("mksource_sign_test");
    ASSERT_FALSE(dir_.empty());
    // "-n" makes a key without a passphrase, so nothing prompts here and the secret key can be
    // used as it is.
    ASSERT_EQ(runSignify({"-G", "-n", "-p", dir_ + "/k.pub", "-s", dir_ + "/k.sec"}), 0);
  }
  void TearDown() override {
    if (!nq_test::RemoveTree(dir_)) ADD_FAILURE() << "can't remove " << dir_;
  }

  // Puts the launcher and the tool in front of the arguments and hands back the status of the run:
  // the tests expect 0 for success, 2 for bad arguments and 1 for a key that can't sign.
  int mksource(std::vector<std::string> args) {
    args.insert(args.begin(), {NQ_TARGET_RUN, NQ_MKSOURCE});
    return runProgram(std::move(args));
  }

  // signify's own check, and ours, of folder/server.ini.
  void expectVerified(const std::string &folder, bool good) {
    // signify looks for the signature beside the message, in server.ini.sig. Comparing with good
    // makes a failed check the required result when it is false.
    EXPECT_EQ(runSignify({"-V", "-q", "-p", dir_ + "/k.pub", "-m", folder + "/server.ini"}) == 0, good);
    std::vector<signify::PublicKey> keys;
    std::string error;
    ASSERT_TRUE(signify::parsePublicKeys(readText(dir_ + "/k.pub"), keys, &error)) << error;
    // The verdict must be Bad itself: another kind of failure would not pass for a rejected
    // signature.
    EXPECT_EQ(signify::verify(keys, readText(folder + "/server.ini.sig"), readText(folder + "/server.ini")),
              good ? signify::Verdict::Ok : signify::Verdict::Bad);
  }

  // The value of a key in the [description] section, -1 when missing.
  static long long descriptionValue(const std::string &text, const std::string &key) {
    size_t section = text.find("\n[description]\n");
    if (section == std::string::npos) return -1;
    // Starts one past the section's own newline, or the search would find this section's header
    // again.
    size_t end = text.find("\n[", section + 1);
    size_t at = text.find("\n" + key + " = ", section);
    // In the last section end is npos, which no position exceeds, so the key still counts; a key
    // found in a later section does not.
    if (at == std::string::npos || at > end) return -1;
    // The 4 covers the leading newline and " = ": for "serial" the number starts at at + 10.
    return std::stoll(text.substr(at + key.size() + 4));
  }

  std::string dir_;
};

TEST_F(MksourceSignTest, SignedSourceVerifiesAndStillDescribesTheSamePackages) {
  samples::SampleOptions plainOptions;
  plainOptions.patterns = false;
  samples::SampleOptions options = plainOptions;
  options.signKey = dir_ + "/k.sec";
  options.serial = 42;
  options.expires = 4102444800u;
  std::string error;
  ASSERT_TRUE(samples::writeSampleSource(dir_ + "/signed", options, &error)) << error;
  ASSERT_TRUE(samples::writeSampleSource(dir_ + "/plain", plainOptions, &error)) << error;
  std::string text = readText(dir_ + "/signed/server.ini");
  EXPECT_EQ(descriptionValue(text, "serial"), 42);
  EXPECT_EQ(descriptionValue(text, "expires"), 4102444800);
  // rfind with position 0 can match only at the very start, so this is a prefix test.
  EXPECT_EQ(readText(dir_ + "/signed/server.ini.sig").rfind("untrusted comment: verify with k.pub\n", 0), 0u);
  EXPECT_EQ(access((dir_ + "/plain/server.ini.sig").c_str(), F_OK), -1);
  Description signedOne, plain;
  ASSERT_TRUE(parseDescription(text, signedOne, &error)) << error;
  ASSERT_TRUE(parseDescription(readText(dir_ + "/plain/server.ini"), plain, &error)) << error;
  // Package digests differ by the archives' time stamps; the rest must not.
  for (Description *d : {&signedOne, &plain}) {
    d->hasSerial = d->hasExpires = false;  // the edition, checked above
    for (Product &p : d->products)
      for (Component &c : p.components) c.sha256.clear();
  }
  // Compared inside EXPECT_TRUE so that a failure doesn't print both whole descriptions.
  EXPECT_TRUE(formatDescription(signedOne) == formatDescription(plain));
  expectVerified(dir_ + "/signed", true);

  // One more newline leaves the entries as they were but changes the signed bytes, so the old
  // signature must fail with both verifiers.
  writeText(dir_ + "/signed/server.ini", text + "\n");
  expectVerified(dir_ + "/signed", false);

  // Writing the source again without a key leaves no stale signature.
  ASSERT_TRUE(samples::writeSampleSource(dir_ + "/signed", plainOptions, &error)) << error;
  EXPECT_EQ(access((dir_ + "/signed/server.ini.sig").c_str(), F_OK), -1);
}

TEST_F(MksourceSignTest, RefusesSecretKeysItCannotUse) {
  std::string secret = readText(dir_ + "/k.sec");
  size_t nl = secret.find('\n');
  std::string comment = secret.substr(0, nl + 1);
  std::string record;
  std::string_view rest;
  std::string error;
  // The decoded secret key is 104 bytes: algorithm at 0, key derivation at 2, rounds at 4, salt at
  // 8, checksum at 24, key number at 32 and the key itself from 40. The cases below alter single
  // bytes by these offsets.
  ASSERT_TRUE(signify::readBlock(secret, 104, record, &rest, &error)) << error;
  auto withByte = [&](size_t at, char value) {
    std::string r = record;
    r[at] = value;
    // "untrusted comment: " is 19 characters and the line ends in a newline, so dropping 20 in all
    // leaves the bare comment text.
    return signify::formatBlock(comment.substr(19, comment.size() - 20), r);
  };
  // Rounds other than zero mean a passphrase. Flipping a bit with ^ 1 is sure to change the byte,
  // and the mismatch shows whether the checksum or the key was touched.
  const struct {
    const char *name;
    std::string key;
    const char *says;
  } cases[] = {
      {"passphrase", withByte(7, 42), "passphrase"},
      {"checksum", withByte(24, char(record[24] ^ 1)), "damaged"},
      {"secret key byte", withByte(40, char(record[40] ^ 1)), "damaged"},
      {"other key derivation", withByte(2, 'X'), "not a signify secret key"},
      {"public key", readText(dir_ + "/k.pub"), "not a signify secret key"},
      {"empty", "", "not a signify secret key"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    writeText(dir_ + "/bad.sec", c.key);
    samples::SampleOptions options;
    options.signKey = dir_ + "/bad.sec";
    options.patterns = false;
    EXPECT_FALSE(samples::writeSampleSource(dir_ + "/src", options, &error));
    EXPECT_NE(error.find(c.says), std::string::npos) << error;
    // A refused key must not leave a signature file behind.
    EXPECT_EQ(access((dir_ + "/src/server.ini.sig").c_str(), F_OK), -1);
  }
  samples::SampleOptions options;
  options.signKey = dir_ + "/missing.sec";
  EXPECT_FALSE(samples::writeSampleSource(dir_ + "/src", options, &error));
}

TEST_F(MksourceSignTest, CommandLineSignsWithSerialAndExpiry) {
  // The tool reads the clock somewhere between before and after, so values derived from it are
  // checked as ranges: with 1000 and 1002, "--expires-in 60" must give 1060 to 1062.
  long long before = (long long)time(nullptr);
  ASSERT_EQ(mksource({"--no-patterns", "--sign", dir_ + "/k.sec", "--serial", "18446744073709551615",
                      "--expires-in", "60", dir_ + "/a"}),
            0);
  ASSERT_EQ(mksource({"--no-patterns", "--sign", dir_ + "/k.sec", dir_ + "/b"}), 0);
  ASSERT_EQ(mksource({"--no-patterns", "--expires-in", "-10", dir_ + "/c"}), 0);
  long long after = (long long)time(nullptr);
  expectVerified(dir_ + "/a", true);
  expectVerified(dir_ + "/b", true);
  std::string a = readText(dir_ + "/a/server.ini"), b = readText(dir_ + "/b/server.ini"),
              c = readText(dir_ + "/c/server.ini");
  // This serial is the largest 64-bit unsigned value; std::stoll would throw on it, hence the
  // comparison as text.
  EXPECT_NE(a.find("\nserial = 18446744073709551615\n"), std::string::npos);
  EXPECT_GE(descriptionValue(a, "expires"), before + 60);
  EXPECT_LE(descriptionValue(a, "expires"), after + 60);
  // Without "--serial" the serial is the current time, and without "--expires-in" the expiry is
  // seven days ahead.
  EXPECT_GE(descriptionValue(b, "serial"), before);
  EXPECT_LE(descriptionValue(b, "serial"), after);
  EXPECT_GE(descriptionValue(b, "expires"), before + 7 * 24 * 3600);
  EXPECT_LE(descriptionValue(b, "expires"), after + 7 * 24 * 3600);
  EXPECT_LE(descriptionValue(c, "expires"), after - 10);
  EXPECT_EQ(access((dir_ + "/c/server.ini.sig").c_str(), F_OK), -1);

  // A negative number, trailing characters, one past the 64-bit maximum and a word must each be
  // refused as arguments, not wrapped or cut short.
  for (std::vector<std::string> bad : {std::vector<std::string>{"--serial", "-1"},
                                       {"--serial", "12x"},
                                       {"--serial", "18446744073709551616"},
                                       {"--expires-in", "soon"}}) {
    SCOPED_TRACE(bad[0] + " " + bad[1]);
    bad.push_back(dir_ + "/d");
    EXPECT_EQ(mksource(bad), 2);
  }
  // The arguments are well formed here, but a public key can't sign, so the status is 1 and not 2.
  EXPECT_EQ(mksource({"--no-patterns", "--sign", dir_ + "/k.pub", dir_ + "/d"}), 1);
}

}  // namespace
