// context.cpp: relay contexts, product and source arrays, and the options table.
#include "update_internal.h"

#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <cwchar>

namespace update {
namespace {

// A row ties an option's name in the Lua table to the number given to the relay library. The kind
// decides both the type check and the setter: i and b go through ZOURELAY_SetOption, s through
// ZOURELAY_SetStringOption.
struct OptionRow {
  char kind;  // i: integer, b: boolean, s: string
  const char *name;
  int32_t id;
};

const OptionRow options[] = {
    {'i', "maxbandwidth", 0},
    {'b', "buildpatch", 9},
    {'i', "maxmerge", 10},
    {'i', "diffcount", 11},
    {'i', "keepcount", 12},
    {'i', "httpslevel", 15},
    {'b', "enable_check_file_type_blacklist", 23},
    {'s', "file_type_blacklist", 22},
};

// A wide string field of a table at the top of the stack; null when absent or
// not a string.
wchar_t *wideField(lua_State *L, const char *name) {
  lua_getfield(L, -1, name);
  wchar_t *wide = lua_isstring(L, -1) ? AtoW(lua_tostring(L, -1)) : nullptr;
  lua_pop(L, 1);
  return wide;
}

// The low 16 bits of a number's integer part.
uint16_t portOf(lua_Number n) {
  if (!std::isfinite(n)) return 0;
  double low = std::fmod(std::trunc(n), 65536.0);
  // fmod keeps the sign of its argument: -1 stays -1 and becomes 65535 here, while 65537.9 has
  // already come out as 1.
  if (low < 0) low += 65536.0;
  return uint16_t(low);
}

// Text in the process locale's multibyte encoding as a new wide string; text
// that does not convert gives the empty string. Null only without memory.
wchar_t *localeToWide(const char *text) {
  mbstate_t state;
  memset(&state, 0, sizeof state);
  const char *src = text;
  size_t length = mbsrtowcs(nullptr, &src, 0, &state);
  if (length == size_t(-1)) length = 0;
  auto *wide = static_cast<wchar_t *>(calloc(length + 1, sizeof(wchar_t)));
  if (!wide || length == 0) return wide;
  memset(&state, 0, sizeof state);
  src = text;
  mbsrtowcs(wide, &src, length + 1, &state);
  wide[length] = 0;
  return wide;
}

}  // namespace

// Answers 0 with nothing pushed on success, otherwise 3 with nil, status and message on the stack,
// so that a caller can return the number as its own result count. A bad argument raises instead.
int CreateContext(lua_State *L, ZOURELAY_Context **context) {
  *context = nullptr;
  if (!lua_isstring(L, 1)) return luaL_argerror(L, 1, "expected repository path");
  wchar_t *repository = AtoW(lua_tostring(L, 1));
  ZOURELAY_Status status = ZOURELAY_CreateContext(context, repository);
  free(repository);
  if (status > 0) return 0;
  *context = nullptr;
  defuse_boshmb();
  lua_pushnil(L);
  lua_pushstatus(L, status);
  return 3;
}

void DestroyContext(ZOURELAY_Context *context) {
  ZOURELAY_DestroyContext(context);
  defuse_boshmb();
}

// Reads a single identifier or an array of them. Null means success; with an error text both
// outputs are back at null and 0. An empty table succeeds with no products, which the relay takes
// as a request for every product, while nil is an error.
const char *LuaToProducts(lua_State *L, int index, ZOURELAY_Product **products, uint64_t *count) {
  *products = nullptr;
  *count = 0;
  if (lua_istable(L, index)) {
    size_t n = lua_rawlen(L, index);
    if (n == 0) return nullptr;
    *products = static_cast<ZOURELAY_Product *>(calloc(n, sizeof(ZOURELAY_Product)));
    if (!*products) return "can't allocate product";
    *count = n;
    for (size_t i = 0; i < n; ++i) {
      lua_rawgeti(L, index, int(i + 1));
      const char *error = StringToProduct(L, -1, &(*products)[i]);
      lua_pop(L, 1);
      if (error) {
        DestroyProducts(*products, *count);
        *products = nullptr;
        *count = 0;
        return error;
      }
    }
    return nullptr;
  }
  if (lua_isstring(L, index)) {
    *products = static_cast<ZOURELAY_Product *>(calloc(1, sizeof(ZOURELAY_Product)));
    if (!*products) return "can't allocate product";
    *count = 1;
    if (const char *error = StringToProduct(L, index, *products)) {
      DestroyProducts(*products, *count);
      *products = nullptr;
      *count = 0;
      return error;
    }
    return nullptr;
  }
  return "expected products";
}

// One free is enough: the items lie inside the array and StringToProduct leaves components null.
void DestroyProducts(ZOURELAY_Product *products, uint64_t) { free(products); }

const char *LuaToSources(lua_State *L, int index, ZOURELAY_Source **sources, uint64_t *count) {
  *sources = nullptr;
  *count = 0;
  if (lua_isnoneornil(L, index)) return nullptr;
  if (lua_isstring(L, index)) {
    *sources = static_cast<ZOURELAY_Source *>(calloc(1, sizeof(ZOURELAY_Source)));
    if (!*sources) return "can't allocate source";
    *count = 1;
    (*sources)[0].url = AtoW(lua_tostring(L, index));
    return nullptr;
  }
  if (!lua_istable(L, index)) return "expected sources";
  lua_Integer length = luaL_len(L, index);
  if (length <= 0) return nullptr;
  size_t n = size_t(length);
  size_t record = sizeof(ZOURELAY_Source) + sizeof(ZOURELAY_Proxy);
  if (n > SIZE_MAX / record) return "can't allocate source";
  // One block: n sources, then n proxies.
  *sources = static_cast<ZOURELAY_Source *>(calloc(n, record));
  if (!*sources) return "can't allocate source";
  *count = n;
  ZOURELAY_Proxy *proxies = reinterpret_cast<ZOURELAY_Proxy *>(*sources + n);
  // The outputs already hold the zeroed block and its count, so if a metamethod raises in this
  // loop, DestroySources can still free a half-filled array. An entry that is not a table keeps a
  // null url and still counts.
  for (size_t k = 0; k < n; ++k) {
    lua_rawgeti(L, index, int(k + 1));
    if (lua_istable(L, -1)) {
      ZOURELAY_Source &source = (*sources)[k];
      source.url = wideField(L, "url");
      lua_getfield(L, -1, "proxy");
      if (lua_istable(L, -1)) {
        ZOURELAY_Proxy &proxy = proxies[k];
        source.proxy = &proxy;
        lua_getfield(L, -1, "type");
        proxy.type = lua_type(L, -1) == LUA_TNUMBER && lua_tonumber(L, -1) != 0 ? 1 : 0;
        lua_pop(L, 1);
        proxy.host = wideField(L, "host");
        proxy.user = wideField(L, "user");
        proxy.password = wideField(L, "password");
        lua_getfield(L, -1, "port");
        // The type test is strict: a port given as the string "8080" gives 0.
        proxy.port = lua_type(L, -1) == LUA_TNUMBER ? portOf(lua_tonumber(L, -1)) : 0;
        lua_pop(L, 1);
      }
      lua_pop(L, 1);
    }
    lua_pop(L, 1);
  }
  return nullptr;
}

// Frees the texts and then the one block. Proxies made by LuaToSources lie behind the sources in
// that block and must not be freed on their own; texts left null are fine for free.
void DestroySources(ZOURELAY_Source *sources, uint64_t count) {
  if (!sources) return;
  for (uint64_t k = 0; k < count; ++k) {
    free(sources[k].url);
    if (ZOURELAY_Proxy *proxy = sources[k].proxy) {
      free(proxy->host);
      free(proxy->user);
      free(proxy->password);
    }
  }
  free(sources);
}

// Applies the options at argument 4 one by one, so those set before a bad one stay set on the
// context. The error text may be a Lua string on top of the stack: the caller must use it before
// popping.
const char *ContextOptions(lua_State *L, ZOURELAY_Context *context, int *mode) {
  if (lua_isnoneornil(L, 4)) return nullptr;
  if (!lua_istable(L, 4)) return "not a table of options";
  luaL_checkstack(L, 6, nullptr);
  lua_pushnil(L);
  while (lua_next(L, 4)) {
    // value at -1, key at -2; the key's text is taken from a copy so that
    // lua_next still sees the original key.
    lua_pushvalue(L, -2);
    // Number keys pass this test and fail below by name: an array entry ends as "1 is not a valid
    // option".
    if (!lua_isstring(L, -1)) return "options must be named";
    const char *name = lua_tostring(L, -1);
    const int value = lua_gettop(L) - 1;
    bool handled = false;
    // The position in events is the event type: "progress" subscribes type 1. L goes along as user
    // data so that Callback can find the handler through argument 4.
    for (int i = 0; i < 6 && !handled; ++i) {
      if (strcmp(name, events[i]) != 0) continue;
      if (!lua_isfunction(L, value)) return lua_pushfstring(L, "%s must be a function", name);
      ZOURELAY_SubscribeEvent(context, ZOURELAY_EventType(i), Callback, L);
      handled = true;
    }
    for (const OptionRow &row : options) {
      if (handled || strcmp(name, row.name) != 0) continue;
      handled = true;
      if (row.kind == 'i') {
        int isNumber = 0;
        lua_Integer n = lua_tointegerx(L, value, &isNumber);
        if (!isNumber) return lua_pushfstring(L, "%s must be a integer", name);
        ZOURELAY_SetOption(context, row.id, int64_t(n));
      } else if (row.kind == 'b') {
        if (!lua_isboolean(L, value)) return lua_pushfstring(L, "%s must be a boolean", name);
        ZOURELAY_SetOption(context, row.id, lua_toboolean(L, value) ? 1 : 0);
      } else {
        if (!lua_isstring(L, value)) return lua_pushfstring(L, "%s must be a string", name);
        wchar_t *wide = localeToWide(lua_tostring(L, value));
        if (wide) ZOURELAY_SetStringOption(context, row.id, wide);
        free(wide);
      }
    }
    if (!handled && strcmp(name, "jx") == 0) {
      // lua_next promises no order, so mode must work out either way. From 1, jx=true with
      // removejx gives 0 then -2, or 2 then 0; neither is above 0, so l_function skips the
      // clean-up. With jx=false both orders give 2.
      if (!lua_isboolean(L, value)) return "jx must be boolean";
      *mode = lua_toboolean(L, value) ? 0 : std::abs(*mode);
      handled = true;
    }
    if (!handled && strcmp(name, "removejx") == 0) {
      if (!lua_isfunction(L, value)) return "removejx must be a function";
      *mode = *mode != 0 ? 2 : -2;
      handled = true;
    }
    if (!handled && strcmp(name, "unknown") == 0) {
      // Nothing is subscribed for this name: callbackBody looks it up when an event's type lies
      // outside 0 to 5.
      if (!lua_isfunction(L, value)) return "unknown must be a function";
      handled = true;
    }
    if (!handled) return lua_pushfstring(L, "%s is not a valid option", name);
    lua_pop(L, 2);
  }
  return nullptr;
}

}  // namespace update
