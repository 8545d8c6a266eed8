// update_internal.h: routines shared by the parts of the update Lua module.
//
// The module keeps no state between calls except the once-only start in
// luaopen_update. Every relay context, product and source array lives for one
// Lua call and is freed before the call returns, also when a Lua error ends it:
// the work that may raise runs under lua_pcall and the caller frees afterwards.
// Nothing here may raise a Lua error while it owns a C allocation that the
// caller does not know about.
#pragma once

#include "identifier.h"

#include <zourelay/zourelay.h>

extern "C" {
#include <lauxlib.h>
#include <lua.h>
}

namespace update {

// Event names in ZOURELAY_EventType order; also the names of event options.
extern const char *const events[6];

// --- status and strings (module.cpp) ---
void lua_pushstatus(lua_State *L, ZOURELAY_Status status);
int dostatus(lua_State *L, ZOURELAY_Status status);
void pushstringWtoA(lua_State *L, const wchar_t *wide);
wchar_t *AtoW(const char *text);  // malloc'd, caller frees; null for null or no memory
void defuse_boshmb();

// --- items and status codes (items.cpp; no relay library calls) ---
const char *StringToComponent(lua_State *L, int index, ZOURELAY_EntityItem *item);
const char *StringToProduct(lua_State *L, int index, ZOURELAY_Product *product);
void ComponentToString(lua_State *L, const ZOURELAY_EntityItem *item);
void ProductToString(lua_State *L, const ZOURELAY_EntityItem *item);
void EntityToString(lua_State *L, const ZOURELAY_EntityItem *item);
void EntityToLua(lua_State *L, const ZOURELAY_EntityItem *item, bool isProduct);
void ComponentToLua(lua_State *L, const ZOURELAY_EntityItem *item);
void ProductToLua(lua_State *L, const ZOURELAY_EntityItem *item);
void FormatVersion(lua_State *L, uint64_t major, uint64_t minor, uint64_t build, int drop, bool alwaysBuild,
                   int minorType);
void ConvertVersionFormatJX2UI(lua_State *L, int32_t klass, int32_t type, const ZOU_Version &version);
int l_tocomponent(lua_State *L);
int l_toproduct(lua_State *L);
int l_ok(lua_State *L);

// --- contexts, products, sources, options (context.cpp) ---
// 0: created; otherwise the count of values (nil, code, message) pushed.
int CreateContext(lua_State *L, ZOURELAY_Context **context);
void DestroyContext(ZOURELAY_Context *context);
// The arrays are stored through the pointers before they are filled, so a
// caller that frees after a Lua error frees what was built.
const char *LuaToProducts(lua_State *L, int index, ZOURELAY_Product **products, uint64_t *count);
void DestroyProducts(ZOURELAY_Product *products, uint64_t count);
const char *LuaToSources(lua_State *L, int index, ZOURELAY_Source **sources, uint64_t *count);
void DestroySources(ZOURELAY_Source *sources, uint64_t count);
const char *ContextOptions(lua_State *L, ZOURELAY_Context *context, int *mode);
int Callback(ZOURELAY_EventType type, const ZOURELAY_EventMessage *message, void *user);

// --- operations (operations.cpp) ---
void InformationToLua(lua_State *L, const ZOURELAY_Information *information);
int l_extract(lua_State *L);
int l_removejx(lua_State *L);
int l_list(lua_State *L);
int l_everything(lua_State *L);
int l_patterns(lua_State *L);
int l_patternsExceptZelk(lua_State *L);
int l_components(lua_State *L);

}  // namespace update
