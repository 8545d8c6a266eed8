/*
 * Checks how agent events are stored in the SQLite database under the working folder, and how
 * SQLite is configured from the DOM before it starts. The event tests fill a CAgentEvent, write it
 * through a DOM whose "app.path.work" names a temporary folder, and read the rows back over a
 * connection of their own, so that they see what is really in the file. The SQLite settings are
 * global to a process and must be made before its first use, so those tests run in child processes
 * and report through exit code and stderr.
 */
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <ctime>
#include <string>
#include <vector>

#include "nqa_core/agent_event.h"
#include "nqa_core/dom.h"
#include "nqa_core/sqlite.h"
#include "test_support.h"

using NqaCore::CAgentEvent;
using NqaCore::CDom;

namespace {

// One row of agent_event as read back. A NULL number reads as 0 in SQLite, so millisNull is needed
// to tell a missing time from a real zero.
struct Row {
  std::string description;  // "<null>" for NULL
  int64_t number, severity, seconds, millis;
  bool millisNull;
};

// Opens the database read-only, so a missing file is reported as a failure instead of being
// created empty. Rows come in the order of their id, which the tests rely on as the order of
// writing.
std::vector<Row> ReadBack(const std::string& path) {
  std::vector<Row> rows;
  sqlite3* db = nullptr;
  EXPECT_EQ(sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
  sqlite3_stmt* st = nullptr;
  EXPECT_EQ(sqlite3_prepare_v2(db,
                               "SELECT description, event_number, severity, time_seconds, time_millis "
                               "FROM agent_event ORDER BY id",
                               -1, &st, nullptr),
            SQLITE_OK);
  while (sqlite3_step(st) == SQLITE_ROW) {
    Row r;
    // sqlite3_column_text answers a null pointer for NULL, and a std::string must not be built
    // from that, so the type is asked first.
    r.description = sqlite3_column_type(st, 0) == SQLITE_NULL
                        ? "<null>"
                        : reinterpret_cast<const char*>(sqlite3_column_text(st, 0));
    r.number = sqlite3_column_int64(st, 1);
    r.severity = sqlite3_column_int64(st, 2);
    r.seconds = sqlite3_column_int64(st, 3);
    r.millis = sqlite3_column_int64(st, 4);
    r.millisNull = sqlite3_column_type(st, 4) == SQLITE_NULL;
    rows.push_back(r);
  }
  sqlite3_finalize(st);
  sqlite3_close(db);
  return rows;
}

// Sets the five attributes and clears the null mark of each. The mark is kept apart from the value
// and is found by the member's address: a value assigned without clearing it is stored as NULL.
// The seconds are derived from the milliseconds, so 1718454600123 gives 1718454600.
void Fill(CAgentEvent& e, const wxString& text, int32_t number, unsigned long level, int64_t millis) {
  e.m_description = text;
  e.SetAttributeNull(&e.m_description, false);
  e.m_eventNumber = number;
  e.SetAttributeNull(&e.m_eventNumber, false);
  e.m_severity = CAgentEvent::ToSeverity(level);
  e.SetAttributeNull(&e.m_severity, false);
  e.m_timeSeconds = static_cast<int32_t>(millis / 1000);
  e.SetAttributeNull(&e.m_timeSeconds, false);
  e.m_timeMillis = millis;
  e.SetAttributeNull(&e.m_timeMillis, false);
}

// A smaller level means a more severe event, down to 0 for critical.
TEST(AgentEvent, SeverityMapping) {
  EXPECT_EQ(CAgentEvent::ToSeverity(5), NqaCore::kSeverityInformation);
  EXPECT_EQ(CAgentEvent::ToSeverity(2), NqaCore::kSeverityWarning);
  EXPECT_EQ(CAgentEvent::ToSeverity(1), NqaCore::kSeverityError);
  EXPECT_EQ(CAgentEvent::ToSeverity(0), NqaCore::kSeverityCritical);
}

TEST(AgentEvent, EventsAreReadBackFromTheDatabase) {
  testsupport::TempDir tmp;
  CDom* dom = CDom::New(nullptr, nullptr, nullptr, true);
  dom->Set("app.path.work", tmp.path());

  CAgentEvent event;  // one object reused, as the plugin passes do
  Fill(event, "Kit|Kit-1.nqp|/opt/x/Kit-1.nqp", 5101, 5, 1718454600123);
  ASSERT_TRUE(dom->AgentEventWrite(event));
  // Quotes and SQL in the text are data, not statements.
  Fill(event, "it's'); DROP TABLE agent_event; --", 5102, 2, 1718454601999);
  ASSERT_TRUE(dom->AgentEventWrite(event));
  // Only the number has its null mark cleared, so the description and the time must arrive as NULL
  // and not as an empty text or 0.
  CAgentEvent partial;
  partial.m_eventNumber = 7;
  partial.SetAttributeNull(&partial.m_eventNumber, false);
  ASSERT_TRUE(dom->AgentEventWrite(partial));
  dom->Release();

  const std::string db = tmp / "agent_events.db";
  struct stat st;
  ASSERT_EQ(stat(db.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  const auto rows = ReadBack(db);
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0].description, "Kit|Kit-1.nqp|/opt/x/Kit-1.nqp");
  EXPECT_EQ(rows[0].number, 5101);
  EXPECT_EQ(rows[0].severity, NqaCore::kSeverityInformation);
  EXPECT_EQ(rows[0].seconds, 1718454600);
  EXPECT_EQ(rows[0].millis, 1718454600123);
  EXPECT_EQ(rows[1].description, "it's'); DROP TABLE agent_event; --");
  EXPECT_EQ(rows[1].severity, NqaCore::kSeverityWarning);
  EXPECT_EQ(rows[2].description, "<null>");
  EXPECT_EQ(rows[2].number, 7);
  EXPECT_TRUE(rows[2].millisNull);
}

// Each insert prunes in its own transaction: the oldest beyond the count,
// and those older than the days (by the events' own time), but never the
// event just written.
TEST(AgentEvent, InsertPrunesBeyondTheCountAndTheDays) {
  // Taken once, so that the ages within all cases count from the same moment. The ages next to the
  // 90 day limit are 89 and 91, so the running time of the test cannot move an event across it.
  const int64_t now = static_cast<int64_t>(time(nullptr)) * 1000;
  const int64_t day = 86400 * 1000LL;
  struct Case {
    const char* name;
    int64_t maxCount, maxDays;  // -1: key absent
    std::vector<int64_t> ages;  // in days, oldest first; one event each
    std::vector<int64_t> kept;  // numbers (indexes into ages) left
  } const cases[] = {
      {"no bounds", -1, -1, {400, 3, 2, 1, 0}, {0, 1, 2, 3, 4}}, {"count", 3, -1, {400, 3, 2, 1, 0}, {2, 3, 4}},
      {"days", -1, 90, {400, 91, 89, 1, 0}, {2, 3, 4}},          {"both", 2, 90, {400, 91, 89, 1, 0}, {3, 4}},
      {"zero means no bound", 0, 0, {400, 3}, {0, 1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testsupport::TempDir tmp;
    CDom* dom = CDom::New(nullptr, nullptr, nullptr, true);
    dom->Set("app.path.work", tmp.path());
    if (c.maxCount >= 0) dom->SetWx("app.events.maxcount", c.maxCount);
    if (c.maxDays >= 0) dom->SetWx("app.events.maxdays", c.maxDays);
    // Pruning runs with each insert, so the result builds up step by step. With a count of 3, the
    // fourth event removes number 0 and the fifth removes number 1, leaving 2, 3 and 4. With 90
    // days, the event of 400 days survives its own insert and goes with the next one. With both
    // bounds, the days leave 2, 3 and 4, and the count of 2 then takes number 2 as well.
    for (size_t i = 0; i < c.ages.size(); ++i) {
      CAgentEvent event;
      Fill(event, "e", static_cast<int32_t>(i), 5, now - c.ages[i] * day);
      ASSERT_TRUE(dom->AgentEventWrite(event));
    }
    dom->Release();
    std::vector<int64_t> kept;
    for (const Row& r : ReadBack(tmp / "agent_events.db")) kept.push_back(r.number);
    EXPECT_EQ(kept, c.kept);
  }
}

TEST(AgentEvent, WithoutWorkingFolderNothingIsRecorded) {
  CDom* dom = CDom::New(nullptr, nullptr, nullptr, true);
  CAgentEvent event;
  Fill(event, "x", 1, 5, 1000);
  EXPECT_FALSE(dom->AgentEventWrite(event));
  testsupport::TempDir tmp;
  // The target of the link does not exist, so an open that followed the link could create a
  // database there. The link has to be in place before the DOM learns the folder.
  ASSERT_EQ(symlink((tmp / "elsewhere.db").c_str(), (tmp / "agent_events.db").c_str()), 0);
  dom->Set("app.path.work", tmp.path());
  EXPECT_FALSE(dom->AgentEventWrite(event)) << "the database is never opened through a symlink";
  dom->Release();
}

// sqlite3_config only works before SQLite starts, so each case runs in a
// fresh child process.
TEST(SqliteInit, SettingsApplyBeforeStart) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");  // a fresh process: SQLite not yet started
  // With memstatus off, SQLite keeps no memory statistics and sqlite3_memory_used stays 0. The
  // blob makes sure that memory is in use, and the figure is read before the database is closed,
  // since it could drop to 0 afterwards in any case. The child leaves through _exit, so no
  // destructors or exit handlers of the test program run in it.
  EXPECT_EXIT(
      {
        CDom* dom = CDom::New(nullptr, nullptr, nullptr, true);
        dom->SetWx("sqlite.config.memstatus", int64_t{0});
        const bool ok = NqaCore::CSqliteDatabase::InitializeSQLite(*dom);
        sqlite3* db = nullptr;
        sqlite3_open(":memory:", &db);
        sqlite3_exec(db, "CREATE TABLE t(x); INSERT INTO t VALUES (randomblob(10000));", nullptr, nullptr,
                     nullptr);
        const bool counted = sqlite3_memory_used() != 0;
        sqlite3_close(db);
        dom->Release();
        NqaCore::CSqliteDatabase::ShutdownSQLite();
        _exit(ok && !counted ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
  // An unknown key is reported but does not make the initialization fail: the child must exit with
  // 0 and also print the message. The expected text is a regular expression matched against the
  // child's stderr.
  EXPECT_EXIT(
      {
        CDom* dom = CDom::New(nullptr, nullptr, nullptr, true);
        dom->SetWx("sqlite.config.nonsense", int64_t{1});
        const bool ok = NqaCore::CSqliteDatabase::InitializeSQLite(*dom);
        dom->Release();
        _exit(ok ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "Unknown SQLite setting 'sqlite.config.nonsense'");
  // Many unknown keys make one line, not one each.
  EXPECT_EXIT(
      {
        CDom* dom = CDom::New(nullptr, nullptr, nullptr, true);
        for (int i = 0; i < 1000; ++i) dom->SetWx(wxString::Format("sqlite.config.k%04d", i), int64_t{1});
        const bool ok = NqaCore::CSqliteDatabase::InitializeSQLite(*dom);
        dom->Release();
        _exit(ok ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "Unknown SQLite setting 'sqlite.config.k0000' ignored, and 999 more\n$");
}

// sqlite3_config is refused once the library is initialized, which the child brings about on
// purpose. InitializeSQLite must then answer false, so here exit code 1 is the expected outcome.
TEST(SqliteInit, ConfigurationAfterStartIsReported) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        sqlite3_initialize();
        CDom* dom = CDom::New(nullptr, nullptr, nullptr, true);
        dom->SetWx("sqlite.config.uri", int64_t{1});
        const bool ok = NqaCore::CSqliteDatabase::InitializeSQLite(*dom);
        dom->Release();
        _exit(ok ? 0 : 1);
      },
      ::testing::ExitedWithCode(1), "SQLite refused");
}

}  // namespace
