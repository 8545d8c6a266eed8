// nq_agent run end to end: its help text, and how it ends on bad input.
#include <gtest/gtest.h>

#include "run_program.h"

namespace nqa::test {
namespace {

const std::string kAgent = NQ_AGENT_PATH;

class AgentCli : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/nqa_cli_XXXXXX";
    dir_ = mkdtemp(tmpl);
  }
  void TearDown() override { std::system(("rm -rf '" + dir_ + "'").c_str()); }
  ProgramResult Agent(std::vector<std::string> args) {
    args.insert(args.begin(), {"-w", dir_ + "/work"});
    return RunProgram(kAgent, args, dir_);
  }
  std::string dir_;
};

TEST_F(AgentCli, HelpListsEveryOptionAndEndsWith255) {
  const ProgramResult r = Agent({"--help"});
  EXPECT_EQ(r.status, 255);
  const std::string usage = r.out + r.err;
  for (const char* text : {
           "--appname=<str>",
           "the name of this application (default is based on the name of the executable file).",
           "--background", "run as a Windows service or Unix daemon process.",
           "--lua_cpath=<str>",
           "add the supplied value at the front of the search path for Lua C libraries.",
           "--domain_var=<str>", "sets domain variable; name=value format.",
           "--extdir=<str>",
           "extension folder. All *.nqe files from this folder are added to the Lua search path.",
           "--install_plugins",
           "install all *.nqp files found in the same folder as the executable.",
           "--lua_path=<str>",
           "add the supplied value at the front of the search path for Lua libraries.",
           "--plugins=<str>", "comma delimited list of plugins to enable.",
           "--trace=<str>",
           "enable tracing for the specified set of module names, separated by commas.",
           "--workdir=<str>", "working directory where this instance's data files are stored.",
           "--unittest=<str>", "runs the Lua script (possibly wildcarded) under LuaUnit.",
           "-U, --test",
           "--zippath=<str>",
           "list of ZIP archives of Lua code (possibly wildcarded), separated by semi-colons.",
           "[-- script-param [script-param ...]...]", "--verbose"}) {
    EXPECT_NE(usage.find(text), std::string::npos) << "missing: " << text << "\n" << usage;
  }
}

TEST_F(AgentCli, BadOptionsEndWithUsageAnd255) {
  struct Case {
    std::vector<std::string> args;
    const char* message;
  } const cases[] = {
      {{"--no-such-option"}, "Unknown long option 'no-such-option'"},
      {{"-X"}, "Unknown option 'X'"},
      {{"--appname"}, "Option 'appname' requires a value."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[0]);
    const ProgramResult r = Agent(c.args);
    EXPECT_EQ(r.status, 255);
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    EXPECT_NE((r.out + r.err).find("Usage:"), std::string::npos) << r.out << r.err;
  }
}

}  // namespace
}  // namespace nqa::test
