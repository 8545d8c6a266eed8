// slb3/slb3.h
//
// Purpose: the small class-binding layer used to give Lua access to native
// objects as userdata of a named class. A class is defined on its metatable:
//
//   if (luaL_newmetatable(L, "SLB.Dom")) {      // metatable on the top
//     SLB3::ClassBegin(L, "SLB.Dom");
//     SLB3::Wrapper<NqaCore::CDom>::Register(L);  // SLB3::AddMethod calls
//     SLB3::ClassEnd(L);                          // metatable on the top again
//   }
//   lua_pop(L, 1);
//   SLB3::PushReference(L, dom, "SLB.Dom");     // non-owning userdata
//
// Methods are called with the colon syntax (obj:method(...)); a method gets
// its object with SLB3::CheckObject(L, 1, className).
//
// Ownership: a reference pushed by PushReference never owns its object:
// collecting the userdata leaves the object alone. The object must outlive
// every Lua value referring to it (or the Lua state).
//
// Thread-safety: as the Lua state it works on (one thread at a time).
#pragma once

#include <lua.hpp>

#if defined(SLB3_BUILDING)
#define SLB3_API __attribute__((visibility("default")))
#else
#define SLB3_API
#endif

namespace SLB3 {

// Begins a class on the metatable at the top of the stack: sets "__name" to
// className, "__index" to a new methods table and "__metatable" to false (Lua
// code cannot read or replace it), and pushes the methods table.
SLB3_API void ClassBegin(lua_State* L, const char* className);

// Adds a method to the class being defined (its methods table on the top).
SLB3_API void AddMethod(lua_State* L, const char* name, lua_CFunction function);

// Ends the class definition: pops the methods table.
SLB3_API void ClassEnd(lua_State* L);

// Pushes a userdata of class className (its metatable must exist in the
// registry) referring to object without owning it.
SLB3_API void PushReference(lua_State* L, void* object, const char* className);

// The object referred to by the userdata at index, which must be of class
// className; raises a Lua argument error otherwise (or when it refers to null).
SLB3_API void* CheckObject(lua_State* L, int index, const char* className);

// Register(L) adds the Lua methods of T between ClassBegin and ClassEnd. The
// library that binds T specialises it.
template <class T>
struct Wrapper {
  static void Register(lua_State* L);
};

}  // namespace SLB3
