// The signify verifier against keys and signatures that Debian's signify
// makes at test time: good signatures, the wrong key, a changed message,
// broken signature and key texts, and lists of several keys.
#include "signify.h"

#include "relay_test_support.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>
#include "nq_test_temp.h"

using namespace zourelay::signify;
using testing_support::readText;
using testing_support::runSignify;
using testing_support::writeText;

namespace {

// Exercises the signify parsers and verifier on text held in memory. Suite setup runs signify once
// and keeps the message, public keys and signatures in static strings; the tests only read these
// and alter copies, so they share one set of keys and can run in any order. Signature tests turn
// key text into a list with keys() and expect verify to answer Ok, UnknownKey, Bad or Malformed.
// The others call the parsers directly, or pack a hand-made binary record into text with
// formatBlock.
class SignifyTest : public ::testing::Test {
 protected:
  // Three key pairs a, b, c and the message signed by each.
  static void SetUpTestSuite() {
    dir_ = nq_test::MakeTempDir("signify_test");
    ASSERT_FALSE(dir_.empty());
    message_ = "[description]\nserial = 7\n\n[product]\nklass = 1\ntype = 1\n";
    writeText(dir_ + "/message", message_);
    for (const char *name : {"a", "b", "c"}) {
      std::string base = dir_ + "/" + name;
      // -n makes a key without a passphrase, so the run can't stop at a prompt.
      ASSERT_EQ(
          runSignify({"-G", "-n", "-c", std::string("key ") + name, "-p", base + ".pub", "-s", base + ".sec"}), 0);
      ASSERT_EQ(runSignify({"-S", "-s", base + ".sec", "-m", dir_ + "/message", "-x", base + ".sig"}), 0);
      // The letter picks the slot: "b" goes to index 1, so pub_[i] and sig_[i] belong to the same
      // pair.
      pub_[name[0] - 'a'] = readText(base + ".pub");
      sig_[name[0] - 'a'] = readText(base + ".sig");
    }
  }
  static void TearDownTestSuite() {
    // An empty dir_ means setup got no folder, so there is nothing to remove.
    if (!dir_.empty() && !nq_test::RemoveTree(dir_)) ADD_FAILURE() << "can't remove " << dir_;
  }

  // Uses EXPECT because ASSERT can't return from a function with a result. After a parse failure
  // the test goes on with whatever out holds.
  static std::vector<PublicKey> keys(const std::string &text) {
    std::vector<PublicKey> out;
    std::string error;
    EXPECT_TRUE(parsePublicKeys(text, out, &error)) << error;
    return out;
  }

  static std::string dir_, message_, pub_[3], sig_[3];
};
std::string SignifyTest::dir_, SignifyTest::message_, SignifyTest::pub_[3], SignifyTest::sig_[3];

TEST_F(SignifyTest, AcceptsASignatureByTheKey) {
  EXPECT_EQ(verify(keys(pub_[0]), sig_[0], message_), Verdict::Ok);
}

TEST_F(SignifyTest, ChoosesTheSigningKeyFromSeveral) {
  // The extra newline puts a blank line before the third key, which the parser has to skip.
  std::vector<PublicKey> list = keys(pub_[0] + pub_[1] + "\n" + pub_[2]);
  ASSERT_EQ(list.size(), 3u);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(verify(list, sig_[i], message_), Verdict::Ok) << i;
  // UnknownKey means no listed key has the signature's number; Bad is for a listed key whose check
  // fails.
  EXPECT_EQ(verify(keys(pub_[0] + pub_[1]), sig_[2], message_), Verdict::UnknownKey);
  EXPECT_EQ(verify(keys(pub_[1]), sig_[0], message_), Verdict::UnknownKey);
}

TEST_F(SignifyTest, RefusesAChangedMessage) {
  std::vector<PublicKey> list = keys(pub_[0]);
  std::string flipped = message_;
  // Byte 27 of the 55 is the "p" of "[product]"; flipping its lowest bit gives "q" and leaves the
  // length alone.
  flipped[flipped.size() / 2] ^= 1;
  for (const std::string &m : {flipped, message_ + "\n", message_.substr(0, message_.size() - 1), std::string()})
    EXPECT_EQ(verify(list, sig_[0], m), Verdict::Bad) << m;
}

// A signature claiming another listed key's number is checked with that key
// and fails, rather than being taken by its number alone.
TEST_F(SignifyTest, RefusesASignatureThatNamesAnotherKey) {
  std::vector<PublicKey> a = keys(pub_[0]);
  Signature sig;
  std::string error;
  ASSERT_TRUE(parseSignature(sig_[1], sig, &error)) << error;
  // The record is 2 + 8 + 64 = 74 bytes: algorithm, key a's number, then b's genuine signature of
  // this same message. Only the mismatch of key and signature is left to cause Bad.
  std::string record = "Ed";
  record.append(reinterpret_cast<const char *>(a[0].number.data()), 8);
  record.append(reinterpret_cast<const char *>(sig.bytes.data()), 64);
  EXPECT_EQ(verify(a, formatBlock("forged", record), message_), Verdict::Bad);
}

TEST_F(SignifyTest, RefusesMalformedSignatures) {
  std::vector<PublicKey> list = keys(pub_[0]);
  std::string good = sig_[0];
  size_t nl = good.find('\n');
  std::string comment = good.substr(0, nl + 1), data = good.substr(nl + 1);
  data.pop_back();  // its newline
  std::string garbled = data;
  garbled[20] = '*';
  std::string wrongAlgorithm = data;
  // "x" is 49, binary 110001. Its upper four bits replace the lower half of "d", so 0x64 becomes
  // 0x6c and the algorithm reads "El".
  wrongAlgorithm[2] = 'x';  // the third base64 digit carries the end of the "d" of "Ed"
  // "truncated" drops a whole group of four digits, leaving valid base64 for 72 bytes instead of
  // 74, while "one character short" breaks the grouping itself. The public key decodes well too,
  // but to 42 bytes.
  const struct {
    const char *name;
    std::string text;
  } cases[] = {
      {"empty", ""},
      {"comment only", comment},
      {"no comment line", data + "\n"},
      {"comment without its prefix", "comment: x\n" + data + "\n"},
      {"truncated", comment + data.substr(0, data.size() - 4) + "\n"},
      {"one character short", comment + data.substr(0, data.size() - 1) + "\n"},
      {"longer", comment + data + "AAAA\n"},
      {"garbled", comment + garbled + "\n"},
      {"wrong algorithm", comment + wrongAlgorithm + "\n"},
      {"public key instead", pub_[0]},
      {"text after it", good + "more\n"},
      {"two signatures", good + sig_[1]},
      {"comment too long", "untrusted comment: " + std::string(2000, 'x') + "\n" + data + "\n"},
      {"too large", good + std::string(kMaxSignatureText, '\n')},
      {"nul in the data", comment + data.substr(0, 10) + std::string(1, '\0') + data.substr(11) + "\n"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(verify(list, c.text, message_), Verdict::Malformed);
    Signature sig;
    std::string error;
    EXPECT_FALSE(parseSignature(c.text, sig, &error));
    EXPECT_FALSE(error.empty());
  }
  // What an editor may add is not a change to the signature.
  EXPECT_EQ(verify(list, good + "\n", message_), Verdict::Ok);
  // Drops the comment's newline before adding CR LF, so both lines end the way a Windows editor
  // would write them.
  std::string crlf = comment.substr(0, comment.size() - 1) + "\r\n" + data + "\r\n";
  EXPECT_EQ(verify(list, crlf, message_), Verdict::Ok);
}

TEST_F(SignifyTest, RefusesMalformedKeyLists) {
  std::string secret = readText(dir_ + "/a.sec");
  std::string good = pub_[0];
  size_t nl = good.find('\n');
  // Cutting 6 characters takes the newline and 5 of the 56 base64 digits; the 51 left are not a
  // multiple of four.
  const struct {
    const char *name;
    std::string text;
  } cases[] = {
      {"empty", ""},
      {"blank lines", "\n\n"},
      {"comment only", good.substr(0, nl + 1)},
      {"garbage", "not a key\n"},
      {"secret key", secret},
      {"signature", sig_[0]},
      {"a good key, then a broken one", good + good.substr(0, good.size() - 6) + "\n"},
      {"a good key, then text", good + "trailing\n"},
      {"too large", good + std::string(kMaxKeysText, '\n')},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<PublicKey> out;
    std::string error;
    EXPECT_FALSE(parsePublicKeys(c.text, out, &error));
    EXPECT_FALSE(error.empty());
    // A list is taken whole or not at all: even a good key ahead of the broken part must not
    // remain in out.
    EXPECT_TRUE(out.empty());
  }
}

TEST_F(SignifyTest, RefusesOneKeyNumberWithTwoKeys) {
  std::vector<PublicKey> b = keys(pub_[1]);
  std::vector<PublicKey> a = keys(pub_[0]);
  // A well-formed key record of 2 + 8 + 32 = 42 bytes, so the clash of numbers is the only reason
  // to refuse it. With two keys under one number, a signature's number would no longer settle
  // which key checks it.
  std::string record = "Ed";
  record.append(reinterpret_cast<const char *>(a[0].number.data()), 8);
  record.append(reinterpret_cast<const char *>(b[0].key.data()), 32);
  std::vector<PublicKey> out;
  std::string error;
  EXPECT_FALSE(parsePublicKeys(pub_[0] + formatBlock("b's key under a's number", record), out, &error));
  // The same key twice is only a repetition.
  EXPECT_TRUE(parsePublicKeys(pub_[0] + pub_[0], out, &error)) << error;
}

TEST_F(SignifyTest, FormatBlockWritesWhatSignifyWrites) {
  std::string record;
  std::string_view rest;
  std::string error;
  // "untrusted comment: " is 19 characters; what follows up to the newline is the bare comment,
  // since formatBlock adds the prefix itself.
  std::string comment = pub_[0].substr(19, pub_[0].find('\n') - 19);
  // 42 is the decoded size of a public key record. An empty rest shows that the block's final
  // newline was consumed as well.
  ASSERT_TRUE(readBlock(pub_[0], 42, record, &rest, &error)) << error;
  EXPECT_EQ(formatBlock(comment, record), pub_[0]);
  EXPECT_TRUE(rest.empty());
}

}  // namespace
