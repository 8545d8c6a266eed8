/*
 * Checks the key/value tree, the trace switch and the disk log target through their public calls.
 * The tree tests write dotted keys and read them back as text, flag or number. The trace and log
 * tests set keys on a tree made with detached false and then call code that is handed no tree, so
 * the settings reach it through shared process state. Tests that swap the global wxLog target,
 * level or stamp format put the old one back at the end, so later tests start from the usual
 * logging.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include <wx/datetime.h>

#include "nqa_core/dom.h"
#include "nqa_core/log.h"
#include "test_support.h"

using NqaCore::CDom;

namespace {

// Holds one reference to a root tree and gives it back when the test leaves, also after a failed
// ASSERT. The default is a private tree; pass false where code that takes no tree must see the
// keys.
struct DomPtr {
  explicit DomPtr(bool detached = true) : dom(CDom::New(nullptr, nullptr, nullptr, detached)) {}
  ~DomPtr() { dom->Release(); }
  CDom* operator->() const { return dom; }
  CDom* dom;
};

TEST(Dom, AbsentKeysFollowTheirRules) {
  DomPtr dom;
  EXPECT_EQ(dom->Get("no.such.key"), "");
  EXPECT_TRUE(dom->GetWxString("no.such.key").empty());
  // Both starting values are needed: starting from true exposes a Get that writes false for an
  // absent key, starting from false one that writes true.
  bool flag = true;
  EXPECT_FALSE(dom->Get("no.such.key", flag));
  EXPECT_TRUE(flag) << "an absent key leaves the flag unchanged";
  flag = false;
  EXPECT_FALSE(dom->Get("no.such.key", flag));
  EXPECT_FALSE(flag);
  int64_t number = 42;
  EXPECT_FALSE(dom->Get("no.such.key", number));
  EXPECT_EQ(number, 42);
  EXPECT_FALSE(dom->Has("no.such.key"));
}

TEST(Dom, ValuesAndConversions) {
  DomPtr dom;
  ASSERT_TRUE(dom->Set("s", "text"));
  ASSERT_TRUE(dom->Set("b", true));
  // The number is -(2^53 + 1), which a double cannot hold: a detour through floating point would
  // come back as -9007199254740992.
  ASSERT_TRUE(dom->SetWx("i", int64_t{-9007199254740993}));
  ASSERT_TRUE(dom->Set("sb", std::string("FALSE")));
  ASSERT_TRUE(dom->SetWx("w", wxString::FromUTF8("gr\xc3\xbc\xc3\x9f")));

  struct Case {
    const char* key;
    const char* asString;
    int boolState;  // -1 no conversion, else value
    bool hasInt;
    int64_t asInt;
  } cases[] = {
      {"s", "text", -1, false, 0},
      {"b", "true", 1, true, 1},
      {"i", "-9007199254740993", 1, true, -9007199254740993},
      {"sb", "FALSE", 0, false, 0},
  };
  // The rows differ by type: the flag true reads as the number 1 and a non-zero number as true,
  // while the text FALSE gives a flag, whatever its case, but no number. The start value 7 is no
  // row's result, so a failed conversion that still writes is noticed.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key);
    EXPECT_EQ(dom->Get(c.key), c.asString);
    bool flag = false;
    bool sentinelFlag = true;
    const bool converts = dom->Get(c.key, flag);
    EXPECT_EQ(converts, c.boolState >= 0);
    if (converts) {
      EXPECT_EQ(flag, c.boolState == 1);
    } else {
      // A second call with a flag that starts as true shows that a refused conversion leaves its
      // target alone; the first flag starts as false and could not reveal a written false.
      dom->Get(c.key, sentinelFlag);
      EXPECT_TRUE(sentinelFlag);
    }
    int64_t n = 7;
    EXPECT_EQ(dom->Get(c.key, n), c.hasInt);
    EXPECT_EQ(n, c.hasInt ? c.asInt : 7);
  }
  EXPECT_EQ(dom->GetWxString("w"), wxString::FromUTF8("gr\xc3\xbc\xc3\x9f"));
  // Replacing changes the type as well.
  ASSERT_TRUE(dom->Set("b", "now text"));
  EXPECT_EQ(dom->Get("b"), "now text");
}

// A node keeps its own value when it gets children, and the plus sign is an ordinary key
// character: app.trace+ is a separate key and does not append to app.trace.
TEST(Dom, KeyMayHoldValueAndChildren) {
  DomPtr dom;
  ASSERT_TRUE(dom->Set("app.path.ini", "local"));
  ASSERT_TRUE(dom->Set("app.path.ini.global", "global"));
  ASSERT_TRUE(dom->Set("app.trace", "a"));
  ASSERT_TRUE(dom->Set("app.trace+", "b"));
  EXPECT_EQ(dom->Get("app.path.ini"), "local");
  EXPECT_EQ(dom->Get("app.path.ini.global"), "global");
  EXPECT_EQ(dom->Get("app.trace"), "a");
  EXPECT_EQ(dom->Get("app.trace+"), "b");
}

TEST(Dom, MalformedKeysAreRefused) {
  DomPtr dom;
  for (const char* key : {"", ".a", "a.", "a..b"}) {
    SCOPED_TRACE(key);
    EXPECT_FALSE(dom->Set(key, "x"));
  }
  // The length is given so that the zero byte becomes part of the key; without it the string would
  // end at "a", which is a well-formed key.
  EXPECT_FALSE(dom->Set(std::string("a\0b", 3), "x"));
}

TEST(Dom, ChildHandleSharesTheTree) {
  DomPtr dom;
  bool created = false;
  // The child's keys are relative to its name, so version is stored as plugins.kit.version in the
  // parent tree. Releasing the handle does not remove the node, which is why the second New
  // reports created as false.
  CDom* child = CDom::New("plugins.kit", dom.dom, &created, false);
  ASSERT_NE(child, nullptr);
  EXPECT_TRUE(created);
  EXPECT_TRUE(child->Set("version", "1.2"));
  EXPECT_EQ(dom->Get("plugins.kit.version"), "1.2");
  child->Release();
  CDom* again = CDom::New("plugins.kit", dom.dom, &created, false);
  EXPECT_FALSE(created);
  again->Release();
  EXPECT_EQ(CDom::New("bad..name", dom.dom, nullptr, false), nullptr);
}

TEST(Dom, ConcurrentReadersAndWriters) {
  // Not detached, so that the writes to app.trace run against the LogTraceIsEnabled calls of the
  // readers.
  DomPtr dom(false);
  constexpr int kWriters = 4, kReaders = 4, kRounds = 2000;
  std::atomic<bool> bad{false};
  std::vector<std::thread> threads;
  for (int w = 0; w < kWriters; ++w) {
    threads.emplace_back([&, w] {
      for (int i = 0; i < kRounds; ++i) {
        // Each writer has its own 16 keys, and the number stored under k3 is one of 3, 19, 35 and
        // so on. A reader can therefore spot a torn or misplaced value by its remainder.
        const std::string key = "w" + std::to_string(w) + ".k" + std::to_string(i % 16);
        dom->SetWx(key, static_cast<int64_t>(i));
        dom->Set(key + ".flag", (i & 1) != 0);
        dom->Set("shared", std::to_string(i));
        if (i % 100 == 0) dom->Set("app.trace", (i & 1) ? "Appl" : "Other");
      }
    });
  }
  for (int r = 0; r < kReaders; ++r) {
    threads.emplace_back([&, r] {
      for (int i = 0; i < kRounds; ++i) {
        int64_t n = -1;
        if (dom->Get("w" + std::to_string(r) + ".k3", n) && (n < 0 || n >= kRounds || n % 16 != 3)) bad = true;
        const std::string shared = dom->Get("shared");
        // Empty means that no writer has stored it yet; after that, anything but digits is a
        // damaged string.
        if (!shared.empty() && shared.find_first_not_of("0123456789") != std::string::npos) bad = true;
        NqaCore::LogTraceIsEnabled("Appl");
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_FALSE(bad.load());
  int64_t last = -1;
  // The last round is 1999, and 1999 % 16 is 15, so k15 must end with the final number. A change
  // to kRounds or to the 16 needs another key here.
  EXPECT_TRUE(dom->Get("w2.k15", last));
  EXPECT_EQ(last, kRounds - 1);
}

TEST(Dom, PluginWorkdirIsOwnerOnlyUnderTheWorkingFolder) {
  testsupport::TempDir tmp;
  DomPtr dom;
  EXPECT_TRUE(dom->GetPluginWorkdirWx("diag").empty()) << "no working folder yet";
  dom->Set("app.path.work", tmp.path());
  const wxString diag = dom->GetPluginWorkdirWx("diag");
  EXPECT_EQ(diag, wxString(tmp / "diag"));
  struct stat st;
  // lstat does not follow links, so this also proves that the entry itself is a folder.
  ASSERT_EQ(lstat((tmp / "diag").c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_EQ(dom->GetPluginWorkdirWx("diag"), diag) << "an existing folder is reused";

  // Joined to the working folder, these names would mean the folder itself, its parent, a nested
  // path or a place outside it.
  for (const char* name : {"", ".", "..", "a/b", "../escape"}) {
    SCOPED_TRACE(name);
    EXPECT_TRUE(dom->GetPluginWorkdirWx(name).empty());
  }
  // The link leads to a real folder, so a check that follows links would accept it.
  ASSERT_EQ(symlink(tmp.path().c_str(), (tmp / "link").c_str()), 0);
  EXPECT_TRUE(dom->GetPluginWorkdirWx("link").empty()) << "a symlink is not a working folder";
}

TEST(Trace, ModulesComeFromBothKeys) {
  DomPtr process(false);  // the process DOM, if no other root claimed it
  // A module named in either key is enabled, so both must be gone before the first check.
  process->Remove("app.trace");
  process->Remove("app.trace+");
  EXPECT_FALSE(NqaCore::LogTraceIsEnabled("Appl"));
  process->Set("app.trace", " Net , Appl ");
  EXPECT_TRUE(NqaCore::LogTraceIsEnabled("Appl"));
  EXPECT_TRUE(NqaCore::LogTraceIsEnabled(wxString("Net")));
  // Names are compared whole: App is only the beginning of the listed Appl. The blanks around the
  // names in the list do not count.
  EXPECT_FALSE(NqaCore::LogTraceIsEnabled("App"));
  process->Set("app.trace", "Net");
  EXPECT_FALSE(NqaCore::LogTraceIsEnabled("Appl"));
  // app.trace still holds only Net, so Appl can come from nowhere but the second key.
  process->Set("app.trace+", "Db,Appl");
  EXPECT_TRUE(NqaCore::LogTraceIsEnabled("Appl"));
  process->Set("app.trace+", "*");
  EXPECT_TRUE(NqaCore::LogTraceIsEnabled("Anything"));
}

// Notes the record's time and then hands the record to the base class, which formats it and passes
// the text on to DoLogTextAtLevel.
class CaptureLog : public wxLog {
 public:
  wxString text;
  wxLogLevel level = 0;
  wxLongLong_t timestampMS = 0;

 protected:
  void DoLogRecord(wxLogLevel l, const wxString& msg, const wxLogRecordInfo& info) override {
    timestampMS = info.timestampMS;
    wxLog::DoLogRecord(l, msg, info);
  }
  void DoLogTextAtLevel(wxLogLevel l, const wxString& msg) override {
    level = l;
    text += msg + "\n";
  }
};

TEST(Trace, EnabledTracesPassTheLogLevel) {
  DomPtr process(false);
  auto* capture = new CaptureLog;
  wxLog* old = wxLog::SetActiveTarget(capture);
  const wxLogLevel oldLevel = wxLog::GetLogLevel();
  // Trace is a more detailed level than Info, so the usual level filter would drop the message; it
  // has to arrive all the same.
  wxLog::SetLogLevel(wxLOG_Info);

  process->Set("app.trace", "Appl");
  process->Remove("app.trace+");
  NqaCore::LogTrace("Appl", "src/a/file.cpp", 12, "Fn", "hello trace");
  NqaCore::LogTrace("Other", "src/a/file.cpp", 13, "Fn", "hidden");
  EXPECT_NE(capture->text.find("Appl: hello trace (file.cpp:12 Fn)"), wxString::npos) << capture->text;
  EXPECT_EQ(capture->text.find("hidden"), wxString::npos);
  EXPECT_EQ(capture->level, static_cast<wxLogLevel>(wxLOG_Trace));
  // The bound is in milliseconds since 1970, so a time left at zero or given in seconds fails.
  EXPECT_GT(capture->timestampMS, static_cast<wxLongLong_t>(1600000000000)) << "the trace carries its own time";

  wxLog::SetLogLevel(oldLevel);
  // SetActiveTarget returns the target it replaces, so the capture is deleted only once it is no
  // longer active.
  delete wxLog::SetActiveTarget(old);
}

}  // namespace

namespace {

TEST(Log2Disk, WritesTimeStampedLinesToTheWorkingFolder) {
  testsupport::TempDir tmp;
  DomPtr process(false);
  process->Set("app.name", "unit_app");
  wxLog* old = wxLog::SetActiveTarget(new NqaCore::CLog2Disk);
  const wxString oldStamp = wxLog::GetTimestamp();
  wxLog::SetTimestamp("%Y-%m-%d %H:%M:%S");

  testing::internal::CaptureStderr();
  // At this point app.path.work is not set, so the record must appear on stderr and also be kept
  // until the file can be opened.
  wxLogWarning("before the working folder is known");
  process->Set("app.path.work", tmp.path());
  wxLogWarning("in the foreground");
  process->Set("app.background", true);
  wxLogWarning("in the background");
  // The file is read next, so whatever the target still holds must be written out first.
  wxLog::FlushActive();
  const std::string err = testing::internal::GetCapturedStderr();

  const std::string file = testsupport::ReadFile(tmp / "unit_app.log");
  EXPECT_NE(file.find("before the working folder is known"), std::string::npos) << "nothing is lost";
  EXPECT_LT(file.find("before the working folder"), file.find("in the foreground")) << "in order";
  EXPECT_NE(err.find("before the working folder is known"), std::string::npos);
  EXPECT_NE(file.find("Warning: in the foreground"), std::string::npos) << file;
  EXPECT_NE(err.find("in the foreground"), std::string::npos);
  EXPECT_NE(file.find("in the background"), std::string::npos);
  EXPECT_EQ(err.find("in the background"), std::string::npos) << "a daemon writes to its file only";
  // "YYYY-MM-DD HH:MM:SS: Warning: ..."
  ASSERT_GE(file.size(), 20u);
  // In the format set above, index 4 is the first dash, 10 the blank between date and time, and 13
  // the first colon; the size check keeps these accesses in range.
  EXPECT_EQ(file[4], '-');
  EXPECT_EQ(file[10], ' ');
  EXPECT_EQ(file[13], ':');
  struct stat st;
  ASSERT_EQ(stat((tmp / "unit_app.log").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  wxLog::SetTimestamp(oldStamp);
  delete wxLog::SetActiveTarget(old);
}

// The stamp's text is kept for the second it names: a record of the next
// second, one of an earlier second, and a changed format are each stamped
// afresh, and milliseconds in the format are never kept.
TEST(Log2Disk, TimeStampFollowsEachRecordsSecondAndTheFormat) {
  testsupport::TempDir tmp;
  DomPtr process(false);
  process->Set("app.name", "stamp_app");
  process->Set("app.path.work", tmp.path());
  process->Set("app.background", true);
  wxLog* old = wxLog::SetActiveTarget(new NqaCore::CLog2Disk);
  const wxString oldStamp = wxLog::GetTimestamp();
  // 2001-09-09 01:46:40 UTC, and the records below relative to it.
  const wxLongLong_t base = 1000000000000LL;
  // Calls OnLog with a hand-made record, so the test chooses the time and need not wait for the
  // clock.
  auto log = [](wxLongLong_t ms, const char* text) {
    wxLogRecordInfo info(nullptr, 0, nullptr, nullptr);
    info.timestampMS = ms;
#if WXWIN_COMPATIBILITY_3_0
    info.timestamp = static_cast<time_t>(ms / 1000);
#endif
    wxLog::OnLog(wxLOG_Warning, text, info);
  };
  // Formats in local time as the log does, so the test does not depend on the machine's time zone.
  auto expected = [](const wxString& format, wxLongLong_t ms) {
    return wxDateTime(wxLongLong(ms)).Format(format).utf8_string() + ": Warning: ";
  };
  wxLog::SetTimestamp("%Y-%m-%d %H:%M:%S");
  log(base + 100, "first");
  log(base + 999, "same second");
  log(base + 1000, "next second");
  wxLog::SetTimestamp("[%H:%M:%S]");
  // Lies in the same second as the record before it, so only the changed format can cause a new
  // stamp.
  log(base + 1001, "other format");
  // One millisecond before base falls in the second 01:46:39 UTC, so time runs backwards here.
  log(base - 1, "second before");
  wxLog::SetTimestamp("%H:%M:%S.%l");
  // This record and the next share a second but must end in .002 and .003; a kept stamp would
  // repeat .002.
  log(base + 1002, "milliseconds a");
  log(base + 1003, "milliseconds b");
  wxLog::FlushActive();
  wxLog::SetTimestamp(oldStamp);
  delete wxLog::SetActiveTarget(old);

  const std::string file = testsupport::ReadFile(tmp / "stamp_app.log");
  const struct {
    const char* format;
    wxLongLong_t ms;
    const char* text;
  } cases[] = {
      {"%Y-%m-%d %H:%M:%S", base + 100, "first"},        {"%Y-%m-%d %H:%M:%S", base + 999, "same second"},
      {"%Y-%m-%d %H:%M:%S", base + 1000, "next second"}, {"[%H:%M:%S]", base + 1001, "other format"},
      {"[%H:%M:%S]", base - 1, "second before"},         {"%H:%M:%S.%l", base + 1002, "milliseconds a"},
      {"%H:%M:%S.%l", base + 1003, "milliseconds b"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // Stamp and text are searched as one line, so a right stamp on the wrong record does not pass.
    const std::string line = expected(c.format, c.ms) + c.text + "\n";
    EXPECT_NE(file.find(line), std::string::npos) << file;
  }
}

}  // namespace
