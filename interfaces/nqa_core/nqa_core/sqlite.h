// nqa_core/sqlite.h
//
// Purpose: process-wide SQLite start-up and shut-down. InitializeSQLite
// applies the DOM's 64-bit integer keys below with sqlite3_config and then
// calls sqlite3_initialize; it must run before any database is opened in the
// process (the configuration is refused afterwards, which is logged). When
// SQLite is not yet loaded in the process, both wait until the first event
// loads it (refusals are logged then, and the call answers true).
//
//   "sqlite.config.memstatus"          0/1: memory statistics (SQLITE_CONFIG_MEMSTATUS)
//   "sqlite.config.uri"                0/1: URI file names (SQLITE_CONFIG_URI)
//   "sqlite.config.mmap_size"          default memory-map size in bytes (SQLITE_CONFIG_MMAP_SIZE)
//   "sqlite.config.mmap_size_max"      upper limit for the memory-map size (same call)
//   "sqlite.config.lookaside_size"     lookaside slot size in bytes (SQLITE_CONFIG_LOOKASIDE)
//   "sqlite.config.lookaside_count"    lookaside slots per connection (same call)
//   "sqlite.config.stmtjrnl_spill"     statement journal spill threshold (SQLITE_CONFIG_STMTJRNL_SPILL)
//
// Other "sqlite.config…" keys are ignored with a warning. The threading mode is
// always serialized: the DOM's connection is shared by threads.
//
// Ownership: none. Thread-safety: call both from the main thread, before
// other threads use SQLite and after they stopped.
#pragma once

#include "nqa_core/export.h"

namespace NqaCore {

class CDom;

class NQA_CORE_API CSqliteDatabase {
 public:
  // False when SQLite refused a setting or failed to start (logged); SQLite
  // then runs with what it accepted.
  static bool InitializeSQLite(CDom& dom);
  static void ShutdownSQLite();
};

}  // namespace NqaCore
