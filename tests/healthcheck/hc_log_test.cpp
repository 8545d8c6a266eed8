/*
 * Checks the layout of a line written by HC_LOG and how the host's mask filters severities, where
 * bit n of the mask lets severity n through.
 */
#include "hc_log.h"

#include "hc_test_util.h"

namespace {

using hctest::HcTest;

TEST_F(HcTest, MessageHasSeverityTextAndSourcePlace) {
  // HC_LOG must stay on the very next line, or the expected number is wrong.
  int line = __LINE__ + 1;
  HC_LOG(kHcNotice, "value %d of %s", 7, "x");
  std::vector<std::string> lines = hchost::logLines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], "[nq_am/5] | value 7 of x | hc_log_test.cpp:" + std::to_string(line) + ":TestBody");
}

TEST_F(HcTest, OnlySeveritiesInTheMaskAreLoggedAndTheMaskIsReadEachTime) {
  hchost::setLogMask(1u << kHcError);
  HC_LOG(kHcDebug, "debug dropped");
  HC_LOG(kHcError, "error kept");
  hchost::setLogMask(1u << kHcDebug);
  HC_LOG(kHcDebug, "debug kept");
  HC_LOG(kHcError, "error dropped");
  // An empty mask drops even critical messages, so two lines remain in total.
  hchost::setLogMask(0);
  HC_LOG(kHcCritical, "nothing");
  std::vector<std::string> lines = hchost::logLines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].rfind("[nq_am/3] | error kept | ", 0), 0u) << lines[0];
  EXPECT_EQ(lines[1].rfind("[nq_am/7] | debug kept | ", 0), 0u) << lines[1];
}

}  // namespace
