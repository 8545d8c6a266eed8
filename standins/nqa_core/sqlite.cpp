// Process-wide SQLite start-up. sqlite3_config is only allowed before
// sqlite3_initialize and before any connection is opened; SQLite itself is
// loaded only when first used (sqlite_api.h).
#include "nqa_core/sqlite.h"

#include <sqlite3.h>

#include <cstdint>
#include <mutex>
#include <optional>

#include <wx/log.h>

#include "dom_internal.h"
#include "nqa_core/dom.h"
#include "sqlite_api.h"

namespace NqaCore {

namespace {

constexpr const char* kPrefix = "sqlite.config";

const char* const kKnownKeys[] = {
    "sqlite.config.memstatus",      "sqlite.config.uri",
    "sqlite.config.mmap_size",      "sqlite.config.mmap_size_max",
    "sqlite.config.lookaside_size", "sqlite.config.lookaside_count",
    "sqlite.config.stmtjrnl_spill",
};

// The settings InitializeSQLite read, kept until SQLite is loaded when it
// was not loaded yet (sqlite_api.h).
struct Settings {
  std::optional<int64_t> memstatus, uri, mmap, mmapMax, laSize, laCount, spill;
};

std::mutex g_pendingMutex;
std::optional<Settings> g_pending;

bool Report(const sqlite_api::Api& api, int rc, const char* what) {
  if (rc == SQLITE_OK) return true;
  wxLogWarning("SQLite refused %s: %s", what, api.errstr(rc));
  return false;
}

bool Apply(const sqlite_api::Api& api, const Settings& s) {
  bool ok = Report(api, api.config(SQLITE_CONFIG_SERIALIZED), "the serialized threading mode");
  if (auto v = s.memstatus)
    ok &= Report(api, api.config(SQLITE_CONFIG_MEMSTATUS, static_cast<int>(*v != 0)), "sqlite.config.memstatus");
  if (auto v = s.uri)
    ok &= Report(api, api.config(SQLITE_CONFIG_URI, static_cast<int>(*v != 0)), "sqlite.config.uri");
  if (s.mmap || s.mmapMax) {
    sqlite3_int64 dflt = s.mmap.value_or(0);
    sqlite3_int64 max = s.mmapMax.value_or(dflt);
    ok &= Report(api, api.config(SQLITE_CONFIG_MMAP_SIZE, dflt, max), "sqlite.config.mmap_size");
  }
  if (s.laSize || s.laCount) {
    ok &= Report(api,
                 api.config(SQLITE_CONFIG_LOOKASIDE, static_cast<int>(s.laSize.value_or(1200)),
                            static_cast<int>(s.laCount.value_or(100))),
                 "sqlite.config.lookaside_size/count");
  }
  if (auto v = s.spill)
    ok &= Report(api, api.config(SQLITE_CONFIG_STMTJRNL_SPILL, static_cast<int>(*v)),
                 "sqlite.config.stmtjrnl_spill");

  ok &= Report(api, api.initialize(), "to start");
  return ok;
}

}  // namespace

void sqlite_api::OnLoaded(const Api& api) {
  std::optional<Settings> settings;
  {
    std::lock_guard<std::mutex> lock(g_pendingMutex);
    settings.swap(g_pending);
  }
  if (settings) Apply(api, *settings);
}

bool CSqliteDatabase::InitializeSQLite(CDom& dom) {
  auto tree = DomAccess::Tree(dom);
  auto get = [&](const char* key) { return dom_detail::LookupInt(*tree, key); };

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

  Settings s;
  s.memstatus = get("sqlite.config.memstatus");
  s.uri = get("sqlite.config.uri");
  s.mmap = get("sqlite.config.mmap_size");
  s.mmapMax = get("sqlite.config.mmap_size_max");
  s.laSize = get("sqlite.config.lookaside_size");
  s.laCount = get("sqlite.config.lookaside_count");
  s.spill = get("sqlite.config.stmtjrnl_spill");
  // Already in the process (a host that uses SQLite itself): apply now, so
  // that a refusal is answered here. Otherwise at the first event.
  if (const sqlite_api::Api* api = sqlite_api::SqliteIfLoaded()) return Apply(*api, s);
  std::lock_guard<std::mutex> lock(g_pendingMutex);
  g_pending = s;
  return true;
}

void CSqliteDatabase::ShutdownSQLite() {
  // Never loaded: nothing to shut down.
  const sqlite_api::Api* api = sqlite_api::SqliteIfLoaded();
  if (api == nullptr) return;
  // SQLite must not be shut down under an open connection: close the process
  // DOM's event database (the next event reopens it).
  if (auto tree = dom_detail::ProcessTree()) {
    std::lock_guard<std::mutex> lock(tree->eventMutex);
    if (tree->eventDb != nullptr) {
      api->close_v2(tree->eventDb);
      tree->eventDb = nullptr;
      tree->eventDbPath.clear();
    }
  }
  api->shutdown();
}

}  // namespace NqaCore
