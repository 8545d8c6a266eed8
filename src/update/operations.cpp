// operations.cpp: list, download, extract and clean-up, and the event callback.
#include "update_internal.h"

#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace update {
namespace {

typedef ZOURELAY_Status (*Operation)(ZOURELAY_Context *, const ZOURELAY_Product *, uint64_t,
                                     const ZOURELAY_Source *, uint64_t, ZOURELAY_Information **);
typedef bool (*Filter)(const ZOURELAY_EntityItem *, const ZOURELAY_Product *, uint64_t);

bool onlyPatterns(const ZOURELAY_EntityItem *c, const ZOURELAY_Product *, uint64_t) {
  return c->klass == 3 || (c->klass == 22 && c->type == 2213);
}

bool onlyPatternsNoZelk(const ZOURELAY_EntityItem *c, const ZOURELAY_Product *, uint64_t) {
  return (c->klass == 3 && c->type != 4) || (c->klass == 22 && c->type == 2213);
}

bool onlyNamedComponents(const ZOURELAY_EntityItem *c, const ZOURELAY_Product *names, uint64_t count) {
  for (uint64_t i = 0; i < count; ++i)
    if (names[i].item.klass == c->klass && names[i].item.type == c->type) return true;
  return false;
}

ZOURELAY_Status filterAndDownload(Filter filter, ZOURELAY_Context *context, const ZOURELAY_Product *products,
                                  uint64_t productCount, const ZOURELAY_Source *sources, uint64_t sourceCount,
                                  ZOURELAY_Information **information, const ZOURELAY_Product *names,
                                  uint64_t nameCount) {
  ZOURELAY_Status status =
      ZOURELAY_GetInformation(context, products, productCount, sources, sourceCount, information);
  if (status <= 0) return status;
  ZOURELAY_Information *info = *information;
  uint64_t total = 0, offered = info ? info->count : 0;
  for (uint64_t i = 0; i < offered; ++i) total += info->products[i].count;
  auto *room = static_cast<ZOURELAY_EntityItem *>(total < SIZE_MAX / sizeof(ZOURELAY_EntityItem)
                                                      ? malloc((total ? total : 1) * sizeof(ZOURELAY_EntityItem))
                                                      : nullptr);
  auto *list = static_cast<ZOURELAY_Product *>(offered < SIZE_MAX / sizeof(ZOURELAY_Product)
                                                   ? malloc((offered ? offered : 1) * sizeof(ZOURELAY_Product))
                                                   : nullptr);
  if (!room || !list) {
    free(room);
    free(list);
    ZOURELAY_DestroyData(info);
    *information = nullptr;
    return ZOURELAY_E_MEMORY;
  }
  uint64_t used = 0, listed = 0;
  for (uint64_t i = 0; i < offered; ++i) {
    const ZOURELAY_Product &p = info->products[i];
    ZOURELAY_EntityItem *first = room + used;
    uint64_t accepted = 0;
    for (uint64_t k = 0; k < p.count; ++k)
      if (filter(&p.components[k], names, nameCount)) first[accepted++] = p.components[k];
    if (accepted == 0) continue;
    list[listed].item = p.item;
    list[listed].components = first;
    list[listed].count = accepted;
    ++listed;
    used += accepted;
  }
  ZOURELAY_DestroyData(info);
  *information = nullptr;
  if (listed == 0) {
    // An empty list asks the relay for every product: nothing accepted means
    // nothing to download, and the answer is an empty information.
    free(room);
    free(list);
    *information = static_cast<ZOURELAY_Information *>(calloc(1, sizeof(ZOURELAY_Information)));
    return *information ? ZOURELAY_OK_NOTHING_TO_DO : ZOURELAY_E_MEMORY;
  }
  status = ZOURELAY_Duplicate(context, list, listed, sources, sourceCount, information);
  free(room);
  free(list);
  return status;
}

ZOURELAY_Status PatternOnly(ZOURELAY_Context *context, const ZOURELAY_Product *products, uint64_t productCount,
                            const ZOURELAY_Source *sources, uint64_t sourceCount,
                            ZOURELAY_Information **information) {
  return filterAndDownload(onlyPatterns, context, products, productCount, sources, sourceCount, information,
                           nullptr, 0);
}

ZOURELAY_Status PatternOnlyNoZelk(ZOURELAY_Context *context, const ZOURELAY_Product *products,
                                  uint64_t productCount, const ZOURELAY_Source *sources, uint64_t sourceCount,
                                  ZOURELAY_Information **information) {
  return filterAndDownload(onlyPatternsNoZelk, context, products, productCount, sources, sourceCount, information,
                           nullptr, 0);
}

// With the result table, an index and an item value on the stack, stores the
// item under its friendly name as well.
void addFriendly(lua_State *L) {
  if (!lua_istable(L, -1)) return;
  lua_getfield(L, -1, "friendly");
  if (lua_isnil(L, -1)) {
    lua_pop(L, 1);
    return;
  }
  lua_pushvalue(L, -2);
  lua_settable(L, -5);
}

}  // namespace

void InformationToLua(lua_State *L, const ZOURELAY_Information *information) {
  uint64_t room = 0;
  for (uint64_t i = 0; i < information->count; ++i) room += information->products[i].count + 1;
  luaL_checkstack(L, 6, nullptr);
  lua_createtable(L, room > INT_MAX ? INT_MAX : int(room), 0);
  lua_Integer index = 0;
  for (uint64_t i = 0; i < information->count; ++i) {
    const ZOURELAY_Product &p = information->products[i];
    lua_pushinteger(L, ++index);
    ProductToLua(L, &p.item);
    addFriendly(L);
    lua_rawset(L, -3);
    for (uint64_t k = 0; k < p.count; ++k) {
      lua_pushinteger(L, ++index);
      ComponentToLua(L, &p.components[k]);
      addFriendly(L);
      lua_rawset(L, -3);
    }
  }
}

namespace {

enum class Kind { kList, kDownload, kComponents };

// What one call builds; the outer function frees it whatever happens inside.
struct CallState {
  Kind kind;
  Operation operation;
  int argumentCount;
  int mode;
  ZOURELAY_Context *context;
  ZOURELAY_Product *products;
  uint64_t productCount;
  ZOURELAY_Product *names;
  uint64_t nameCount;
  ZOURELAY_Source *sources;
  uint64_t sourceCount;
  ZOURELAY_Information *information;
};

[[noreturn]] void raiseText(lua_State *L, const char *text) {
  lua_pushstring(L, text);
  lua_error(L);
  abort();  // not reached: lua_error does not return
}

// Runs under lua_pcall with the call's five arguments at 1 to 5 (so that the
// event callback finds the options at 4) and the call state at 6.
int runOperation(lua_State *L) {
  auto *s = static_cast<CallState *>(lua_touserdata(L, 6));
  if (const char *error = LuaToProducts(L, 2, &s->products, &s->productCount)) raiseText(L, error);
  if (s->kind == Kind::kComponents && s->argumentCount >= 5 && !lua_isnil(L, 5))
    if (const char *error = LuaToProducts(L, 5, &s->names, &s->nameCount)) raiseText(L, error);
  if (const char *error = LuaToSources(L, 3, &s->sources, &s->sourceCount)) raiseText(L, error);
  if (const char *error = ContextOptions(L, s->context, &s->mode)) raiseText(L, error);
  lua_settop(L, 6);
  ZOURELAY_Status status;
  if (s->kind == Kind::kComponents)
    status = filterAndDownload(onlyNamedComponents, s->context, s->products, s->productCount, s->sources,
                               s->sourceCount, &s->information, s->names, s->nameCount);
  else
    status = s->operation(s->context, s->products, s->productCount, s->sources, s->sourceCount, &s->information);
  if (status > 0 && s->information)
    InformationToLua(L, s->information);
  else
    lua_pushnil(L);
  ZOURELAY_DestroyData(s->information);
  s->information = nullptr;
  lua_pushstatus(L, status);
  return 3;
}

int l_function(lua_State *L, Operation operation, Kind kind) {
  CallState s;
  memset(&s, 0, sizeof s);
  s.kind = kind;
  s.operation = operation;
  s.argumentCount = lua_gettop(L);
  s.mode = 1;
  if (int pushed = CreateContext(L, &s.context)) return pushed;
  lua_settop(L, 5);
  luaL_checkstack(L, 8, nullptr);
  lua_pushcfunction(L, runOperation);
  for (int i = 1; i <= 5; ++i) lua_pushvalue(L, i);
  lua_pushlightuserdata(L, &s);
  int rc = lua_pcall(L, 6, 3, 0);
  ZOURELAY_DestroyData(s.information);
  DestroySources(s.sources, s.sourceCount);
  DestroyProducts(s.names, s.nameCount);
  DestroyProducts(s.products, s.productCount);
  DestroyContext(s.context);
  if (rc != LUA_OK) return lua_error(L);
  if (kind == Kind::kDownload && s.mode > 0) {
    // Clean-up, whatever the download gave; its results and errors are dropped.
    int top = lua_gettop(L);
    lua_pushcfunction(L, l_removejx);
    lua_pushvalue(L, 1);
    int arguments = 1;
    if (s.mode == 2) {
      lua_pushstring(L, "removejx");
      lua_rawget(L, 4);
      ++arguments;
    }
    lua_pcall(L, arguments, 0, 0);
    lua_settop(L, top);
  }
  return 3;
}

struct CallbackEvent {
  ZOURELAY_EventType type;
  const ZOURELAY_EventMessage *message;
};

// Under lua_pcall: options at 1, the event at 2. Answers 0 or 1.
int callbackBody(lua_State *L) {
  auto *event = static_cast<CallbackEvent *>(lua_touserdata(L, 2));
  int type = int(event->type);
  const char *name = type >= 0 && type < 6 ? events[type] : "unknown";
  lua_pushinteger(L, 1);
  if (!lua_istable(L, 1)) return 1;
  lua_getfield(L, 1, name);
  if (!lua_isfunction(L, -1)) {
    lua_pop(L, 1);
    return 1;
  }
  lua_createtable(L, 0, 4);
  lua_pushstring(L, name);
  lua_setfield(L, -2, "type");
  if (const ZOURELAY_EventMessage *m = event->message) {
    lua_pushnumber(L, lua_Number(m->total));
    lua_setfield(L, -2, "total");
    lua_pushnumber(L, lua_Number(m->finished));
    lua_setfield(L, -2, "finished");
    if (m->information) {
      pushstringWtoA(L, m->information);
      lua_setfield(L, -2, "information");
    }
  }
  // A handler that raises counts as true: its error message is its result.
  int answer = 0;
  if (lua_pcall(L, 1, 1, 0) == LUA_OK) answer = lua_toboolean(L, -1) ? 0 : 1;
  lua_pushinteger(L, answer);
  return 1;
}

}  // namespace

int Callback(ZOURELAY_EventType type, const ZOURELAY_EventMessage *message, void *user) {
  auto *L = static_cast<lua_State *>(user);
  int top = lua_gettop(L);
  if (!lua_checkstack(L, 4)) return 1;
  CallbackEvent event{type, message};
  // Nothing here may raise through the relay library: all Lua work runs
  // protected, and the options are taken from argument 4 of the running call.
  lua_pushcfunction(L, callbackBody);
  lua_pushvalue(L, 4);
  lua_pushlightuserdata(L, &event);
  int answer = 1;
  if (lua_pcall(L, 2, 1, 0) == LUA_OK) answer = int(lua_tointeger(L, -1));
  lua_settop(L, top);
  return answer;
}

int l_list(lua_State *L) { return l_function(L, ZOURELAY_GetInformation, Kind::kList); }
int l_everything(lua_State *L) { return l_function(L, ZOURELAY_Duplicate, Kind::kDownload); }
int l_patterns(lua_State *L) { return l_function(L, PatternOnly, Kind::kDownload); }
int l_patternsExceptZelk(lua_State *L) { return l_function(L, PatternOnlyNoZelk, Kind::kDownload); }
int l_components(lua_State *L) { return l_function(L, nullptr, Kind::kComponents); }

int l_extract(lua_State *L) {
  if (!lua_isstring(L, 3)) return luaL_argerror(L, 3, "expected destination directory");
  if (lua_istable(L, 2)) {
    lua_getfield(L, 2, "extract");
    lua_replace(L, 2);
  }
  ZOURELAY_EntityItem item;
  if (const char *error = StringToComponent(L, 2, &item)) return luaL_argerror(L, 2, error);
  ZOURELAY_Context *context = nullptr;
  if (int pushed = CreateContext(L, &context)) return pushed;
  wchar_t *destination = AtoW(lua_tostring(L, 3));
  ZOURELAY_Status status = ZOURELAY_ExportComponent(context, &item, destination);
  free(destination);
  // Why, where the status alone does not say: the entry refused and the
  // rule, or the damage found. A fourth result, so that the first three stay
  // as every caller knows them.
  wchar_t detail[ZOURELAY_DETAIL_LENGTH] = {0};
  if (status <= 0) ZOURELAY_GetContextMessage(context, detail);
  DestroyContext(context);
  int results = dostatus(L, status);
  if (detail[0] == 0) return results;
  std::string bytes;  // the relay hands its text over a byte to a wide character
  for (const wchar_t *w = detail; *w; ++w) bytes.push_back(char(uint32_t(*w) & 0xFF));
  lua_pushlstring(L, bytes.data(), bytes.size());
  return results + 1;
}

int l_removejx(lua_State *L) {
  if (!lua_isstring(L, 1)) return luaL_argerror(L, 1, "expected repository path");
  if (!lua_isnoneornil(L, 2) && !lua_isfunction(L, 2)) return luaL_argerror(L, 2, "expected function");
  bool keep = lua_isfunction(L, 2);
  size_t length = 0;
  const char *repository = lua_tolstring(L, 1, &length);
  const char *separator = length > 0 && repository[length - 1] == '/' ? "" : "/";
  lua_settop(L, 2);
  const char *ini = lua_pushfstring(L, "%s%sserver.ini", repository, separator);  // 3
  // Only a regular file is opened: a FIFO or device planted there would
  // hold the clean-up for ever, so it is looked at without blocking first.
  // A folder in the way is passed over, as what can't be written is.
  int fd = open(ini, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  struct stat st;
  bool known = fd >= 0 && fstat(fd, &st) == 0;
  if (fd >= 0) close(fd);
  if (!known || (!S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode))) {
    lua_pushnil(L);
    lua_pushfstring(L, "%s is not a repository", repository);
    return 2;
  }
  lua_getglobal(L, "io");  // 4
  if (S_ISREG(st.st_mode)) {
    lua_getfield(L, 4, "open");
    lua_pushvalue(L, 3);
    lua_pushstring(L, "r");
    lua_call(L, 2, 1);
    if (lua_isnil(L, -1)) {
      lua_pushnil(L);
      lua_pushfstring(L, "%s is not a repository", repository);
      return 2;
    }
    lua_getfield(L, 4, "close");
    lua_insert(L, -2);
    lua_call(L, 1, 0);

    lua_getfield(L, 4, "open");
    lua_pushstring(L, ini);
    lua_pushstring(L, "w");
    lua_call(L, 2, 1);
    if (!lua_isnil(L, -1)) {
      static const char kMarker[] = "[PATTERN]\n\n[ENGINE]\n\n[All_Product]\n\n";
      lua_getfield(L, -1, "write");
      lua_pushvalue(L, -2);
      lua_pushlstring(L, kMarker, sizeof kMarker - 1);
      lua_call(L, 2, 0);
      lua_getfield(L, 4, "close");
      lua_insert(L, -2);
      lua_call(L, 1, 0);
    } else {
      lua_pop(L, 1);
    }
  }
  // A signature of the records just dropped would only be refused below.
  lua_pushfstring(L, "%s%sserver.ini.sig", repository, separator);
  unlink(lua_tostring(L, -1));
  lua_pop(L, 1);

  // The qualifying names are gathered first and the folder closed, so that
  // the keep function runs with nothing of ours open.
  const char *packages = lua_pushfstring(L, "%s%spackages", repository, separator);  // 5
  lua_newtable(L);                                                                   // 6
  int found = 0;
  if (DIR *dir = opendir(packages)) {
    while (struct dirent *entry = readdir(dir)) {
      size_t n = strlen(entry->d_name);
      // Patches ("<package>.from-<version>.patch") go with the packages.
      bool patch = n > 6 && strcmp(entry->d_name + n - 6, ".patch") == 0 && strstr(entry->d_name, ".zip.from-");
      if (!patch && (n < 11 || strcmp(entry->d_name + n - 4, ".zip") != 0 ||
                     strcmp(entry->d_name + n - 11, "_merged.zip") == 0))
        continue;
      lua_pushfstring(L, "%s/%s", packages, entry->d_name);
      lua_rawseti(L, 6, ++found);
    }
    closedir(dir);
  }
  for (int i = 1; i <= found; ++i) {
    lua_rawgeti(L, 6, i);  // 7
    bool kept = false;
    if (keep) {
      lua_pushvalue(L, 2);
      lua_pushvalue(L, 7);
      kept = lua_pcall(L, 1, 1, 0) != LUA_OK || lua_toboolean(L, -1);
      lua_pop(L, 1);
    }
    if (!kept) unlink(lua_tostring(L, 7));
    lua_pop(L, 1);
  }
  lua_pushboolean(L, 1);
  return 1;
}

}  // namespace update
