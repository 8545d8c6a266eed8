/*
 * Puts command lines and configuration files through the agent's own parsing code and checks what
 * arrives in the DOM, in CmdLineState and on stderr. CommandLine does the whole run in its
 * constructor, so a test only builds one and reads the outcome; ConfigTest does the like with a
 * local and a global file. Working folders are real ones in a temporary folder, with their modes
 * and owners inspected. One test gives a folder to another user and therefore needs the right to
 * change owners, normally root.
 */
#include "cmdline.h"

#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <wx/fileconf.h>

#include "nqa_core/nqa_core.h"
#include "test_support.h"

namespace nqa {
namespace {

// Lets unique_ptr give the DOM up through Release instead of delete.
struct DomDeleter {
  void operator()(NqaCore::CDom* dom) const { dom->Release(); }
};
using DomPtr = std::unique_ptr<NqaCore::CDom, DomDeleter>;

DomPtr NewDom() { return DomPtr(NqaCore::CDom::New(nullptr, nullptr, nullptr, true)); }

// Parses args (after the program path) as the agent does and applies them.
class CommandLine {
 public:
  CommandLine(const wxString& program, std::vector<std::string> args) : dom_(NewDom()) {
    args.insert(args.begin(), std::string(program.utf8_str()));
    std::vector<char*> argv;
    // argv points into the strings of args, so args must not change from here on. The closing null
    // is not counted: the parser gets args.size().
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    wxCmdLineParser parser(static_cast<int>(args.size()), argv.data());
    AddCommandLineOptions(parser);
    // false keeps the parser from printing its usage text. 0 means that the arguments were
    // understood; -1 is a request for help and a positive value a syntax error, and then nothing
    // is applied and the state keeps its defaults.
    parseResult_ = parser.Parse(false);
    if (parseResult_ != 0) return;
    state_.appName = "nq_agent";
    // Only what ApplyCommandLine writes is captured. Google Test allows one capture of a stream at
    // a time, so it is ended before the constructor returns.
    testing::internal::CaptureStderr();
    applied_ = ApplyCommandLine(parser, program, *dom_, state_);
    stderr_ = testing::internal::GetCapturedStderr();
  }

  int parseResult() const { return parseResult_; }
  bool applied() const { return applied_; }
  NqaCore::CDom& dom() { return *dom_; }
  const CmdLineState& state() const { return state_; }
  const std::string& err() const { return stderr_; }

 private:
  DomPtr dom_;
  CmdLineState state_;
  int parseResult_ = -1;
  bool applied_ = false;
  std::string stderr_;
};

class CmdLineTest : public ::testing::Test {
 protected:
  test::TempDir dir_;
  wxString program() const { return dir_ / "bin/nq_agent"; }
  std::string work() const { return std::string((dir_ / "work").utf8_str()); }
  // Puts -w in front so that the run works in the temporary folder's work rather than in the
  // default one beside the program. A test that wants the default or its own -w builds CommandLine
  // directly.
  CommandLine Run(std::vector<std::string> args) {
    args.insert(args.begin(), {"-w", work()});
    return CommandLine(program(), std::move(args));
  }
};

TEST_F(CmdLineTest, DefaultsWithoutOptions) {
  CommandLine cl(program(), {});
  ASSERT_EQ(cl.parseResult(), 0);
  NqaCore::CDom& dom = cl.dom();
  EXPECT_EQ(dom.GetWxString("app.path.exe"), program());
  EXPECT_EQ(dom.GetWxString("app.name"), "nq_agent");
  EXPECT_EQ(dom.GetWxString("app.path.work"), dir_ / "bin/work");
  EXPECT_EQ(dom.GetWxString("app.path.ini"), dir_ / "bin/work/nq_agent.ini");
  EXPECT_EQ(dom.GetWxString("app.path.ini.global"), wxFileConfig::GetGlobalFile("nq_agent").GetFullPath());
  EXPECT_TRUE(cl.state().isAgent);
  EXPECT_FALSE(cl.state().background);
  EXPECT_FALSE(cl.state().installPlugins);
  // Unset options leave no key at all, which differs from a key that is false or empty.
  for (const char* key :
       {"app.background", "app.plugins", "app.lua.path", "app.lua.cpath", "app.trace", "app.mode.unittest"}) {
    SCOPED_TRACE(key);
    EXPECT_FALSE(dom.Has(key));
  }
  EXPECT_TRUE(cl.err().empty());
}

TEST_F(CmdLineTest, SwitchesAndOptionsReachDomAndState) {
  CommandLine cl = Run({"-a", "other", "-b", "-i", "-e", "/ext", "-z", "x.nqe", "-U"});
  ASSERT_EQ(cl.parseResult(), 0);
  EXPECT_EQ(cl.state().appName, "other");
  EXPECT_EQ(cl.dom().GetWxString("app.name"), "other");
  EXPECT_FALSE(cl.state().isAgent);
  EXPECT_TRUE(cl.state().background);
  bool flag = false;
  EXPECT_TRUE(cl.dom().Get("app.background", flag) && flag);
  EXPECT_TRUE(cl.state().installPlugins);
  EXPECT_EQ(cl.state().extDir, "/ext");
  EXPECT_EQ(cl.state().zipPath, "x.nqe");
  // Reset because Get writes into it: the true from app.background would otherwise still be there.
  flag = false;
  EXPECT_TRUE(cl.dom().Get("app.mode.unittest", flag) && flag);  // --test without a script
  EXPECT_TRUE(cl.state().unitTestScript.empty());
}

TEST_F(CmdLineTest, PluginListExpandsSearchPaths) {
  CommandLine cl = Run({"-p", "a,b", "-l", "lib/@/?.lua;lib/?.lua", "-c", "@.so", "-z", "@.nqe"});
  ASSERT_EQ(cl.parseResult(), 0);
  EXPECT_EQ(cl.dom().GetWxString("app.plugins"), "a,b");
  EXPECT_EQ(cl.dom().GetWxString("app.lua.path"), "lib/a/?.lua;lib/b/?.lua;lib/?.lua;lib/?.lua");
  EXPECT_EQ(cl.dom().GetWxString("app.lua.cpath"), "a.so;b.so");
  EXPECT_EQ(cl.state().zipPath, "a.nqe;b.nqe");

  CommandLine plain = Run({"-l", "lib/@/?.lua", "-c", "@.so", "-z", "@.nqe"});
  EXPECT_EQ(plain.dom().GetWxString("app.lua.path"), "lib/@/?.lua");
  EXPECT_EQ(plain.dom().GetWxString("app.lua.cpath"), "@.so");
  EXPECT_EQ(plain.state().zipPath, "@.nqe");
}

TEST_F(CmdLineTest, DomainVariables) {
  struct Case {
    const char* spec;
    const char* key;  // null: nothing is set and the warning is written
    const char* value;
  } const cases[] = {
      {"x=1=2", "x", "1=2"}, {"x=", "x", ""}, {"a.b=c", "a.b", "c"}, {"=1", nullptr, ""}, {"x", nullptr, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.spec);
    CommandLine cl = Run({"-d", c.spec});
    ASSERT_EQ(cl.parseResult(), 0);
    if (c.key != nullptr) {
      EXPECT_TRUE(cl.dom().Has(c.key));
      EXPECT_EQ(cl.dom().Get(c.key), c.value);
      EXPECT_EQ(cl.err(), "");
    } else {
      EXPECT_FALSE(cl.dom().Has("x"));
      EXPECT_EQ(cl.err(), InvalidDomainVarWarning(c.spec));
    }
  }
}

// A later assignment replaces an earlier one: a ends as 3, although the long spelling of the
// option set it. The malformed c is reported and does not undo the others.
TEST_F(CmdLineTest, EveryDomainVariableIsSetInOrder) {
  CommandLine cl = Run({"-d", "a=1", "-d", "b=2", "--domain_var", "a=3", "-d", "c"});
  EXPECT_EQ(cl.dom().Get("a"), "3");
  EXPECT_EQ(cl.dom().Get("b"), "2");
  EXPECT_FALSE(cl.dom().Has("c"));
  EXPECT_NE(cl.err().find(InvalidDomainVarWarning("c")), std::string::npos) << cl.err();
}

TEST_F(CmdLineTest, TraceLosesItsQuotes) {
  CommandLine cl = Run({"-t", "'Appl','Cmd'"});
  EXPECT_EQ(cl.dom().GetWxString("app.trace"), "Appl,Cmd");
}

TEST_F(CmdLineTest, UnitTestScriptMustBePatternOrReadableFile) {
  const wxString script = dir_.Write("tests/a.lua", "return 0\n");
  bool flag = false;

  CommandLine pattern = Run({"-u", "tests/*.lua"});
  EXPECT_EQ(pattern.state().unitTestScript, "tests/*.lua");
  EXPECT_TRUE(pattern.dom().Get("app.mode.unittest", flag) && flag);

  CommandLine file = Run({"-u", std::string(script.utf8_str())});
  EXPECT_EQ(file.state().unitTestScript, script);

  const std::string missing = std::string((dir_ / "tests/missing.lua").utf8_str());
  // A missing script leaves the mode key unset as well, not just the script empty.
  CommandLine absent = Run({"-u", missing});
  EXPECT_TRUE(absent.state().unitTestScript.empty());
  EXPECT_FALSE(absent.dom().Has("app.mode.unittest"));
  EXPECT_EQ(absent.err(), missing + ": not found");  // no line end
}

TEST_F(CmdLineTest, WorkingFolderIsCreatedOwnerOnlyAndEnterable) {
  ::setenv("NQA_TEST_ROOT", dir_.path().utf8_str(), 1);
  // Checks three things with one path: the variable is replaced, the missing parents are made, and
  // the last slash is dropped.
  CommandLine cl(program(), {"-w", "$NQA_TEST_ROOT/deep/er/work/"});
  ASSERT_EQ(cl.parseResult(), 0);
  const wxString work = dir_ / "deep/er/work";
  EXPECT_EQ(cl.dom().GetWxString("app.path.work"), work);  // no trailing separator
  for (const wxString& folder : {dir_ / "deep", dir_ / "deep/er", work}) {
    SCOPED_TRACE(folder);
    struct stat st {};
    ASSERT_EQ(stat(folder.utf8_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    // Both halves of the mode are tested for each folder created, the parents too: 0700 has all
    // the bits of the first mask and none of the second.
    EXPECT_EQ(st.st_mode & 0700, 0700u) << "owner must be able to enter it";
    EXPECT_EQ(st.st_mode & 0077, 0u) << "nobody else may";
  }
}

TEST_F(CmdLineTest, WorkingFolderPathTakenByAFileIsLeftAlone) {
  const wxString file = dir_.Write("taken", "data");
  // Sets the mode outright, as the one given at creation depends on the umask. Narrowing the path
  // to its owner, as is done for new folders, would show in the last check.
  chmod(file.utf8_str(), 0644);
  wxLogNull quiet;  // the framework reports the failed mkdir
  CommandLine cl(program(), {"-w", std::string(file.utf8_str())});
  ASSERT_EQ(cl.parseResult(), 0);
  EXPECT_EQ(cl.dom().GetWxString("app.path.work"), file);
  struct stat st {};
  ASSERT_EQ(stat(file.utf8_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
}

TEST_F(CmdLineTest, RefusedWorkingFolderNeverReachesTheDom) {
  const std::string work = this->work();
  ASSERT_EQ(mkdir(work.c_str(), 0700), 0);
  // Giving a folder away takes root rights; without them the test stops here.
  ASSERT_EQ(chown(work.c_str(), 65534, 65534), 0);
  CommandLine foreign = Run({});
  EXPECT_FALSE(foreign.applied());
  EXPECT_EQ(foreign.err(), "Refusing the working folder '" + work + "': it belongs to another user (uid 65534)\n");
  // The log target opens its file in whatever folder the DOM names.
  EXPECT_FALSE(foreign.dom().Has("app.path.work"));
  EXPECT_FALSE(foreign.dom().Has("app.path.ini"));

  // The same folder given back to the current user is accepted, so the owner alone was the cause.
  ASSERT_EQ(chown(work.c_str(), geteuid(), getegid()), 0);
  CommandLine own = Run({});
  EXPECT_TRUE(own.applied());
  EXPECT_EQ(own.dom().Get("app.path.work"), work);
}

// Configuration: a local file in the working folder over a global file.
class ConfigTest : public ::testing::Test {
 protected:
  test::TempDir dir_;
  DomPtr dom_ = NewDom();

  // Runs one round of reading the configuration. The DOM is the test's own and is not renewed
  // between calls, so keys from an earlier call stay unless the next one overwrites them.
  void Apply(const std::string& local, const std::string& global, bool isAgent = true,
             const wxString& appName = "nq_agent") {
    const wxString localFile = dir_.Write("nq_agent.ini", local);
    const wxString globalFile = dir_.Write("global.conf", global);
    // The two paths have to be in the DOM before OpenConfiguration, which is handed no other file
    // names.
    dom_->SetWx("app.path.ini", localFile);
    dom_->SetWx("app.path.ini.global", globalFile);
    wxConfigBase* cfg = OpenConfiguration(*dom_, appName, "Obrelo");
    // OpenConfiguration also installs its result as the global configuration; false keeps Get from
    // creating one if there is none.
    ASSERT_EQ(wxConfigBase::Get(false), cfg);
    ApplyConfiguration(*cfg, *dom_, isAgent, appName);
    // Set hands back the installed object, which is the caller's to delete, and leaves none behind
    // for the next round.
    delete wxConfigBase::Set(nullptr);
  }
};

TEST_F(ConfigTest, DefaultsWithoutFiles) {
  dom_->SetWx("app.path.ini", dir_ / "absent.ini");
  dom_->SetWx("app.path.ini.global", dir_ / "absent.conf");
  wxConfigBase* cfg = OpenConfiguration(*dom_, "nq_agent", "Obrelo");
  ApplyConfiguration(*cfg, *dom_, true, "nq_agent");
  delete wxConfigBase::Set(nullptr);
  EXPECT_EQ(dom_->GetWxString("app.trace+"), kDefaultAgentTrace);
  EXPECT_FALSE(dom_->Has("app.fipsmode"));
  // Starts as the opposite of the expected value, so that false can only come from the DOM.
  bool fullDump = true;
  EXPECT_TRUE(dom_->Get("app.fulldump", fullDump));
  EXPECT_FALSE(fullDump);
}

// Settings are looked up one by one: Trace and DumpLevel come from the local file and FIPSMode
// from the global one, so a local file does not hide the global file as a whole.
TEST_F(ConfigTest, LocalValuesWinOverGlobalOnes) {
  Apply("Trace=Local\nDumpLevel=2\n", "Trace=Global\nFIPSMode=no\nDumpLevel=0\n");
  EXPECT_EQ(dom_->GetWxString("app.trace+"), "Local");
  EXPECT_EQ(dom_->GetWxString("app.fipsmode"), "no");  // only the global file has it
  bool fullDump = false;
  EXPECT_TRUE(dom_->Get("app.fulldump", fullDump));
  EXPECT_TRUE(fullDump);
}

TEST_F(ConfigTest, OtherApplicationReadsItsOwnTraceKey) {
  Apply("Trace=Agent\nother.Trace=Mine\n", "", false, "other");
  EXPECT_EQ(dom_->GetWxString("app.trace+"), "Mine");
  // The DOM still holds Mine, so the empty text shows that the key is overwritten; the plain Trace
  // is not used instead.
  Apply("Trace=Agent\n", "", false, "other");
  EXPECT_TRUE(dom_->Has("app.trace+"));
  EXPECT_EQ(dom_->GetWxString("app.trace+"), "");  // written even when empty
}

// A number other than 0 turns the full dump on, -1 included. A missing entry or one that is no
// number counts as 0.
TEST_F(ConfigTest, DumpLevelSetsFullDump) {
  struct Case {
    const char* ini;
    bool fullDump;
  } const cases[] = {{"DumpLevel=2\n", true},
                     {"DumpLevel=0\n", false},
                     {"", false},
                     {"DumpLevel=abc\n", false},
                     {"DumpLevel=-1\n", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.ini);
    Apply(c.ini, "");
    // Seeded with the wrong answer, so a variable that Get leaves untouched fails.
    bool fullDump = !c.fullDump;
    EXPECT_TRUE(dom_->Get("app.fulldump", fullDump));
    EXPECT_EQ(fullDump, c.fullDump);
  }
}

TEST_F(ConfigTest, CopiesIntegerSqliteEntries) {
  Apply("sqlite.config.cache=100\nsqlite.configX=abc\nsqlite.config.uri=1\nother.config=5\n",
        "sqlite.config.mmap_size=4096\nsqlite.config.uri=0\n");
  int64_t value = 0;
  EXPECT_TRUE(dom_->Get("sqlite.config.cache", value));
  EXPECT_EQ(value, 100);
  EXPECT_TRUE(dom_->Get("sqlite.config.uri", value));
  EXPECT_EQ(value, 1);  // local over global
  EXPECT_TRUE(dom_->Get("sqlite.config.mmap_size", value));
  EXPECT_EQ(value, 4096);
  EXPECT_FALSE(dom_->Has("sqlite.configX"));  // not an integer
  EXPECT_FALSE(dom_->Has("other.config"));
}

// A value beyond the 64-bit range is reported with its key; a flood of keys
// is cut at 64 and reported once, not key by key.
TEST_F(ConfigTest, SqliteEntriesAreCappedAndReportedOnce) {
  // Twenty nines lie beyond the largest signed 64-bit value, 9223372036854775807, and the second
  // entry lies as far below the smallest.
  std::string ini = "sqlite.config.a1=99999999999999999999\nsqlite.config.a2=-99999999999999999999\n";
  for (int i = 0; i < 1000; ++i) ini += "sqlite.config.k" + std::to_string(i) + "=" + std::to_string(i) + "\n";
  test::CapturingLog log;
  Apply(ini, "");
  EXPECT_FALSE(dom_->Has("sqlite.config.a1"));
  int copied = 0;
  for (int i = 0; i < 1000; ++i) copied += dom_->Has("sqlite.config.k" + std::to_string(i));
  // The file holds 1002 keys and 64 are used. The two out of range take up places among them,
  // which leaves 62, and 1002 - 64 gives the 938 in the warning.
  EXPECT_EQ(copied, 62);
  const std::vector<wxString> expected = {
      "SQLite settings out of the 64-bit integer range ignored: sqlite.config.a1 sqlite.config.a2",
      "Only the first 64 'sqlite.config' keys of the configuration are used; 938 more ignored"};
  EXPECT_EQ(log.Warnings(), expected);
}

}  // namespace
}  // namespace nqa
