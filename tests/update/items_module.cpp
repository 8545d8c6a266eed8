// update_items: a test-only Lua module with the update module's functions
// that call no relay library (tocomponent, toproduct, ok), made from the same
// code. It lets the text-form tests run where the relay library cannot be
// built; the module that ships is update.so.
#include "update_internal.h"

namespace {

const luaL_Reg r_items[] = {
    {"tocomponent", update::l_tocomponent},
    {"toproduct", update::l_toproduct},
    {"ok", update::l_ok},
    {nullptr, nullptr},
};

}  // namespace

extern "C" __attribute__((visibility("default"))) int luaopen_update_items(lua_State *L) {
  lua_createtable(L, 0, 3);
  luaL_setfuncs(L, r_items, 0);
  return 1;
}
