// Through the shared library, as a host sees it: the stand-in host's
// functions are taken from this program, and host and library share one
// engine.
#include <stdlib.h>
#include <unistd.h>

#include "hc_test_util.h"
#include "healthcheck/hc_c_iface.h"

namespace {

using hctest::eventually;
using hctest::reportWanted;
using hctest::wanted;

// The engine is made once per process, so this is the one test here.
TEST(SharedLibrary, FirstCallReadsTheFileOnceAndHostAndLibraryShareTheEngine) {
  const std::string dir = nq_test::MakeTempDir("hc_shared");
  ASSERT_FALSE(dir.empty());
  ASSERT_EQ(chdir(dir.c_str()), 0);
  hchost::captureLog();
  hchost::setLogMask(0xFFFFFFFFu);
  // Disconnected at the last run.
  hctest::writeFile("health_state", std::string("\0\0\0\2\2\0\0\0\0\0", 10));

  ASSERT_EQ(InitHCEngine(), 0);
  DoHealthCheck();  // nothing registered yet: no pass
  EXPECT_TRUE(hchost::logged("No service is registered on category 0, give up"));
  HCEngine& engine = Singleton<HCEngine>::GetInstance();
  EXPECT_EQ(hctest::countLogged("Read health state for category[0]=0x02"), 1u);

  static hc_srv_data_t service;
  FiniHCEngine();  // registration comes before the check thread
  engine.InitHCSrvData(0, 1, &service, reportWanted, nullptr);
  engine.RegisterSrv(&service);
  ASSERT_EQ(InitHCEngine(), 0);
  ASSERT_TRUE(eventually([] {
    DoHealthCheck();
    return !hchost::events().empty();
  }));
  std::vector<hchost::Event> events = hchost::events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].status, 1u);
  EXPECT_EQ(events[0].message, "Orvane and Tessly are connected");
  EXPECT_EQ(hctest::countLogged("Read health state for category[0]"), 1u);
  EXPECT_EQ(HCEngine::MaxRetryCount, 3);
  FiniHCEngine();
  EXPECT_TRUE(eventually([] { return hctest::readFile("health_state")[4] == 1; }));
  unlink("health_state");
  ASSERT_EQ(chdir("/"), 0);
  rmdir(dir.c_str());
}

}  // namespace
