// nq_agent run end to end: its help text, how it ends on bad input, the
// domain variables, and the working folder it accepts.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>

#include <gtest/gtest.h>

#include "nq_test_process.h"
#include "nq_test_temp.h"

namespace nqa::test {

using nq_test::ProgramResult;
using nq_test::RunProgram;
using nq_test::Slurp;

namespace {

// Each test starts the agent as a child process and judges it by its exit status, its captured
// output and, where it matters, the files it leaves behind. Tests of the option parser alone go
// through Agent(), while tests that need Lua first write a script with Module() and then call
// Run(). Most of those scripts print "main;", so its absence from the output shows that the
// command line, folder or file was refused before any application code ran. Planted folders, FIFOs
// and links have to be in place before the run, because the agent examines them while starting.
const std::string kAgent = NQ_AGENT_PATH;

class AgentCli : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = nq_test::MakeTempDir("nqa_cli");
    // With an empty name the paths built from it would start at the root, "/work" for example, so
    // the fatal assertion keeps the test body from running.
    ASSERT_FALSE(dir_.empty());
  }
  void TearDown() override { nq_test::RemoveTree(dir_); }
  ProgramResult Agent(std::vector<std::string> args) {
    // The working folder is only named here, not created, which lets a test check whether the
    // agent made it.
    args.insert(args.begin(), {"-w", dir_ + "/work"});
    return RunProgram(kAgent, args, dir_);
  }
  // Runs the agent on the fixture module (see Module) in the working folder
  // work, bounded in time so that an agent that waits for ever fails the test.
  ProgramResult Run(const std::string& work, std::vector<std::string> more = {},
                    const std::vector<std::string>& env = {}) {
    std::vector<std::string> args = {"-w", work, "-l", dir_ + "/?.lua"};
    // Extra arguments follow the four fixed ones, so a "--" in them ends the agent's own options
    // without hiding -w and -l.
    args.insert(args.end(), more.begin(), more.end());
    return RunProgram(kAgent, args, dir_, env, 30);
  }
  // Run() passes no application name, so the agent looks for the module named after its
  // executable, and "/?.lua" resolves to this file. The temporary stream is closed at the end of
  // the statement, so the text is on disk before the agent starts.
  void Module(const std::string& body) { std::ofstream(dir_ + "/nq_agent.lua") << body; }
  std::string dir_;
};

TEST_F(AgentCli, HelpListsEveryOptionAndEndsWith255) {
  const ProgramResult r = Agent({"--help"});
  EXPECT_EQ(r.status, 255);
  // The streams are joined because the test leaves open which of them carries the help.
  const std::string usage = r.out + r.err;
  for (const char* text : {"--appname=<str>",
                           "the name of this application (default is based on the name of the executable file).",
                           "--background",
                           "run as a Windows service or Unix daemon process.",
                           "--lua_cpath=<str>",
                           "add the supplied value at the front of the search path for Lua C libraries.",
                           "--domain_var=<str>",
                           "sets domain variable; name=value format.",
                           "--extdir=<str>",
                           "extension folder. All *.nqe files from this folder are added to the Lua search path.",
                           "--install_plugins",
                           "install all *.nqp files found in the same folder as the executable.",
                           "--lua_path=<str>",
                           "add the supplied value at the front of the search path for Lua libraries.",
                           "--plugins=<str>",
                           "comma delimited list of plugins to enable.",
                           "--trace=<str>",
                           "enable tracing for the specified set of module names, separated by commas.",
                           "--workdir=<str>",
                           "working directory where this instance's data files are stored.",
                           "--unittest=<str>",
                           "runs the Lua script (possibly wildcarded) under LuaUnit.",
                           "-U, --test",
                           "--zippath=<str>",
                           "list of ZIP archives of Lua code (possibly wildcarded), separated by semi-colons.",
                           "[-- script-param [script-param ...]...]",
                           "--verbose"}) {
    EXPECT_NE(usage.find(text), std::string::npos) << "missing: " << text << "\n" << usage;
  }
}

TEST_F(AgentCli, VersionIsPrintedWithStatus0AndNothingMade) {
  for (const char* option : {"--version", "-V"}) {
    SCOPED_TRACE(option);
    const ProgramResult r = Agent({option});
    EXPECT_EQ(r.status, 0) << r.err;
    // "nq_agent A.B.C.D\n", four numbers.
    unsigned parts[4] = {};
    // %n stores the number of characters read only when the scan gets that far; after an early
    // stop the value stays -1 and cannot equal the output's length. sscanf does not count %n in
    // its result, hence 4 and not 5.
    int used = -1;
    EXPECT_EQ(sscanf(r.out.c_str(), "nq_agent %u.%u.%u.%u\n%n", &parts[0], &parts[1], &parts[2], &parts[3], &used),
              4)
        << r.out;
    // Rejects text after the version: "nq_agent 7.3.0.1180\n" has 20 characters, and all 20 must
    // be consumed.
    EXPECT_EQ(used, static_cast<int>(r.out.size())) << r.out;
    // The scan alone is too lenient, since "\n" in a format matches any run of white space, even
    // none, and %u skips leading blanks. Searching from index 9, just past "nq_agent ", the first
    // blank or newline must be the last character, index 19 for "nq_agent 7.3.0.1180\n". A missing
    // newline, a second one or a space between the numbers fails here.
    EXPECT_EQ(r.out.find_first_of(" \n", 9), r.out.size() - 1) << r.out;
    EXPECT_EQ(r.err, "");
    EXPECT_NE(access((dir_ + "/work").c_str(), F_OK), 0) << "asking for the version makes no working folder";
  }
  const ProgramResult help = Agent({"--help"});
  EXPECT_NE((help.out + help.err).find("-V, --version"), std::string::npos);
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
    // The case's arguments come last on the command line, so "--appname" has nothing after it to
    // take as its value.
    const ProgramResult r = Agent(c.args);
    EXPECT_EQ(r.status, 255);
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    EXPECT_NE((r.out + r.err).find("Usage:"), std::string::npos) << r.out << r.err;
  }
}

TEST_F(AgentCli, EachDomainVariableIsSet) {
  Module(
      "return { main = function()\n"
      "  io.write(tostring(dom:get('a')), '|', tostring(dom:get('b')), '|', tostring(dom:get('c')))\n"
      "  return 0 end }\n");
  // "bad" has no "=", so it is skipped with a warning and the run still ends with 0. Nothing sets
  // c, which Lua therefore prints as nil.
  const ProgramResult r = Run(dir_ + "/work", {"-d", "a=1", "-d", "b=2", "-d", "bad", "--domain_var", "a=3"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "3|2|nil");  // in order: the later a wins
  EXPECT_NE(r.err.find("Ignoring invalid domain variable"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find(" 'bad': expected name=value format\n"), std::string::npos) << r.err;
}

// Arguments are UTF-8 whatever the caller's locale says; a service or a cron
// job runs with none at all.
const std::vector<std::string> kLocales[] = {
    {}, {"LC_ALL=C"}, {"LC_ALL=POSIX"}, {"LANG=", "LC_ALL=", "LC_CTYPE="}, {"LC_ALL=C.UTF-8"}};

TEST_F(AgentCli, ArgumentThatIsNotTextRefusesTheCommandLine) {
  Module("return { main = function() io.write('main;', tostring(arg[1])) return 0 end }\n");
  // Only the first case below names this folder, after its bad argument. If the agent dropped that
  // argument and carried on, the folder could appear.
  const std::string elsewhere = dir_ + "/elsewhere";
  // The bad bytes sit in an option's value, in a script parameter after "--", and at the end of a
  // value. The bytes fe and ff occur nowhere in UTF-8, and c3 opens a two-byte character that
  // needs one more byte.
  const std::vector<std::string> cases[] = {
      {"-d", "x=\xff", "-w", elsewhere, "--", "p1"},  // the options after it would shift
      {"--", "p\xfe\xff", "p2"},
      {"-t", "Appl\xc3"},  // cut off in the middle of a character
  };
  for (const auto& locale : kLocales) {
    SCOPED_TRACE(locale.empty() ? "inherited locale" : locale[0]);
    for (const auto& args : cases) {
      SCOPED_TRACE(args[1]);
      const ProgramResult r = Run(dir_ + "/work", args, locale);
      EXPECT_EQ(r.status, 255);
      EXPECT_EQ(r.out.find("main;"), std::string::npos) << r.out;
      EXPECT_NE(r.err.find("is not valid text"), std::string::npos) << r.err;
      EXPECT_NE((r.out + r.err).find("Usage:"), std::string::npos) << r.out << r.err;
    }
    // Valid UTF-8 reaches Lua byte for byte.
    const ProgramResult ok = Run(dir_ + "/work", {"--", "caf\xc3\xa9 \xe2\x82\xac"}, locale);
    EXPECT_EQ(ok.status, 0) << ok.err;
    EXPECT_EQ(ok.out, "main;caf\xc3\xa9 \xe2\x82\xac");
  }
  // Run() puts -w, the folder, -l and the Lua path first, so -d is argument 5 and its value
  // argument 6. The message must show the bad byte as the four characters \xff, not as the raw
  // byte.
  EXPECT_NE(Run(dir_ + "/work", {"-d", "x=\xff"}).err.find("Argument 6 ('x=\\xff')"), std::string::npos);
  struct stat st;
  EXPECT_NE(stat(elsewhere.c_str(), &st), 0) << "no working folder from a shifted option";
}

TEST_F(AgentCli, WorkingFolderThatOthersControlIsRefused) {
  Module("return { main = function() io.write('main;') return 0 end }\n");
  // Each refused case breaks one rule only: "foreign" has the strict mode 0700 but another owner,
  // the others have the right owner but a write bit for group or others. "own" shows that read
  // access for others (0755) is accepted.
  struct Case {
    const char* name;
    mode_t mode;
    uid_t owner;  // -1: the test's own user
    const char* reason;
  } const cases[] = {
      {"foreign", 0700, 65534, "it belongs to another user (uid 65534)"},
      {"group", 0770, static_cast<uid_t>(-1), "group or others may write to it (mode 0770)"},
      {"other", 0702, static_cast<uid_t>(-1), "group or others may write to it (mode 0702)"},
      {"sticky", 01777, static_cast<uid_t>(-1), "group or others may write to it (mode 1777)"},
      {"own", 0755, static_cast<uid_t>(-1), nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string work = dir_ + "/" + c.name;
    ASSERT_EQ(mkdir(work.c_str(), 0700), 0);
    if (c.owner != static_cast<uid_t>(-1)) {
      // Giving a folder to another user needs privilege on Linux, so without it the assertion ends
      // the test here.
      ASSERT_EQ(chown(work.c_str(), c.owner, c.owner), 0);
    }
    // mkdir's mode is reduced by the umask: under 022, a requested 0770 would become 0750 and the
    // group could not write. chmod sets the exact bits.
    ASSERT_EQ(chmod(work.c_str(), c.mode), 0);
    const ProgramResult r = Run(work);
    struct stat st;
    if (c.reason == nullptr) {
      EXPECT_EQ(r.status, 0) << r.err;
      EXPECT_EQ(r.out, "main;");
      // Shows that an accepted folder does get a log, which gives meaning to the check below that
      // a refused one has none.
      EXPECT_EQ(stat((work + "/nq_agent.log").c_str(), &st), 0);
      continue;
    }
    EXPECT_NE(r.status, 0);
    EXPECT_EQ(r.out, "");
    EXPECT_NE(r.err.find("Refusing the working folder '" + work + "': " + c.reason), std::string::npos) << r.err;
    // The refusal has to come before the log is opened, so it can be seen on standard error only.
    EXPECT_NE(stat((work + "/nq_agent.log").c_str(), &st), 0) << "nothing written there";
  }
}

TEST_F(AgentCli, WorkingFolderInsideAParentThatOthersControlIsRefused) {
  Module("return { main = function() io.write('main;') return 0 end }\n");
  struct Case {
    const char* name;
    mode_t mode;  // of the parent; the working folder itself is 0700 and ours
    uid_t owner;  // -1: the test's own user
    const char* reason;
  } const cases[] = {
      {"group", 0775, static_cast<uid_t>(-1), "group or others may write to its parent folder '%s' (mode 0775)"},
      {"foreign", 0755, 65534, "its parent folder '%s' belongs to another user (uid 65534)"},
      {"sticky", 01777, static_cast<uid_t>(-1), nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Two levels down, so that the parent judged is not the one named last.
    const std::string parent = dir_ + "/" + c.name, work = parent + "/deeper/work";
    ASSERT_EQ(mkdir(parent.c_str(), 0700), 0);
    ASSERT_EQ(mkdir((parent + "/deeper").c_str(), 0700), 0);
    ASSERT_EQ(mkdir(work.c_str(), 0700), 0);
    if (c.owner != static_cast<uid_t>(-1)) {
      ASSERT_EQ(chown(parent.c_str(), c.owner, c.owner), 0);
    }
    ASSERT_EQ(chmod(parent.c_str(), c.mode), 0);
    const ProgramResult r = Run(work);
    // The sticky parent is the accepted case: others may add entries to it, but the sticky bit
    // keeps them from renaming or removing our "deeper" folder. The same mode on the working
    // folder itself is refused in the test above.
    if (c.reason == nullptr) {
      EXPECT_EQ(r.status, 0) << r.err;
      EXPECT_EQ(r.out, "main;");
      continue;
    }
    char reason[512];
    // Puts the parent's path into the expected reason in place of %s. A result beyond 511
    // characters would be cut, and the search would then match only its beginning.
    snprintf(reason, sizeof reason, c.reason, parent.c_str());
    EXPECT_NE(r.status, 0);
    EXPECT_EQ(r.out, "");
    EXPECT_NE(r.err.find("Refusing the working folder '" + work + "': " + reason), std::string::npos) << r.err;
    // Through a symlink that lives in a safe place the real path is judged.
    const std::string link = dir_ + "/link-" + c.name;
    // The link replaces the middle of the path, not its end: link/work leads to
    // parent/deeper/work, while the folders named in the argument itself give no cause for
    // refusal.
    ASSERT_EQ(symlink((parent + "/deeper").c_str(), link.c_str()), 0);
    // Only the reason is compared, so it does not matter how the message spells the working
    // folder. The reason holds the parent's real path, which the argument does not contain.
    EXPECT_NE(Run(link + "/work").err.find(reason), std::string::npos);
  }
}

TEST_F(AgentCli, FilesInTheWorkingFolderAreNeverWaitedOnOrFollowed) {
  Module("return { main = function() io.write('main;') return 0 end }\n");
  const std::string work = dir_ + "/work";
  // Made beforehand so that files can be planted in it, and with 0700 so that the folder itself is
  // not the cause of a refusal.
  ASSERT_EQ(mkdir(work.c_str(), 0700), 0);

  // A FIFO as the log file: the run goes on, logging to standard error only.
  ASSERT_EQ(mkfifo((work + "/nq_agent.log").c_str(), 0600), 0);
  // Opening a FIFO for writing normally blocks until a reader appears, and here none does. An
  // agent that waited would run into Run()'s time limit.
  ProgramResult r = Run(work);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "main;");
  EXPECT_NE(r.err.find("is not a regular file"), std::string::npos) << r.err;
  // Removed so that the runs below differ only in their configuration file.
  unlink((work + "/nq_agent.log").c_str());

  // A configuration file that is a FIFO or a symlink is refused.
  const std::string ini = work + "/nq_agent.ini";
  ASSERT_EQ(mkfifo(ini.c_str(), 0600), 0);
  // Opening a FIFO for reading blocks in the same way while nobody writes, so the agent has to
  // find out the file's type without waiting.
  r = Run(work);
  EXPECT_EQ(r.status, 255) << r.err;
  EXPECT_NE(r.err.find("Refusing the configuration file '" + ini + "': not a regular file"), std::string::npos)
      << r.err;
  // symlink() fails when the name already exists, so the FIFO has to go first.
  unlink(ini.c_str());
  // The link leads to an existing regular file, so the refusal cannot be put down to a dangling
  // link or to the type of its target.
  std::ofstream(dir_ + "/elsewhere.ini") << "Trace=*\n";
  ASSERT_EQ(symlink((dir_ + "/elsewhere.ini").c_str(), ini.c_str()), 0);
  r = Run(work);
  EXPECT_EQ(r.status, 255) << r.err;
  EXPECT_EQ(r.out, "");
}

}  // namespace
}  // namespace nqa::test
