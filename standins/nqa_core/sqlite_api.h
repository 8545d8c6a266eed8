// The SQLite functions the core library calls, from libsqlite3 loaded on
// first use rather than at exec: most runs of the agent write no event, and
// loading and starting SQLite was the largest part of the agent's start-up
// cost over a bare program (its pages and relocations). The first call of
// Sqlite() loads the library and applies the settings InitializeSQLite kept
// for it (sqlite.cpp).
//
// Thread-safety: Sqlite() may be called from any thread; the table it
// answers never changes afterwards.
#pragma once

#include <sqlite3.h>

namespace NqaCore::sqlite_api {

struct Api {
  int (*config)(int, ...);
  int (*initialize)();
  int (*shutdown)();
  const char* (*errstr)(int);
  const char* (*errmsg)(sqlite3*);
  int (*open_v2)(const char*, sqlite3**, int, const char*);
  int (*close_v2)(sqlite3*);
  int (*busy_timeout)(sqlite3*, int);
  int (*exec)(sqlite3*, const char*, int (*)(void*, int, char**, char**), void*, char**);
  int (*prepare_v2)(sqlite3*, const char*, int, sqlite3_stmt**, const char**);
  int (*bind_text)(sqlite3_stmt*, int, const char*, int, void (*)(void*));
  int (*bind_int)(sqlite3_stmt*, int, int);
  int (*bind_int64)(sqlite3_stmt*, int, sqlite3_int64);
  int (*step)(sqlite3_stmt*);
  int (*finalize)(sqlite3_stmt*);
};

// Loads SQLite if needed; null when it cannot be loaded (logged once).
const Api* Sqlite();

// The table when SQLite is already in the process (loaded by us or by the
// program itself), else null; never loads it.
const Api* SqliteIfLoaded();

// Called once, right after the library is loaded and before any other use
// (sqlite.cpp): applies the settings kept by InitializeSQLite.
void OnLoaded(const Api& api);

}  // namespace NqaCore::sqlite_api
