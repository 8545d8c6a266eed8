// The agent event store: one SQLite database per DOM tree, opened on the
// first event in the working folder of that moment and reopened when the
// working folder changes. Lock order: see dom_internal.h.
#include <sys/stat.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>

#include <wx/log.h>

#include "dom_internal.h"
#include "nqa_core/agent_event.h"
#include "nqa_core/dom.h"
#include "sqlite_api.h"
#include "system_log.h"

namespace NqaCore {

namespace {

constexpr const char* kEventDbName = "agent_events.db";

constexpr const char* kSchema =
    "CREATE TABLE IF NOT EXISTS agent_event ("
    " id INTEGER PRIMARY KEY AUTOINCREMENT,"
    " description TEXT,"
    " event_number INTEGER,"
    " severity INTEGER,"
    " time_seconds INTEGER,"
    " time_millis INTEGER)";

constexpr const char* kInsert =
    "INSERT INTO agent_event (description, event_number, severity, time_seconds, time_millis)"
    " VALUES (?1, ?2, ?3, ?4, ?5)";

// Opens (creating owner-only) the database at path; the caller holds eventMutex.
// Answers an error text, empty on success.
wxString OpenEventDb(const sqlite_api::Api& api, DomTree& tree, const std::string& path) {
  if (tree.eventDb != nullptr && tree.eventDbPath == path) return wxString();
  if (tree.eventDb != nullptr) {
    api.close_v2(tree.eventDb);
    tree.eventDb = nullptr;
    tree.eventDbPath.clear();
  }
  // Create the file ourselves so that it (and the journals SQLite derives
  // from it) is owner-only, and never through a symlink.
  int fd = open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return wxString::Format("cannot open: %s", strerror(errno));
  close(fd);

  sqlite3* db = nullptr;
  int rc = api.open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOFOLLOW, nullptr);
  if (rc == SQLITE_OK) {
    api.busy_timeout(db, 5000);
    // Each event is committed with a full sync before AgentEventWrite returns.
    rc = api.exec(db, "PRAGMA synchronous=FULL", nullptr, nullptr, nullptr);
  }
  if (rc == SQLITE_OK) rc = api.exec(db, kSchema, nullptr, nullptr, nullptr);
  if (rc != SQLITE_OK) {
    wxString err = wxString::FromUTF8(db != nullptr ? api.errmsg(db) : api.errstr(rc));
    api.close_v2(db);
    return err;
  }
  tree.eventDb = db;
  tree.eventDbPath = path;
  return wxString();
}

wxString InsertEvent(const sqlite_api::Api& api, sqlite3* db, const CAgentEvent& e) {
  sqlite3_stmt* stmt = nullptr;
  int rc = api.prepare_v2(db, kInsert, -1, &stmt, nullptr);
  if (rc == SQLITE_OK) {
    if (!e.IsAttributeNull(&e.m_description)) {
      const wxScopedCharBuffer text = e.m_description.utf8_str();
      rc = api.bind_text(stmt, 1, text.data(), static_cast<int>(text.length()), SQLITE_TRANSIENT);
    }
    if (rc == SQLITE_OK && !e.IsAttributeNull(&e.m_eventNumber)) rc = api.bind_int(stmt, 2, e.m_eventNumber);
    if (rc == SQLITE_OK && !e.IsAttributeNull(&e.m_severity)) rc = api.bind_int(stmt, 3, e.m_severity);
    if (rc == SQLITE_OK && !e.IsAttributeNull(&e.m_timeSeconds)) rc = api.bind_int(stmt, 4, e.m_timeSeconds);
    if (rc == SQLITE_OK && !e.IsAttributeNull(&e.m_timeMillis)) rc = api.bind_int64(stmt, 5, e.m_timeMillis);
    if (rc == SQLITE_OK) rc = api.step(stmt) == SQLITE_DONE ? SQLITE_OK : SQLITE_ERROR;
  }
  wxString err = rc == SQLITE_OK ? wxString() : wxString::FromUTF8(api.errmsg(db));
  api.finalize(stmt);
  return err;
}

// How many events and how many days the database keeps; 0 or less: no bound.
struct Retention {
  int64_t maxCount = 0;
  int64_t maxDays = 0;
};

Retention RetentionOf(const DomTree& tree) {
  Retention r;
  if (auto v = dom_detail::LookupInt(tree, "app.events.maxcount")) r.maxCount = *v;
  if (auto v = dom_detail::LookupInt(tree, "app.events.maxdays")) r.maxDays = *v;
  return r;
}

constexpr const char* kPruneOld = "DELETE FROM agent_event WHERE time_seconds IS NOT NULL AND time_seconds < ?1";
constexpr const char* kPruneMany =
    "DELETE FROM agent_event WHERE id <= (SELECT id FROM agent_event ORDER BY id DESC LIMIT 1 OFFSET ?1)";

int RunWithInt(const sqlite_api::Api& api, sqlite3* db, const char* sql, int64_t value) {
  sqlite3_stmt* stmt = nullptr;
  int rc = api.prepare_v2(db, sql, -1, &stmt, nullptr);
  if (rc == SQLITE_OK) rc = api.bind_int64(stmt, 1, value);
  if (rc == SQLITE_OK) rc = api.step(stmt) == SQLITE_DONE ? SQLITE_OK : SQLITE_ERROR;
  api.finalize(stmt);
  return rc;
}

// The insert and the pruning it makes due, in one transaction: the database
// never holds more than its bound, and a failed insert prunes nothing.
wxString InsertAndPrune(const sqlite_api::Api& api, sqlite3* db, const CAgentEvent& e, const Retention& keep) {
  if (api.exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr) != SQLITE_OK)
    return wxString::FromUTF8(api.errmsg(db));
  wxString err = InsertEvent(api, db, e);
  int rc = err.empty() ? SQLITE_OK : SQLITE_ERROR;
  if (rc == SQLITE_OK && keep.maxDays > 0)
    rc = RunWithInt(api, db, kPruneOld, static_cast<int64_t>(time(nullptr)) - keep.maxDays * 86400);
  if (rc == SQLITE_OK && keep.maxCount > 0) rc = RunWithInt(api, db, kPruneMany, keep.maxCount);
  if (rc == SQLITE_OK) rc = api.exec(db, "COMMIT", nullptr, nullptr, nullptr);
  if (rc != SQLITE_OK) {
    if (err.empty()) err = wxString::FromUTF8(api.errmsg(db));
    api.exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
  }
  return err;
}

}  // namespace

bool CDom::AgentEventWrite(CAgentEvent& event) {
  // The daemon's events also go to the system's log, one entry each, whether
  // or not the database takes them.
  if (dom_detail::LookupBool(*m_tree, "app.background").value_or(false)) {
    const std::string name = dom_detail::LookupString(*m_tree, "app.name").value_or(std::string());
    system_log::Event(system_log::Identifier(name),
                      event.IsAttributeNull(&event.m_eventNumber) ? 0 : event.m_eventNumber,
                      event.IsAttributeNull(&event.m_severity) ? kSeverityInformation : event.m_severity,
                      event.IsAttributeNull(&event.m_description) ? std::string()
                                                                  : event.m_description.utf8_string());
  }
  const std::string work = dom_detail::LookupString(*m_tree, "app.path.work").value_or(std::string());
  if (work.empty()) {
    wxLogWarning("Agent event %d not recorded: no working folder", event.m_eventNumber);
    return false;
  }
  const std::string path = work + "/" + kEventDbName;
  wxString err;
  {
    std::lock_guard<std::mutex> lock(m_tree->eventMutex);
    const sqlite_api::Api* api = sqlite_api::Sqlite();
    if (api == nullptr) err = "SQLite cannot be loaded";
    if (err.empty()) err = OpenEventDb(*api, *m_tree, path);
    if (err.empty()) err = InsertAndPrune(*api, m_tree->eventDb, event, RetentionOf(*m_tree));
  }
  if (!err.empty()) {
    wxLogWarning("Agent event %d not recorded in '%s': %s", event.m_eventNumber, wxString::FromUTF8(path.c_str()),
                 err);
    return false;
  }
  return true;
}

}  // namespace NqaCore
