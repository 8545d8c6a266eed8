#include "sqlite_api.h"

#include <dlfcn.h>
#include <link.h>

#include <atomic>
#include <cstring>
#include <mutex>

#include <wx/log.h>

namespace NqaCore::sqlite_api {

namespace {

constexpr const char* kLibrary = "libsqlite3.so.0";

Api g_api;
std::atomic<const Api*> g_loaded{nullptr};
std::once_flag g_once;

template <typename F>
bool Bind(void* lib, const char* name, F& slot) {
  slot = reinterpret_cast<F>(dlsym(lib, name));
  return slot != nullptr;
}

bool BindAll(void* lib) {
  // One missing symbol fails the whole load, so a published table has no null entries.
  bool ok = true;
  ok &= Bind(lib, "sqlite3_config", g_api.config);
  ok &= Bind(lib, "sqlite3_initialize", g_api.initialize);
  ok &= Bind(lib, "sqlite3_shutdown", g_api.shutdown);
  ok &= Bind(lib, "sqlite3_errstr", g_api.errstr);
  ok &= Bind(lib, "sqlite3_errmsg", g_api.errmsg);
  ok &= Bind(lib, "sqlite3_open_v2", g_api.open_v2);
  ok &= Bind(lib, "sqlite3_close_v2", g_api.close_v2);
  ok &= Bind(lib, "sqlite3_busy_timeout", g_api.busy_timeout);
  ok &= Bind(lib, "sqlite3_exec", g_api.exec);
  ok &= Bind(lib, "sqlite3_prepare_v2", g_api.prepare_v2);
  ok &= Bind(lib, "sqlite3_bind_text", g_api.bind_text);
  ok &= Bind(lib, "sqlite3_bind_int", g_api.bind_int);
  ok &= Bind(lib, "sqlite3_bind_int64", g_api.bind_int64);
  ok &= Bind(lib, "sqlite3_step", g_api.step);
  ok &= Bind(lib, "sqlite3_finalize", g_api.finalize);
  return ok;
}

// Whether an object whose file name begins with the library's name (any
// version, by any path) is loaded.
bool InProcess() {
  return dl_iterate_phdr(
             [](struct dl_phdr_info* info, size_t, void*) {
               const char* name = info->dlpi_name != nullptr ? info->dlpi_name : "";
               const char* slash = strrchr(name, '/');
               const char* base = slash != nullptr ? slash + 1 : name;
               return strncmp(base, "libsqlite3.so", strlen("libsqlite3.so")) == 0 ? 1 : 0;
             },
             nullptr) != 0;
}

void Load(int flags) {
  // Never closed: connections and SQLite's own state live until exit.
  void* lib = dlopen(kLibrary, RTLD_NOW | RTLD_LOCAL | flags);
  if (lib == nullptr) {
    if ((flags & RTLD_NOLOAD) == 0) wxLogError("Cannot load SQLite (%s): %s", kLibrary, dlerror());
    return;
  }
  if (!BindAll(lib)) {
    wxLogError("Cannot load SQLite (%s): a function is missing", kLibrary);
    return;
  }
  // Settings go in before the pointer is stored, so no other thread can obtain the table and open
  // a connection ahead of them.
  OnLoaded(g_api);
  g_loaded.store(&g_api);
}

}  // namespace

const Api* Sqlite() {
  if (const Api* api = g_loaded.load()) return api;
  std::call_once(g_once, [] { Load(0); });
  return g_loaded.load();
}

const Api* SqliteIfLoaded() {
  if (const Api* api = g_loaded.load()) return api;
  // A probe with dlopen would search the library path on disk when SQLite is
  // not in the process, the common case at every start: the list of loaded
  // objects answers without a system call.
  if (!InProcess()) return nullptr;
  if (void* lib = dlopen(kLibrary, RTLD_NOW | RTLD_NOLOAD)) {
    dlclose(lib);  // only a reference taken by the probe
    return Sqlite();
  }
  return nullptr;
}

}  // namespace NqaCore::sqlite_api
