// The plugin passes run over a temporary executable folder with a DOM of
// their own; events are read back from the DOM's event store.
#include "plugins.h"

#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <wx/dir.h>
#include <wx/zipstrm.h>

#include "agent_app.h"
#include "agent_logic.h"
#include "nqa_core/nqa_core.h"
#include "test_support.h"
#include "zip_writer.h"

namespace nqa {
namespace {

using test::CapturingLog;
using test::TempDir;
using ziptest::Dir;
using ziptest::File;
using ziptest::Item;
using ziptest::Symlink;

// Its release field is 7.3.0, the value PluginNames asserts for kAgentRelease. Tests that install
// this package need the two to agree, or the version check turns it down before its entries
// matter.
const char kPackage[] = "Kit-Sample-SunOS_5.11-7.3.0-1180.sparc.nqp";

// One row of agent_event. Events() fills it by position, so the fields must keep the order of the
// columns in its SELECT.
struct Event {
  std::string description;
  int number;
  int severity;
  int64_t seconds;
  int64_t millis;
};

// Gives the raw bytes, so archives can be compared too. A file that cannot be opened reads as
// empty text, so comparing with non-empty text also proves that the file is there.
std::string Read(const wxString& path) {
  std::ifstream in(path.utf8_str().data(), std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// lstat looks at the link itself; stat would follow it and report the target.
bool IsLink(const wxString& path) {
  struct stat st;
  return lstat(path.utf8_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

// With lstat a dangling symlink still counts as present, which the test of unreadable packages
// relies on.
bool Exists(const wxString& path) {
  struct stat st;
  return lstat(path.utf8_str(), &st) == 0;
}

// Every name in a folder, hidden ones included, sorted.
std::vector<std::string> Listing(const wxString& folder) {
  wxArrayString names;
  wxDir dir(folder);
  wxString name;
  for (bool more = dir.GetFirst(&name, "", wxDIR_FILES | wxDIR_DIRS | wxDIR_HIDDEN); more;
       more = dir.GetNext(&name))
    names.Add(name);
  // The sort is case-sensitive: "." comes before upper case and upper case before lower case.
  // Expected lists must be written in that order, such as ".hidden.nqp", "X.NQP", "folder.nqp".
  names.Sort();
  std::vector<std::string> out;
  for (const wxString& n : names) out.push_back(n.ToStdString());
  return out;
}

// The decision depends on the entry alone, so Install() can pass a null context.
bool InstallEntry(void*, wxZipEntry* entry, const wxString*) { return AcceptPluginEntry(entry); }

// The context is the address of the fixture's bin_, handed over by Remove(). The cast back is
// valid only for a wxString, so the two must change together.
bool RemoveEntry(void* folder, wxZipEntry* entry, const wxString* destination) {
  return RemovePluginEntry(*static_cast<const wxString*>(folder), entry, destination);
}

// Gives each test a fresh root with three sibling folders: bin plays the executable folder, work
// receives the event store and outside must stay untouched. As siblings, they let an entry named
// "../outside/victim.txt" point from bin straight at a file the test can check. Tests put packages
// in bin, call Remove() or Install(), then judge the result by the files, the events and the
// captured log.
class PluginPassTest : public ::testing::Test {
 protected:
  void SetUp() override {
    bin_ = root_ / "bin";
    work_ = root_ / "work";
    outside_ = root_ / "outside";
    for (const wxString& d : {bin_, work_, outside_}) ASSERT_EQ(mkdir(d.utf8_str(), 0755), 0);
    // The process DOM, so that the "Appl" traces are on.
    dom_ = NqaCore::CDom::New(nullptr, nullptr, nullptr, false);
    // Both paths must be set before a pass runs: Events() looks for the database in work_, and the
    // packages are written to bin_.
    dom_->SetWx("app.path.bin", bin_);
    dom_->SetWx("app.path.work", work_);
    dom_->Set("app.trace", "Appl");
  }
  void TearDown() override { dom_->Release(); }

  wxString Bin(const wxString& name) const { return bin_ + "/" + name; }

  // Returns the full path, the form in which events and warnings name a package, so tests build
  // their expected texts from it.
  wxString Package(const wxString& name, const std::vector<Item>& items) const {
    ziptest::WriteFile(Bin(name).ToStdString(), ziptest::Build(items));
    return Bin(name);
  }

  void Install() { InstallPluginPackages(*dom_, kAgentRelease, InstallEntry, nullptr); }
  void Remove() { RemovePluginPackages(*dom_, RemoveEntry, &bin_); }

  // Reads the store through a connection of its own. Rows pile up over the passes of one test, so
  // tests that loop look at the last event instead of the whole list.
  std::vector<Event> Events() const {
    std::vector<Event> out;
    const std::string path = (work_ + "/agent_events.db").ToStdString();
    // No database means no events, not a failure: a pass that finds no packages need not create
    // one, and a read-only open would fail on it.
    if (access(path.c_str(), F_OK) != 0) return out;
    sqlite3* db = nullptr;
    EXPECT_EQ(sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
    sqlite3_stmt* stmt = nullptr;
    EXPECT_EQ(sqlite3_prepare_v2(db,
                                 "SELECT description, event_number, severity, time_seconds, time_millis"
                                 " FROM agent_event ORDER BY id",
                                 -1, &stmt, nullptr),
              SQLITE_OK);
    while (sqlite3_step(stmt) == SQLITE_ROW) {
      // A NULL would read as 0 in the integer columns and pass for a real value, so each column's
      // type is checked first.
      for (int column = 0; column < 5; ++column)
        EXPECT_NE(sqlite3_column_type(stmt, column), SQLITE_NULL) << "column " << column;
      out.push_back({reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0)), sqlite3_column_int(stmt, 1),
                     sqlite3_column_int(stmt, 2), sqlite3_column_int64(stmt, 3), sqlite3_column_int64(stmt, 4)});
    }
    // The statement has to go first: sqlite3_close refuses to close a connection that still has
    // one open.
    sqlite3_finalize(stmt);
    sqlite3_close(db);
    return out;
  }

  std::vector<int> EventNumbers() const {
    std::vector<int> out;
    for (const Event& e : Events()) out.push_back(e.number);
    return out;
  }

  // False both for a missing value and for a stored false. A test that must tell these apart asks
  // the DOM with Has().
  bool Heartbeat() const {
    bool beat = false;
    return dom_->Get("nqa.HeartbeatNow", beat) && beat;
  }

  // Matches part of the text but the exact level, so a warning with the right words does not
  // satisfy a search for a trace.
  static bool Logged(const CapturingLog& log, wxLogLevel level, const wxString& text) {
    for (const auto& e : log.entries())
      if (e.level == level && e.text.Contains(text)) return true;
    return false;
  }

  // Outlives TearDown(), so the DOM is released while its folders still exist.
  TempDir root_;
  wxString bin_, work_, outside_;
  NqaCore::CDom* dom_ = nullptr;
};

// The rows fit this reading: drop the extension, cut at the last ".", cut at the last "-", and
// compare what follows the hyphen before that with the release. "Kit-Sample-7.3.0-1.x86" becomes
// "Kit-Sample-7.3.0-1", then "Kit-Sample-7.3.0", which leaves "7.3.0". A name with no such field,
// or an empty one, is accepted. The plugin name is the text between the first two hyphens, or up
// to the end if there is no second.
TEST(PluginNames, NameAndVersionFieldsOfThePackageName) {
  ASSERT_EQ(kAgentRelease.Text(), "7.3.0");  // the release the names below carry
  struct Case {
    const char* file;
    const char* plugin;
    bool accepted;
  } const cases[] = {
      {"Kit-Sample-SunOS_5.11-7.3.0-1180.sparc.nqp", "Sample", true},
      {"Kit-Sample-SunOS_5.11-7.3.1-1180.sparc.nqp", "Sample", false},
      {"Kit-Sample-SunOS_5.11-6.3.0-1180.sparc.nqp", "Sample", false},
      {"Kit-Sample-SunOS_5.11-7.3.00-1180.sparc.nqp", "Sample", false},  // text, not numbers
      // The cut at the last "." falls inside the release: the field is the platform.
      {"Kit-Sample-SunOS_5.11-7.3.0-1180.nqp", "Sample", false},
      {"Kit-Sample-SunOS_5.11-7.3.0-1180.sparc.nqu", "Sample", true},
      {"Kit-Sample-7.3.0-1.x86.nqp", "Sample", true},
      {"Kit-Sample-SunOS_5.11-7.3.0-.sparc.nqp", "Sample", true},  // empty build number
      {"sample.nqp", "sample", true},                              // no hyphen, no dot
      {"Kit-Sample.sparc.nqp", "Sample.sparc", true},              // no hyphen left after the cuts
      {"Kit-Sample.nqp", "Sample", true},
      {"Kit-.x.nqp", ".x", true},
      {"a--1.x.nqp", "", true},  // the hyphen found is the last character
      {"-lead-7.3.1-1.x.nqp", "lead", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    const wxFileName package("/opt/nq_agent", c.file);
    EXPECT_EQ(getPluginName(package), c.plugin);
    EXPECT_EQ(CAgentApp::CheckNQPVersion(package), c.accepted);
  }
  // Here the release is an argument, so the same kind of name can be checked against one other
  // than the agent's own: 7.3.0 now fails and 7.3.1 passes.
  EXPECT_FALSE(PackageVersionMatches(wxFileName("Kit-Sample-SunOS_5.11-7.3.0-1180.sparc.nqp"), Release{7, 3, 1}));
  EXPECT_TRUE(PackageVersionMatches(wxFileName("Kit-Sample-SunOS_5.11-7.3.1-1180.sparc.nqp"), Release{7, 3, 1}));
}

// Even a harmless entry is refused when there is no application to ask. The fixture's passes
// therefore go through InstallEntry and RemoveEntry.
TEST(PluginCallbacks, AnswerFalseWithoutTheApplication) {
  wxZipEntry entry("a.txt");
  const wxString path = "/tmp/a.txt";
  EXPECT_FALSE(CAgentApp::InstallPluginZipCB(nullptr, &entry, &path));
  EXPECT_FALSE(CAgentApp::UninstallPluginZipCB(nullptr, &entry, &path));
}

TEST_F(PluginPassTest, InstallsExtractsRenamesAndRecordsTheEvent) {
  const wxString path =
      Package(kPackage, {Dir("lib/"), File("lib/sample.lua", "return 1\n", true), File("sample.txt", "hello")});
  // Taken before the pass, because the package then moves to its ".done" name, where the same
  // bytes are expected.
  const std::string bytes = Read(path);
  CapturingLog log;
  // The two clock readings bracket the pass, so the event's time can be checked without knowing it
  // exactly.
  const int64_t before = NqaCore::TimeNowMillis();
  Install();
  const int64_t after = NqaCore::TimeNowMillis();

  EXPECT_EQ(Read(Bin("lib/sample.lua")), "return 1\n");
  EXPECT_EQ(Read(Bin("sample.txt")), "hello");
  EXPECT_FALSE(Exists(path));
  EXPECT_EQ(Read(path + ".done"), bytes);
  EXPECT_TRUE(Heartbeat());

  const std::vector<Event> events = Events();
  ASSERT_EQ(events.size(), 1u);
  // The description joins the plugin name, the file name without its extension and the full path
  // with "|".
  EXPECT_EQ(events[0].description, "Sample|Kit-Sample-SunOS_5.11-7.3.0-1180.sparc|" + path.ToStdString());
  EXPECT_EQ(events[0].number, kEventPluginInstalled);
  EXPECT_EQ(events[0].severity, NqaCore::CAgentEvent::ToSeverity(wxLOG_Info));
  EXPECT_GE(events[0].millis, before);
  EXPECT_LE(events[0].millis, after);
  // Both columns must come from one clock reading; whole seconds are the milliseconds cut down,
  // not rounded.
  EXPECT_EQ(events[0].seconds, events[0].millis / 1000);

  // The sizes are those of the unpacked contents: "return 1" with its newline is 9 bytes, "hello"
  // is 5.
  for (const wxString& trace :
       {"Extracting files from " + path, wxString("  extracting: lib/sample.lua (9 bytes)"),
        wxString("  extracting: sample.txt (5 bytes)"),
        "Successfully extracted files for plugin 'Kit-Sample-SunOS_5.11-7.3.0-1180.sparc'. Deleting '" + path +
            "'"}) {
    EXPECT_TRUE(Logged(log, wxLOG_Trace, trace)) << trace;
  }
  EXPECT_TRUE(log.Warnings().empty());
}

// Each file stands for one rule. Agent-Core packages and their ".done" files are deleted unopened;
// an upper-case extension, a hidden name and a folder are passed over in silence; a wrong release
// is reported and the package kept.
TEST_F(PluginPassTest, ListsOnlyVisiblePlainLowerCasePackagesAndClearsAgentCore) {
  Package("Agent-Core-SunOS_5.11-7.3.0-1180.sparc.nqp", {File("core.txt", "core")});
  Package("Agent-Core-x.nqp.done", {File("core.txt", "core")});
  Package("X.NQP", {File("upper.txt", "x")});
  Package(".hidden.nqp", {File("hidden.txt", "x")});
  ASSERT_EQ(mkdir(Bin("folder.nqp").utf8_str(), 0755), 0);
  const wxString wrong = Package("Kit-Sample-SunOS_5.11-7.3.1-1180.sparc.nqp", {File("wrong.txt", "x")});
  CapturingLog log;
  Install();

  // None of the packed text files may appear, so the list also proves that nothing was extracted.
  EXPECT_EQ(Listing(bin_), (std::vector<std::string>{".hidden.nqp", "Kit-Sample-SunOS_5.11-7.3.1-1180.sparc.nqp",
                                                     "X.NQP", "folder.nqp"}));
  const std::vector<Event> events = Events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].number, kEventPluginNotInstalled);
  EXPECT_EQ(events[0].severity, NqaCore::CAgentEvent::ToSeverity(wxLOG_Warning));
  EXPECT_EQ(log.Warnings(),
            std::vector<wxString>{"Plugin file '" + wrong + "' does not match NQA core version, not installing"});
  EXPECT_TRUE(Heartbeat());
}

// Clearing away Agent-Core files does not count as plugin work: it leaves no event and no
// heartbeat request. "Other.NQU" shows that the removal pass is strict about case as well.
TEST_F(PluginPassTest, WithoutPackagesNothingReachesTheDom) {
  Package("Agent-Core-SunOS_5.11-7.3.0-1180.sparc.nqp", {File("core.txt", "core")});
  Package("Agent-Core-x.nqp.done", {File("core.txt", "core")});
  Package("Other.NQU", {File("core.txt", "core")});
  Remove();
  Install();
  EXPECT_EQ(Listing(bin_), std::vector<std::string>{"Other.NQU"});
  // Has() is needed here, since Heartbeat() would also be false for a value that was stored as
  // false.
  EXPECT_FALSE(dom_->Has("nqa.HeartbeatNow"));
  EXPECT_TRUE(Events().empty());
}

TEST_F(PluginPassTest, PackagesRunInCodePointOrderAndTheLaterOneWins) {
  // Upper case sorts before lower case by code point.
  const wxString second = Package("b-two-7.3.0-1.x.nqp", {File("shared.txt", "from b"), File("b.txt", "b")});
  // Written after the "b" package although it runs first, so the order of creation cannot produce
  // the expected result.
  const wxString first = Package("C-one-7.3.0-1.x.nqp", {File("shared.txt", "from C"), File("c.txt", "c")});
  Install();
  EXPECT_EQ(Read(Bin("shared.txt")), "from b");
  EXPECT_TRUE(Exists(Bin("b.txt")) && Exists(Bin("c.txt")));
  const std::vector<Event> events = Events();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].description, "one|C-one-7.3.0-1.x|" + first.ToStdString());
  EXPECT_EQ(events[1].description, "two|b-two-7.3.0-1.x|" + second.ToStdString());
  // Equality is allowed, because both packages may finish within the same millisecond.
  EXPECT_LE(events[0].millis, events[1].millis);
}

TEST_F(PluginPassTest, DoneFileIsReplacedAndAFailedRenameStillCountsAsInstalled) {
  const wxString replaced = Package("a-one-7.3.0-1.x.nqp", {File("one.txt", "1")});
  // An ordinary file under the ".done" name gives way to the newly installed package.
  std::ofstream(Bin("a-one-7.3.0-1.x.nqp.done").ToStdString()) << "older package";
  const wxString blocked = Package("b-two-7.3.0-1.x.nqp", {File("two.txt", "2")});
  // A folder under the ".done" name makes the rename fail, since a file cannot replace a folder.
  // The files are already in place by then, so the event still says installed.
  ASSERT_EQ(mkdir(Bin("b-two-7.3.0-1.x.nqp.done").utf8_str(), 0755), 0);
  const std::string bytes = Read(replaced);
  CapturingLog log;
  Install();

  EXPECT_EQ(Read(replaced + ".done"), bytes);
  EXPECT_FALSE(Exists(replaced));
  EXPECT_EQ(Read(Bin("two.txt")), "2");
  EXPECT_TRUE(Exists(blocked));  // left under its name
  EXPECT_EQ(EventNumbers(), (std::vector<int>{kEventPluginInstalled, kEventPluginInstalled}));
  bool found = false;
  // Error 21 is EISDIR, the system's answer to renaming a file onto a folder.
  for (const auto& e : log.entries())
    if (e.level == wxLOG_Error && e.text.StartsWith("Unable to delete " + blocked) && e.text.Contains("error 21"))
      found = true;
  EXPECT_TRUE(found) << "no \"Unable to delete\" error with the system error code";
}

TEST_F(PluginPassTest, PackagesThatAreNotReadableFilesAreReportedAndKept) {
  // The names begin with a, b and c to fix the order in which the pass meets them; the warnings
  // are compared in that order.
  std::vector<wxString> unreadable = {Bin("a-dangling-7.3.0-1.x.nqp"), Bin("b-fifo-7.3.0-1.x.nqp")};
  ASSERT_EQ(symlink((root_ / "missing.zip").utf8_str(), unreadable[0].utf8_str()), 0);
  ASSERT_EQ(mkfifo(unreadable[1].utf8_str(), 0644), 0);  // a plain open would block
  if (geteuid() != 0) {                                  // permission bits deny nothing to root
    unreadable.push_back(Package("c-mode-7.3.0-1.x.nqp", {File("mode.txt", "x")}));
    ASSERT_EQ(chmod(unreadable.back().utf8_str(), 0), 0);
  }
  std::vector<wxString> expected;
  for (const wxString& path : unreadable) expected.push_back("Plugin file '" + path + "' isn't readable");

  CapturingLog log;
  Install();
  EXPECT_EQ(log.Warnings(), expected);
  // The parentheses matter: they build one "not installed" event per package, where braces would
  // list two numbers.
  EXPECT_EQ(EventNumbers(), std::vector<int>(unreadable.size(), kEventPluginNotInstalled));
  for (const wxString& path : unreadable) EXPECT_TRUE(Exists(path)) << path;
  EXPECT_TRUE(Heartbeat());
}

// Installation is all or nothing: whatever fails, in the archive or while
// the files are put in place, the folder is left as it was.
TEST_F(PluginPassTest, FailedPackageLeavesTheFolderAsItWas) {
  // The bad checksum shows up only once the data has been unpacked, so these entries fail late,
  // after good ones have been handled. The three differ in size and storage, to cover different
  // ways of reading an entry.
  Item broken = File("lib/broken.lua", std::string(200000, 'x'), true);
  broken.badCrc = true;
  Item big = File("lib/big.lua", std::string(3 << 20, 'y'), true);  // inflated in a stream
  big.badCrc = true;
  Item stored = File("lib/stored.lua", "stored but damaged");
  stored.badCrc = true;
  // Entries that come out of the archive whole; each case adds what fails.
  const std::vector<Item> good = {File("lib/first.lua", "new"), File("added.txt", "new"), Dir("newdir/"),
                                  File("newdir/inner/x.txt", "new")};
  // The extra entry is appended to the good ones, so there is work to undo or hold back when it
  // fails.
  struct Case {
    const char* what;
    std::vector<Item> extra;
  } const cases[] = {
      {"damaged deflated entry", {broken}},
      {"damaged large entry", {big}},
      {"damaged stored entry", {stored}},
      {"a file where a folder is needed", {File("plainfile/x.txt", "new")}},
      {"a folder where a file is needed", {File("zfolder", "new")}},
      {"a symlink where a folder is needed", {File("zlink/x.txt", "new")}},
  };
  // The old contents reveal a partial installation: "first.lua" would turn to "new", and
  // "other.lua", which no package names, must survive even the successful run.
  root_.Write("bin/lib/first.lua", "old");
  root_.Write("bin/lib/other.lua", "old");
  root_.Write("bin/plainfile", "old");
  ASSERT_EQ(mkdir(Bin("zfolder").utf8_str(), 0755), 0);
  // The link leads out of the folder, so following it would leave a file in outside_, which is
  // checked after each case.
  ASSERT_EQ(symlink(outside_.utf8_str(), Bin("zlink").utf8_str()), 0);
  // Taken once the obstacles are in place but before any package is written, so each case deletes
  // its package before comparing.
  const std::vector<std::string> before = Listing(bin_);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<Item> items = good;
    items.insert(items.end(), c.extra.begin(), c.extra.end());
    const wxString package = Package(kPackage, items);
    CapturingLog log;
    Install();
    // Events of earlier cases are still in the store; the last one belongs to this pass.
    EXPECT_EQ(Events().back().number, kEventPluginNotInstalled);
    EXPECT_TRUE(Exists(package));
    EXPECT_FALSE(log.Warnings().empty());
    ASSERT_EQ(unlink(package.utf8_str()), 0);
    // The same names as before (no staging folder left), the same contents.
    EXPECT_EQ(Listing(bin_), before);
    EXPECT_EQ(Listing(Bin("lib")), (std::vector<std::string>{"first.lua", "other.lua"}));
    EXPECT_EQ(Read(Bin("lib/first.lua")), "old");
    EXPECT_EQ(Read(Bin("plainfile")), "old");
    EXPECT_TRUE(Listing(outside_).empty());
  }
  // A file that is not an archive at all.
  const wxString garbage = Bin("b-garbage-7.3.0-1.x.nqp");
  ziptest::WriteFile(garbage.ToStdString(), "this is not a ZIP archive");
  Install();
  EXPECT_EQ(Events().back().number, kEventPluginNotInstalled);
  // The one extra name is the garbage package itself, which stays after the failure.
  EXPECT_EQ(Listing(bin_).size(), before.size() + 1);
  ASSERT_EQ(unlink(garbage.utf8_str()), 0);
  // And the same package without its fault goes in whole.
  Package(kPackage, good);
  // Proves that the earlier refusals came from the added entries and not from the good ones or the
  // state of the folder.
  Install();
  EXPECT_EQ(Events().back().number, kEventPluginInstalled);
  EXPECT_EQ(Read(Bin("lib/first.lua")), "new");
  EXPECT_EQ(Read(Bin("newdir/inner/x.txt")), "new");
  EXPECT_EQ(Listing(Bin("lib")), (std::vector<std::string>{"first.lua", "other.lua"}));
}

TEST_F(PluginPassTest, RemovesListedPlainFilesKeepsFoldersAndDeletesThePackage) {
  // "twice.txt" is listed by both packages. The second finds it already gone and must still count
  // as removed.
  for (const char* file : {"lib/a.so", "lib/keep.so", "twice.txt"}) root_.Write("bin/" + wxString(file), "x");
  ASSERT_EQ(mkdir(Bin("data").utf8_str(), 0755), 0);
  root_.Write("bin/data/inside.txt", "x");
  // Entry contents play no part in a removal, but their size shows in the trace: "ignored" gives 7
  // bytes although the file on disk holds one. "data" names a folder and "gone/never.txt" nothing
  // at all; neither may fail the package.
  const wxString first =
      Package("a-one-7.3.0-1.x.nqu", {File("lib/a.so", "ignored"), Dir("lib/"), File("twice.txt", ""),
                                      File("data", ""), File("gone/never.txt", "")});
  const wxString second = Package("b-two.nqu", {File("twice.txt", "")});
  // The upper-case extension keeps this package out of the pass, so "lib/keep.so" surviving shows
  // that it was not read.
  const wxString upper = Package("C-three.NQU", {File("lib/keep.so", "")});
  CapturingLog log;
  Remove();

  EXPECT_FALSE(Exists(Bin("lib/a.so")));
  EXPECT_FALSE(Exists(Bin("twice.txt")));
  EXPECT_TRUE(Exists(Bin("lib/keep.so")));
  EXPECT_TRUE(Exists(Bin("data/inside.txt")));  // a folder is not a file
  EXPECT_FALSE(Exists(first) || Exists(second));
  EXPECT_TRUE(Exists(upper));
  EXPECT_TRUE(Heartbeat());

  const std::vector<Event> events = Events();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].description, "one|a-one-7.3.0-1.x|" + first.ToStdString());
  EXPECT_EQ(events[0].number, kEventPluginRemoved);
  EXPECT_EQ(events[0].severity, NqaCore::CAgentEvent::ToSeverity(wxLOG_Info));
  EXPECT_EQ(events[1].description, "two|b-two|" + second.ToStdString());
  EXPECT_EQ(events[1].number, kEventPluginRemoved);
  for (const wxString& trace :
       {"Removing files from " + first, wxString("  removing: lib/a.so (7 bytes)"),
        "Successfully removed files for plugin 'a-one-7.3.0-1.x'. Deleting '" + first + "'"})
    EXPECT_TRUE(Logged(log, wxLOG_Trace, trace)) << trace;
  EXPECT_TRUE(log.Warnings().empty());
}

// A package that fails must not stop the ones after it. "c-after.nqu" sorts last and still removes
// "kept.txt", which despite its name is expected to disappear.
TEST_F(PluginPassTest, RemovalPackagesThatCannotBeReadStayForTheNextStart) {
  const wxString fifo = Bin("a-fifo.nqu");
  ASSERT_EQ(mkfifo(fifo.utf8_str(), 0644), 0);
  const wxString garbage = Bin("b-garbage.nqu");
  // Begins with the two letters of a ZIP signature, so looking at those alone would not be enough
  // to refuse it.
  ziptest::WriteFile(garbage.ToStdString(), "PK but not really");
  root_.Write("bin/kept.txt", "x");
  Package("c-after.nqu", {File("kept.txt", "")});
  CapturingLog log;
  Remove();

  EXPECT_TRUE(Exists(fifo) && Exists(garbage));
  EXPECT_FALSE(Exists(Bin("kept.txt")));
  EXPECT_EQ(EventNumbers(),
            (std::vector<int>{kEventPluginNotRemoved, kEventPluginNotRemoved, kEventPluginRemoved}));
  EXPECT_TRUE(Logged(log, wxLOG_Warning, "Plugin file '" + fifo + "' isn't readable"));
}

TEST_F(PluginPassTest, RemovalThenInstallationInOneStart) {
  root_.Write("bin/lib/plugin.lua", "old");
  root_.Write("bin/lib/obsolete.lua", "old");
  Package("Kit-Sample.nqu", {File("lib/plugin.lua", ""), File("lib/obsolete.lua", "")});
  Package(kPackage, {File("lib/plugin.lua", "new")});
  // Removal has to come first. The other way round it would delete the "lib/plugin.lua" that was
  // just installed, as both packages name it.
  Remove();
  Install();
  EXPECT_EQ(Read(Bin("lib/plugin.lua")), "new");
  EXPECT_FALSE(Exists(Bin("lib/obsolete.lua")));
  EXPECT_EQ(EventNumbers(), (std::vector<int>{kEventPluginRemoved, kEventPluginInstalled}));
}

// Package entry names are outside input: nothing outside the executable
// folder may change, whichever pass reads them.
TEST_F(PluginPassTest, HostileEntriesChangeNothingOutsideTheFolder) {
  const std::string victim = (outside_ + "/victim.txt").ToStdString();
  ASSERT_EQ(symlink(outside_.utf8_str(), Bin("through").utf8_str()), 0);
  // A row that leaves out "staged" gets a copy of "entry", which works because members are
  // initialised in the order they are declared. The last row sets it, since installation names the
  // symlink "through" there and not the whole entry.
  struct Case {
    const char* what;
    std::vector<Item> items;
    std::string entry;           // named in the warning
    std::string staged = entry;  // named when the installation puts the files in place
  } const cases[] = {
      {"parent", {File("ok.txt", "x"), File("../outside/victim.txt", "owned")}, "../outside/victim.txt"},
      {"nested parent", {File("lib/../../outside/victim.txt", "owned")}, "lib/../../outside/victim.txt"},
      {"absolute", {File(victim, "owned")}, victim},
      {"symlink entry", {Symlink("link", outside_.ToStdString()), File("link/victim.txt", "owned")}, "link"},
      {"through a symlink on disk", {File("through/victim.txt", "owned")}, "through/victim.txt", "through"},
  };
  for (const bool removal : {false, true}) {
    for (const Case& c : cases) {
      // Removal passes over such an entry alone (the next test).
      if (removal && c.items.size() == 1 && c.items[0].name == "through/victim.txt") continue;
      SCOPED_TRACE(std::string(removal ? "removal: " : "installation: ") + c.what);
      // Written anew for each case, so that one case cannot affect the verdict on the next.
      std::ofstream(victim) << "original";
      const wxString package = Package(removal ? "Kit-Hostile.nqu" : kPackage, c.items);
      CapturingLog log;
      if (removal)
        Remove();
      else
        Install();
      EXPECT_EQ(Read(victim), "original");
      EXPECT_EQ(Listing(outside_), std::vector<std::string>{"victim.txt"});
      // In the "parent" case this entry comes before the hostile one, so its absence after an
      // installation shows that the names are judged before files are put in place.
      EXPECT_FALSE(Exists(Bin("ok.txt")));  // the archive is refused whole
      EXPECT_TRUE(Exists(package));
      ASSERT_FALSE(Events().empty());
      EXPECT_EQ(Events().back().number, removal ? kEventPluginNotRemoved : kEventPluginNotInstalled);
      const std::vector<wxString> warnings = log.Warnings();
      ASSERT_EQ(warnings.size(), 1u);
      EXPECT_TRUE(warnings[0].Contains("'" + (removal ? c.entry : c.staged) + "'")) << warnings[0];
      // The package was kept, so it must be deleted by hand or the next pass would meet it again
      // and warn twice.
      unlink(package.utf8_str());
    }
  }
}

// A symlinked folder on an entry's path costs that entry only: the rest of
// the package is removed and the package is done with.
TEST_F(PluginPassTest, RemovalSkipsAnEntryThroughASymlinkedFolder) {
  const wxString victim = outside_ + "/victim.txt";
  std::ofstream(victim.ToStdString()) << "original";
  ASSERT_EQ(symlink(outside_.utf8_str(), Bin("through").utf8_str()), 0);
  root_.Write("bin/lib/plugin.so", "x");
  root_.Write("bin/plugin.txt", "x");
  // The entry behind the symlink sits between two ordinary ones, so "plugin.txt" disappearing
  // shows that the pass went on after skipping it. The folder entry "through/" must not remove the
  // link either.
  const wxString package = Package("Kit-Sample.nqu", {File("lib/plugin.so", ""), File("through/victim.txt", ""),
                                                      File("plugin.txt", ""), Dir("through/")});
  CapturingLog log;
  Remove();
  EXPECT_EQ(Read(victim), "original");
  EXPECT_TRUE(IsLink(Bin("through")));
  EXPECT_FALSE(Exists(Bin("lib/plugin.so")) || Exists(Bin("plugin.txt")));
  EXPECT_FALSE(Exists(package));
  EXPECT_EQ(EventNumbers(), std::vector<int>{kEventPluginRemoved});
  EXPECT_EQ(log.Warnings(), std::vector<wxString>{"Not removing '" + bin_ +
                                                  "/through/victim.txt': its path runs through a symlink"});
  EXPECT_EQ(Listing(bin_), (std::vector<std::string>{"lib", "through"})) << "no scratch folder left";
}

// Here the link is the entry itself, not a folder on its path. It is left alone, and the package
// still counts as removed.
TEST_F(PluginPassTest, RemovalNeverDeletesASymlinkNorWhatItPointsTo) {
  const wxString victim = outside_ + "/victim.txt";
  std::ofstream(victim.ToStdString()) << "original";
  ASSERT_EQ(symlink(victim.utf8_str(), Bin("plugin.so").utf8_str()), 0);
  Package("Kit-Sample.nqu", {File("plugin.so", "")});
  Remove();
  EXPECT_TRUE(IsLink(Bin("plugin.so")));
  EXPECT_EQ(Read(victim), "original");
  EXPECT_EQ(EventNumbers(), std::vector<int>{kEventPluginRemoved});
}

// A symlink swapped into the path after the archive was judged: the deletion
// itself must not follow it.
TEST_F(PluginPassTest, RemovalEntryDoesNotFollowASymlinkedFolder) {
  // Calls the deletion directly, so no earlier check of the archive can hide what it does on its
  // own.
  const wxString victim = outside_ + "/victim.txt";
  std::ofstream(victim.ToStdString()) << "original";
  ASSERT_EQ(symlink(outside_.utf8_str(), Bin("lib").utf8_str()), 0);
  wxZipEntry entry("lib/victim.txt");
  // The three spellings go straight through the link, reach it by way of "..", and name the target
  // outside the folder. All must be refused.
  for (const wxString& destination : {bin_ + "/lib/victim.txt", bin_ + "/x/../lib/victim.txt", victim}) {
    SCOPED_TRACE(destination.ToStdString());
    EXPECT_FALSE(RemovePluginEntry(bin_, &entry, &destination));
    EXPECT_EQ(Read(victim), "original");
  }
  // With neither an entry nor a destination there is nothing to delete, and the answer is true.
  EXPECT_TRUE(RemovePluginEntry(bin_, nullptr, nullptr));
}

}  // namespace
}  // namespace nqa
