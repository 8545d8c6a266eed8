// zourelay_mksource --series: versions of one pattern package that each change
// a small share of the one before, repeatably, so that a patch between two
// versions is a small part of a full download.
#include "description.h"
#include "patch.h"
#include "samples.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>
#include "nq_test_process.h"
#include "nq_test_temp.h"

using namespace zourelay;

namespace {

// zourelay_mksource with the arguments, its output set aside; its exit
// status (see nq_test::RunProgram).
int mksource(std::vector<std::string> args) {
  // The program run is NQ_TARGET_RUN, so the tool's own path has to come first among the
  // arguments, ahead of its options.
  args.insert(args.begin(), NQ_MKSOURCE);
  return nq_test::RunProgram(NQ_TARGET_RUN, args).status;
}

// Compares position by position and stops at the end of the shorter text, so a longer tail adds
// nothing: "abcd" against "abxdef" gives 1. Bytes that merely shift place count as changed.
size_t differingBytes(const std::string &a, const std::string &b) {
  size_t n = 0;
  for (size_t i = 0; i < a.size() && i < b.size(); ++i) n += a[i] != b[i];
  return n;
}

// The one component a version's source offers, checked against its package.
Component versionComponent(const std::string &source, size_t version) {
  Description d;
  std::string error;
  EXPECT_TRUE(parseDescription(nq_test::Slurp(source + "/server.ini"), d, &error)) << error;
  // Guards the [0] lookups below. An ASSERT macro cannot be used in a function that returns a
  // value, so the failure is recorded and an empty component returned.
  if (d.products.size() != 1 || d.products[0].components.size() != 1) {
    ADD_FAILURE() << source << " should offer one component";
    return {};
  }
  Component c = d.products[0].components[0];
  EXPECT_TRUE(sameItem(c.item, samples::seriesItem(version)));
  std::string package = source + "/packages/" + c.file;
  // Ties the description to the file on disk, so callers can let c.size and c.sha256 stand for the
  // package itself.
  EXPECT_EQ(nq_test::Slurp(package).size(), c.size);
  EXPECT_EQ(samples::sha256OfFile(package), c.sha256);
  return c;
}

class SeriesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = nq_test::MakeTempDir("series_test");
    // A fatal failure here keeps the test body from running with an empty dir_, where paths such
    // as "/v1" would point at the root folder.
    ASSERT_FALSE(dir_.empty());
  }
  void TearDown() override { ASSERT_TRUE(nq_test::RemoveTree(dir_)); }
  std::string dir_;
};

TEST_F(SeriesTest, DefaultSeriesChangesAboutTwoPercentAndPatchesSmall) {
  ASSERT_EQ(mksource({"--series", "3", dir_}), 0);
  std::vector<Component> components;
  for (size_t k = 1; k <= 3; ++k) components.push_back(versionComponent(dir_ + "/v" + std::to_string(k), k));
  // components counts from 0 and versions from 1, so components[k - 1] is the old version k and
  // components[k] the new version k + 1.
  for (size_t k = 1; k < 3; ++k) {
    SCOPED_TRACE("v" + std::to_string(k) + " to v" + std::to_string(k + 1));
    std::string oldPath = dir_ + "/v" + std::to_string(k) + "/packages/" + components[k - 1].file;
    std::string newPath = dir_ + "/v" + std::to_string(k + 1) + "/packages/" + components[k].file;
    std::string oldBytes = nq_test::Slurp(oldPath), newBytes = nq_test::Slurp(newPath);
    ASSERT_GE(newBytes.size(), size_t(10) << 20);
    ASSERT_EQ(oldBytes.size(), newBytes.size());
    double changed = double(differingBytes(oldBytes, newBytes)) / double(newBytes.size());
    // For a package of exactly 10 MiB, 1.5 to 2.5 percent is roughly 157,000 to 262,000 bytes.
    EXPECT_GT(changed, 0.015);
    EXPECT_LT(changed, 0.025);

    PatchResult built = buildPatch(oldPath, newPath, dir_ + "/patch");
    ASSERT_TRUE(built.ok()) << built.message;
    EXPECT_LT(double(built.size), 0.1 * double(newBytes.size()));
    // The output is judged by its hash alone: versionComponent has already matched that hash to
    // the new package.
    PatchResult applied = applyPatch(oldPath, dir_ + "/patch", dir_ + "/out", components[k].size);
    ASSERT_TRUE(applied.ok()) << applied.message;
    EXPECT_EQ(applied.sha256, components[k].sha256);
  }
}

TEST_F(SeriesTest, SizeAndChangeRateAreOptionsAndRunsRepeat) {
  const struct {
    const char *change;
    // Both bounds are inclusive, so "0" passes with no byte changed, and its upper bound still
    // allows about 200 bytes of a 200,000 byte package.
    double low, high;  // share of the package's bytes that differ
  } cases[] = {{"5", 0.04, 0.06}, {"0.5", 0.003, 0.007}, {"0", 0, 0.001}};
  for (const auto &c : cases) {
    SCOPED_TRACE(std::string("--change ") + c.change);
    // The rate is part of the folder name because all cases share one dir_.
    std::string a = dir_ + "/a" + c.change, b = dir_ + "/b" + c.change;
    for (const std::string &folder : {a, b})
      ASSERT_EQ(mksource({"--series", "2", "--size", "200000", "--change", c.change, folder}), 0);
    Component v1 = versionComponent(a + "/v1", 1), v2 = versionComponent(a + "/v2", 2);
    std::string one = nq_test::Slurp(a + "/v1/packages/" + v1.file),
                two = nq_test::Slurp(a + "/v2/packages/" + v2.file);
    EXPECT_GT(one.size(), 200000u);
    EXPECT_LT(one.size(), 201000u);
    double changed = double(differingBytes(one, two)) / double(two.size());
    EXPECT_GE(changed, c.low);
    EXPECT_LE(changed, c.high);
    // A second run writes the same bytes.
    EXPECT_EQ(nq_test::Slurp(b + "/v1/server.ini"), nq_test::Slurp(a + "/v1/server.ini"));
    EXPECT_EQ(nq_test::Slurp(b + "/v2/server.ini"), nq_test::Slurp(a + "/v2/server.ini"));
  }
}

TEST_F(SeriesTest, BadOptionsAreRefused) {
  const std::vector<std::vector<std::string>> cases = {
      {"--series", "0", dir_},
      {"--series", "two", dir_},
      {"--series", "2", "--change", "101", dir_},
      {"--series", "2", "--change", "-1", dir_},
      {"--series", "2", "--change", "2x", dir_},
      {"--series", "2", "--change", "", dir_},
      {"--series", "2", "--components", "3", dir_},
      {"--series", "2"},
  };
  for (const auto &args : cases) {
    std::string line;
    for (const std::string &a : args) line += a + " ";
    // Asks for exactly 2, so a run that fails with another status does not pass as a refusal.
    EXPECT_EQ(mksource(args), 2) << line;
  }
  // One check after the loop covers every case that names a folder, since they all name dir_.
  EXPECT_EQ(nq_test::Slurp(dir_ + "/v1/server.ini"), "");
}

}  // namespace
