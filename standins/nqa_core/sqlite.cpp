// Process-wide SQLite start-up. sqlite3_config is only allowed before
// sqlite3_initialize and before any connection is opened.
#include "nqa_core/sqlite.h"

#include <sqlite3.h>

#include <optional>

#include <wx/log.h>

#include "dom_internal.h"
#include "nqa_core/dom.h"

namespace NqaCore {

namespace {

constexpr const char* kPrefix = "sqlite.config";

const char* const kKnownKeys[] = {
    "sqlite.config.memstatus",      "sqlite.config.uri",            "sqlite.config.mmap_size",
    "sqlite.config.mmap_size_max",  "sqlite.config.lookaside_size", "sqlite.config.lookaside_count",
    "sqlite.config.stmtjrnl_spill",
};

bool Report(int rc, const char* what) {
  if (rc == SQLITE_OK) return true;
  wxLogWarning("SQLite refused %s: %s", what, sqlite3_errstr(rc));
  return false;
}

}  // namespace

bool CSqliteDatabase::InitializeSQLite(CDom& dom) {
  auto tree = DomAccess::Tree(dom);
  auto get = [&](const char* key) { return dom_detail::LookupInt(*tree, key); };
  bool ok = true;

  // One line however many there are: a configuration file full of them
  // must not fill the log on every start.
  std::string firstUnknown;
  size_t unknown = 0;
  for (const std::string& key : dom_detail::KeysWithPrefix(*tree, kPrefix)) {
    bool known = false;
    for (const char* k : kKnownKeys) known = known || key == k;
    if (!known && unknown++ == 0) firstUnknown = key;
  }
  if (unknown == 1) wxLogWarning("Unknown SQLite setting '%s' ignored", wxString::FromUTF8(firstUnknown.c_str()));
  if (unknown > 1)
    wxLogWarning("Unknown SQLite setting '%s' ignored, and %zu more", wxString::FromUTF8(firstUnknown.c_str()),
                 unknown - 1);

  ok &= Report(sqlite3_config(SQLITE_CONFIG_SERIALIZED), "the serialized threading mode");
  if (auto v = get("sqlite.config.memstatus"))
    ok &= Report(sqlite3_config(SQLITE_CONFIG_MEMSTATUS, static_cast<int>(*v != 0)), "sqlite.config.memstatus");
  if (auto v = get("sqlite.config.uri"))
    ok &= Report(sqlite3_config(SQLITE_CONFIG_URI, static_cast<int>(*v != 0)), "sqlite.config.uri");
  auto mmap = get("sqlite.config.mmap_size");
  auto mmapMax = get("sqlite.config.mmap_size_max");
  if (mmap || mmapMax) {
    sqlite3_int64 dflt = mmap.value_or(0);
    sqlite3_int64 max = mmapMax.value_or(dflt);
    ok &= Report(sqlite3_config(SQLITE_CONFIG_MMAP_SIZE, dflt, max), "sqlite.config.mmap_size");
  }
  auto laSize = get("sqlite.config.lookaside_size");
  auto laCount = get("sqlite.config.lookaside_count");
  if (laSize || laCount) {
    ok &= Report(sqlite3_config(SQLITE_CONFIG_LOOKASIDE, static_cast<int>(laSize.value_or(1200)),
                                static_cast<int>(laCount.value_or(100))),
                 "sqlite.config.lookaside_size/count");
  }
  if (auto v = get("sqlite.config.stmtjrnl_spill"))
    ok &= Report(sqlite3_config(SQLITE_CONFIG_STMTJRNL_SPILL, static_cast<int>(*v)), "sqlite.config.stmtjrnl_spill");

  ok &= Report(sqlite3_initialize(), "to start");
  return ok;
}

void CSqliteDatabase::ShutdownSQLite() {
  // SQLite must not be shut down under an open connection: close the process
  // DOM's event database (the next event reopens it).
  if (auto tree = dom_detail::ProcessTree()) {
    std::lock_guard<std::mutex> lock(tree->eventMutex);
    if (tree->eventDb != nullptr) {
      sqlite3_close_v2(tree->eventDb);
      tree->eventDb = nullptr;
      tree->eventDbPath.clear();
    }
  }
  sqlite3_shutdown();
}

}  // namespace NqaCore
