// module.cpp: registration, start-up, status results and string conversion.
#include "update_internal.h"

#include <cstdlib>
#include <cstring>
#include <unistd.h>
#include <wchar.h>

namespace update {

// The order is the numbering of ZOURELAY_EventType that ContextOptions and callbackBody index by,
// so a name can't move without breaking both.
const char *const events[6] = {"download",     "progress",      "removebegin",
                               "removefailed", "downloadbegin", "downloadend"};

void pushstringWtoA(lua_State *L, const wchar_t *wide) {
  if (!wide) {
    lua_pushnil(L);
    return;
  }
  size_t length = wcslen(wide);
  luaL_Buffer b;
  char *out = luaL_buffinitsize(L, &b, length + 1);
  for (size_t i = 0; i < length; ++i) {
    int32_t c = int32_t(wide[i]);
    // AtoW widens bytes with their sign, so 0xE9 arrives here as -23 and its low byte gives 0xE9
    // back. Negative values therefore pass, while a real character such as 233 becomes "?".
    out[i] = c >= 128 ? '?' : char(uint32_t(c) & 0xFF);
  }
  luaL_pushresultsize(&b, length);
}

// The caller frees the result. Null comes back for null text and when memory runs out.
wchar_t *AtoW(const char *text) {
  if (!text) return nullptr;
  size_t length = strlen(text);
  auto *wide = static_cast<wchar_t *>(malloc((length + 1) * sizeof(wchar_t)));
  if (!wide) return nullptr;
  for (size_t i = 0; i < length; ++i) wide[i] = wchar_t(int32_t(int8_t(text[i])));
  wide[length] = 0;
  return wide;
}

void lua_pushstatus(lua_State *L, ZOURELAY_Status status) {
  lua_pushinteger(L, lua_Integer(status));
  wchar_t message[ZOURELAY_MESSAGE_LENGTH] = {0};
  ZOURELAY_GetStatusMessage(message, status);
  // The forced terminator keeps wcslen inside the buffer even if the message fills it.
  message[ZOURELAY_MESSAGE_LENGTH - 1] = 0;
  pushstringWtoA(L, message);
}

// Pushes the three results scripts get: true or nil, the status number and its message. A status
// of 0 counts as failure.
int dostatus(lua_State *L, ZOURELAY_Status status) {
  if (status > 0)
    lua_pushboolean(L, 1);
  else
    lua_pushnil(L);
  lua_pushstatus(L, status);
  return 3;
}

// A process that dies holding the relay library's named semaphore would block
// every later context; its file is removed after each use.
void defuse_boshmb() { unlink("/dev/shm/sem.zourelay"); }

namespace {

int l_startup(lua_State *L) { return dostatus(L, ZOURELAY_Startup(0)); }

int l_shutdown(lua_State *L) { return dostatus(L, ZOURELAY_Shutdown()); }

int l_version(lua_State *L) {
  ZOU_Version v;
  memset(&v, 0, sizeof v);
  ZOURELAY_Status status = ZOURELAY_GetVersion(&v);
  if (status > 0) {
    lua_createtable(L, 0, 5);
    lua_pushinteger(L, lua_Integer(v.major));
    lua_setfield(L, -2, "major");
    lua_pushinteger(L, lua_Integer(v.minor));
    lua_setfield(L, -2, "minor");
    lua_pushinteger(L, lua_Integer(v.build));
    lua_setfield(L, -2, "build");
    lua_pushinteger(L, lua_Integer(v.revision));
    lua_setfield(L, -2, "revision");
    // The text leaves out the revision, which is found just in its own field. lua_pushfstring
    // reads an int for %d, hence the casts.
    lua_pushfstring(L, "%d.%d.%d", int(v.major), int(v.minor), int(v.build));
    lua_setfield(L, -2, "string");
  } else {
    lua_pushnil(L);
  }
  lua_pushstatus(L, status);
  return 3;
}

const luaL_Reg r_update[] = {
    {"startup", l_startup},
    {"shutdown", l_shutdown},
    {"version", l_version},
    {"tocomponent", l_tocomponent},
    {"toproduct", l_toproduct},
    {"extract", l_extract},
    {"removejx", l_removejx},
    {"list", l_list},
    {"everything", l_everything},
    {"patterns", l_patterns},
    {"patternsExceptZelk", l_patternsExceptZelk},
    {"components", l_components},
    {"ok", l_ok},
    {nullptr, nullptr},
};

}  // namespace
}  // namespace update

extern "C" __attribute__((visibility("default"))) int luaopen_update(lua_State *L) {
  // The relay library is started once per process, on the first load.
  static int startup = 0;
  // The flag belongs to the process, not to a Lua state: a second state that loads the module gets
  // a new function table without another start.
  if (!startup) {
    ZOURELAY_Startup(0);
    startup = 1;
  }
  lua_createtable(L, 0, 13);
  luaL_setfuncs(L, update::r_update, 0);
  return 1;
}
