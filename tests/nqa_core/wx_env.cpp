// Starts wxBase once for the whole test program (threads and logging need it).
#include <gtest/gtest.h>
#include <wx/init.h>

namespace {

class WxEnvironment : public ::testing::Environment {
 public:
  void SetUp() override { ASSERT_TRUE(wxInitialize()); }
  void TearDown() override { wxUninitialize(); }
};

const auto* const g_env = ::testing::AddGlobalTestEnvironment(new WxEnvironment);

}  // namespace
