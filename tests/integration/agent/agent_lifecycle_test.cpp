// nq_agent running Lua application modules in the foreground: the order of
// init, main and shutdown, how their results become the exit status, and
// modules served from Lua code archives.
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>

#include <gtest/gtest.h>

#include "nq_test_sanitizer.h"
#include "nq_test_process.h"
#include "zip_writer.h"
#include "nq_test_temp.h"

namespace nqa::test {

using nq_test::ProgramResult;
using nq_test::RunProgram;
using nq_test::Slurp;

namespace {

const std::string kAgent = NQ_AGENT_PATH;

class AgentLifecycle : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = nq_test::MakeTempDir("nqa_life");
    ASSERT_FALSE(dir_.empty());
  }
  void TearDown() override { nq_test::RemoveTree(dir_); }

  void Module(const std::string& name, const std::string& body) {
    std::ofstream(dir_ + "/" + name + ".lua") << body;
  }
  // Runs the agent on the fixture modules under the application name.
  ProgramResult Agent(const std::string& appName, std::vector<std::string> more = {}) {
    std::vector<std::string> args = {"-w", dir_ + "/work", "-l", dir_ + "/?.lua", "-a", appName};
    args.insert(args.end(), more.begin(), more.end());
    return RunProgram(kAgent, args, dir_);
  }
  std::string dir_;
};

// A module whose functions print their names and return the given values
// (Lua expressions); "nil" leaves a function out, "error" raises.
std::string Fixture(const std::string& init, const std::string& main, const std::string& shutdown) {
  std::string body = "local M = {}\n";
  const std::pair<std::string, std::string> fns[] = {{"init", init}, {"main", main}, {"shutdown", shutdown}};
  for (const auto& [name, result] : fns) {
    if (result == "nil") continue;
    body += "function M." + name + "() io.write('" + name + ";') io.flush() ";
    body += result == "error" ? "error('" + name + " failed') end\n" : "return " + result + " end\n";
  }
  return body + "return M\n";
}

TEST_F(AgentLifecycle, StatusesOfInitMainAndShutdown) {
  struct Case {
    const char* init;
    const char* main;
    const char* shutdown;
    int status;
    const char* calls;
  } const cases[] = {
      {"0", "0", "0", 0, "init;main;shutdown;"},
      {"0", "5", "0", 5, "init;main;"},               // shutdown is skipped
      {"0", "'3'", "0", 3, "init;main;"},             // a numeric string counts
      {"0", "'abc'", "0", 0, "init;main;shutdown;"},  // anything else is 0
      {"0", "nil", "0", 0, "init;shutdown;"},
      {"0", "0", "7", 7, "init;main;shutdown;"},
      {"4", "0", "0", 4, "init;"},
      {"nil", "nil", "nil", 0, ""},
      {"0", "0", "nothing", 0, "init;main;shutdown;"},
      {"0", "256", "0", 255, "init;main;"},   // not read as success by the parent
      {"0", "2^32", "0", 255, "init;main;"},  // beyond int: still not success
      {"0", "-2^32", "0", 255, "init;main;"},
      {"0", "1e300", "0", 255, "init;main;"},
      {"0", "0.5", "0", 255, "init;main;"},
      {"0", "0/0", "0", 255, "init;main;"},  // not a number is not 0 either
  };
  for (const char* appName : {"nq_agent", "other"}) {  // the agent ends by its main loop
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(appName) + " " + c.init + "/" + c.main + "/" + c.shutdown);
      Module(appName, Fixture(c.init, c.main, c.shutdown));
      const ProgramResult r = Agent(appName);
      EXPECT_EQ(r.status, c.status) << r.err;
      EXPECT_EQ(r.out, c.calls);
      // Only the agent itself announces its start.
      EXPECT_EQ(r.err.find("NQA 7.3.0.1180 starting.") != std::string::npos, std::string(appName) == "nq_agent")
          << r.err;
    }
  }
}

TEST_F(AgentLifecycle, LuaErrorsEndTheRunWithTheInterpreterCode) {
  Module("other", Fixture("0", "error", "0"));
  ProgramResult r = Agent("other");
  EXPECT_EQ(r.status, 2);  // a run-time error
  EXPECT_EQ(r.out, "init;main;");
  EXPECT_NE(r.err.find("main failed"), std::string::npos) << r.err;

  Module("broken", "return {\n");
  r = Agent("broken");
  EXPECT_NE(r.status, 0);
  EXPECT_NE(r.err.find("broken"), std::string::npos) << r.err;

  // A name that would end a long bracket string is still only a module name.
  r = Agent("x]]os.exit(7)--");
  EXPECT_EQ(r.status, 2) << r.err;
  EXPECT_NE(r.err.find("module 'x]]os.exit(7)--' not found"), std::string::npos) << r.err;

  r = Agent("missing_module");
  EXPECT_NE(r.status, 0);
  EXPECT_NE(r.err.find("missing_module"), std::string::npos) << r.err;
}

TEST_F(AgentLifecycle, ArgTableAndDomReachTheModule) {
  Module("other",
         "return { main = function()\n"
         "  io.write(arg[-1], '|', arg[0], '|', arg[1], '|', arg[2], '|', tostring(arg[3]), '|')\n"
         "  io.write(tostring(dom == dom0), '|', tostring(dom ~= nil))\n"
         "  return 0 end }\n");
  const ProgramResult r = Agent("other", {"--", "x", "y"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "other|other|x|y|nil|true|true");
}

// SQLite is no part of a run that writes no event: it is loaded by the first
// event, which is then stored as usual.
TEST_F(AgentLifecycle, SqliteIsLoadedByTheFirstEvent) {
  Module("other",
         "local function loaded()\n"
         "  local f = io.open('/proc/self/maps') local maps = f:read('*a') f:close()\n"
         "  return tostring(maps:find('libsqlite3', 1, true) ~= nil) end\n"
         "return { main = function()\n"
         "  io.write(loaded(), '|', tostring(dom:writeEvent('first', 9001, 0)), '|', loaded())\n"
         "  return 0 end }\n");
  const ProgramResult r = Agent("other");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "false|true|true") << r.err;
  struct stat st {};
  EXPECT_EQ(stat((dir_ + "/work/agent_events.db").c_str(), &st), 0);
  EXPECT_GT(st.st_size, 0);
}

TEST_F(AgentLifecycle, UnitTestModeRunsTheScriptUnderTheRunner) {
  Module("other", Fixture("0", "99", "0"));  // main must not run
  std::ofstream(dir_ + "/test_pass.lua") << "TestPass = {}\nfunction TestPass:testOne() end\n";
  std::ofstream(dir_ + "/test_fail.lua") << "TestFail = {}\nfunction TestFail:testOne() error('no') end\n";

  ProgramResult r = Agent("other", {"-u", dir_ + "/test_pass.lua"});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("init;"), std::string::npos);
  EXPECT_EQ(r.out.find("main;"), std::string::npos);
  EXPECT_NE(r.out.find("shutdown;"), std::string::npos);

  r = Agent("other", {"-u", dir_ + "/test_*.lua"});
  EXPECT_EQ(r.status, 1) << r.out << r.err;  // one failing test
  EXPECT_EQ(r.out.find("shutdown;"), std::string::npos);

  // A path with a quote and a backslash reaches the runner as it is.
  const std::string odd = dir_ + "/we\"ird\\name.lua";
  std::ofstream(odd) << "TestOdd = {}\nfunction TestOdd:testOne() end\n";
  r = Agent("other", {"-u", odd});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("Ran 1 tests"), std::string::npos) << r.out;

  r = Agent("other", {"-U"});  // --test alone: main runs
  EXPECT_EQ(r.status, 99);
}

}  // namespace
}  // namespace nqa::test

namespace nqa::test {
namespace {

TEST_F(AgentLifecycle, ModulesComeFromTheArchiveList) {
  // lib.nqe: the application module "zipapp" and a helper module; the helper
  // is also a file on the Lua path, which the archive shadows.
  ziptest::WriteFile(dir_ + "/lib.nqe",
                     ziptest::Build({ziptest::File("zipapp.lua",
                                                   "return { main = function() io.write('zipapp;',"
                                                   " require('helper.text')) return 0 end }",
                                                   true),
                                     ziptest::File("helper/text.lua", "return 'archive'")}));
  std::system(("mkdir -p '" + dir_ + "/helper' '" + dir_ + "/ext' '" + dir_ + "/old'").c_str());
  std::ofstream(dir_ + "/helper/text.lua") << "return 'disk'";
  Module("ondisk", "return { main = function() io.write('ondisk;', require('helper.text')) return 0 end }");
  std::system(("cp '" + dir_ + "/lib.nqe' '" + dir_ + "/ext/lib.nqe' && cp '" + dir_ + "/lib.nqe' '" + dir_ +
               "/old/lib.nqe'")
                  .c_str());
  std::ofstream(dir_ + "/ext/lib.nqe.version") << "name: lib\nversion: 7.3.0-1\n";
  std::ofstream(dir_ + "/old/lib.nqe.version") << "version: 7.2.9-1\n";

  struct Case {
    const char* appName;
    std::vector<std::string> options;
    int status;
    const char* out;
    // Expected in standard error ("" for nothing in particular). The warnings
    // are logged on the script thread, which then ends the process itself:
    // they must not be lost on the way.
    const char* err;
  } const cases[] = {
      {"ondisk", {}, 0, "ondisk;disk", ""},
      {"ondisk", {"-z", dir_ + "/lib.nqe"}, 0, "ondisk;archive", ""},
      {"zipapp", {"-z", dir_ + "/lib.nqe"}, 0, "zipapp;archive", ""},
      {"zipapp",
       {"-z", "$NQA_TEST_DIR/l?b.nqe"},
       2,
       "",  // a wildcard match needs a version file
       "does not have a corresponding '.version' file"},
      {"zipapp", {"-z", dir_ + "/ext/*.nqe"}, 0, "zipapp;archive", ""},
      {"zipapp", {"-z", dir_ + "/old/*.nqe"}, 2, "", "doesn't match ours (7.3.0)"},
      {"zipapp", {"-e", dir_ + "/ext"}, 0, "zipapp;archive", ""},
      {"zipapp", {"-e", dir_ + "/old"}, 2, "", "module 'zipapp' not found"},
  };
  for (const Case& c : cases) {
    std::string options;
    for (const std::string& o : c.options) options += o + " ";
    SCOPED_TRACE(std::string(c.appName) + " " + options);
    std::vector<std::string> args = {"-w", dir_ + "/work", "-l", dir_ + "/?.lua", "-a", c.appName};
    args.insert(args.end(), c.options.begin(), c.options.end());
    const ProgramResult r = RunProgram(kAgent, args, dir_, {"NQA_TEST_DIR=" + dir_});
    EXPECT_EQ(r.status, c.status) << r.err;
    EXPECT_EQ(r.out, c.out);
    EXPECT_NE(r.err.find(c.err), std::string::npos) << r.err;
  }
}

// SIGINT and SIGTERM both end a foreground agent at once, in the middle of
// its main, with 0.
TEST_F(AgentLifecycle, InterruptOrTerminationEndsTheForegroundAgentWithZero) {
  Module("nq_agent",
         "return { main = function() io.write('main;') io.flush()\n"
         "  local stop = os.time() + 20\n"
         "  while os.time() < stop do end\n"
         "  return 9 end }\n");
  for (int signal : {SIGINT, SIGTERM}) {
    SCOPED_TRACE(signal);
    const std::string out = dir_ + "/out";
    unlink(out.c_str());
    nq_test::ChildSetup setup;
    setup.out = out;
    setup.err = "/dev/null";
    const pid_t pid = nq_test::StartProgram(kAgent, {"-w", dir_ + "/work", "-l", dir_ + "/?.lua"}, setup);
    ASSERT_GT(pid, 0);
    for (int i = 0; i < 200 && Slurp(out).find("main;") == std::string::npos; ++i) usleep(50000);
    EXPECT_EQ(Slurp(out), "main;");
    kill(pid, signal);
    const auto sent = std::chrono::steady_clock::now();
    int raw = 0;
    waitpid(pid, &raw, 0);
    EXPECT_LT(std::chrono::steady_clock::now() - sent, std::chrono::seconds(5));
    ASSERT_TRUE(WIFEXITED(raw));
    EXPECT_EQ(WEXITSTATUS(raw), 0);
  }
}

// With too few descriptors for its start-up the agent ends with an error it
// has logged, never by a fault; an event it could not record is logged.
TEST_F(AgentLifecycle, LowDescriptorLimitsEndCleanly) {
  if (nq_test::kUnderSanitizer) GTEST_SKIP() << "the sanitizer's runtime needs descriptors of its own";
  Module("nq_agent",
         "return { main = function()\n"
         "  io.write(dom:writeEvent('limits', 5001, 0) and 'written' or 'NOT written') io.flush()\n"
         "  return 0 end }\n");
  for (rlim_t limit = 4; limit <= 10; ++limit) {
    SCOPED_TRACE(limit);
    const ProgramResult r = RunProgram(kAgent,
                                       {"-w", dir_ + "/work" + std::to_string(limit), "-l", dir_ + "/?.lua"}, dir_,
                                       {}, 30, [limit] {
                                         const rlimit rl{limit, limit};
                                         setrlimit(RLIMIT_NOFILE, &rl);
                                       });
    EXPECT_LT(r.status, 128) << r.err;
    if (r.status != 0) {
      EXPECT_NE(r.err.find("Error"), std::string::npos) << r.err;
    }
    if (r.out == "NOT written") {
      EXPECT_NE(r.err.find("Agent event 5001 not recorded"), std::string::npos) << r.err;
    }
    if (r.status == 71) {
      EXPECT_NE(r.err.find("Error: Cannot create the main event loop; exiting"), std::string::npos) << r.err;
    }
  }
}

// A crash ends the agent by its signal whatever sits at the dump path; the
// dump goes only into a new file of its own (an earlier dump is replaced),
// and a path it cannot use is named in the log. Another file reached through
// the path (a hard link, a symlink) is never written.
TEST_F(AgentLifecycle, CrashEndsTheAgentWhateverSitsAtTheDumpPath) {
  Module("nq_agent",
         "return { main = function() io.write('main;') io.flush()\n"
         "  local stop = os.time() + 20\n"
         "  while os.time() < stop do end\n"
         "  return 9 end }\n");
  const std::string work = dir_ + "/work", out = dir_ + "/out", dump = work + "/diag/nq_agent.mdmp";
  const std::string victim = dir_ + "/victim";
  struct Case {
    const char* name;
    std::function<void()> plant;
    bool dumped;
  } const cases[] = {
      {"nothing", [] {}, true},
      {"an earlier dump", [&] { std::ofstream(dump) << "old dump"; }, true},
      {"a FIFO nobody reads", [&] { ASSERT_EQ(mkfifo(dump.c_str(), 0600), 0); }, false},
      {"a hard link", [&] { ASSERT_EQ(link(victim.c_str(), dump.c_str()), 0); }, false},
      {"a symlink", [&] { ASSERT_EQ(symlink(victim.c_str(), dump.c_str()), 0); }, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    nq_test::RemoveTree(work);
    ASSERT_EQ(mkdir(work.c_str(), 0700), 0);
    ASSERT_EQ(mkdir((work + "/diag").c_str(), 0700), 0);
    std::ofstream(victim) << "victim";
    c.plant();
    unlink(out.c_str());
    nq_test::ChildSetup setup;
    setup.out = out;
    setup.err = "/dev/null";
    setup.inChild = [] {
      const rlimit noCore{0, 0};
      setrlimit(RLIMIT_CORE, &noCore);
    };
    const pid_t pid = nq_test::StartProgram(kAgent, {"-w", work, "-l", dir_ + "/?.lua"}, setup);
    ASSERT_GT(pid, 0);
    for (int i = 0; i < 200 && Slurp(out).find("main;") == std::string::npos; ++i) usleep(50000);
    EXPECT_EQ(Slurp(out), "main;");
    kill(pid, SIGSEGV);
    int raw = 0;
    for (int i = 0; i < 100 && waitpid(pid, &raw, WNOHANG) == 0; ++i) usleep(50000);
    if (kill(pid, 0) == 0) {  // still there after 5 s: the handler is stuck
      kill(pid, SIGKILL);
      waitpid(pid, &raw, 0);
    }
    ASSERT_TRUE(WIFSIGNALED(raw));
    EXPECT_EQ(WTERMSIG(raw), SIGSEGV);
    EXPECT_EQ(Slurp(victim), "victim");
    const std::string noDump = "no crash dump: '" + dump + "' cannot be created as a new file";
    if (c.dumped) {
      EXPECT_EQ(Slurp(dump).rfind("nq_agent crashed\nsignal: 11", 0), 0u) << Slurp(dump);
    } else {
      EXPECT_NE(Slurp(work + "/nq_agent.log").find(noDump), std::string::npos) << Slurp(work + "/nq_agent.log");
    }
  }
}

}  // namespace
}  // namespace nqa::test
