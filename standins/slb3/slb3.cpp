// The class-binding layer: a class is a metatable whose __index is a table of
// methods; an instance is a userdata holding a pointer to the native object.
#include "slb3/slb3.h"

namespace SLB3 {
namespace {

// The userdata of every bound object. References never own the object, so
// the class needs no __gc.
struct Instance {
  void* object;
};

}  // namespace

void ClassBegin(lua_State* L, const char* className) {
  luaL_checkstack(L, 3, "class definition");
  luaL_checktype(L, -1, LUA_TTABLE);
  lua_pushstring(L, className);
  lua_setfield(L, -2, "__name");
  lua_pushboolean(L, 0);
  lua_setfield(L, -2, "__metatable");
  lua_newtable(L);
  lua_pushvalue(L, -1);
  lua_setfield(L, -3, "__index");
}

void AddMethod(lua_State* L, const char* name, lua_CFunction function) {
  luaL_checktype(L, -1, LUA_TTABLE);
  lua_pushcfunction(L, function);
  lua_setfield(L, -2, name);
}

void ClassEnd(lua_State* L) { lua_pop(L, 1); }

void PushReference(lua_State* L, void* object, const char* className) {
  auto* instance = static_cast<Instance*>(lua_newuserdata(L, sizeof(Instance)));
  instance->object = object;
  luaL_getmetatable(L, className);
  if (lua_isnil(L, -1)) {
    lua_pop(L, 2);
    luaL_error(L, "class '%s' is not defined", className);
    return;
  }
  lua_setmetatable(L, -2);
}

void* CheckObject(lua_State* L, int index, const char* className) {
  auto* instance = static_cast<Instance*>(luaL_testudata(L, index, className));
  if (instance == nullptr) {
    luaL_argerror(L, index, lua_pushfstring(L, "%s expected, got %s", className, luaL_typename(L, index)));
    return nullptr;
  }
  if (instance->object == nullptr) luaL_argerror(L, index, "object no longer exists");
  return instance->object;
}

}  // namespace SLB3
