// items.cpp: identifiers, item tables and status codes in Lua; nothing here
// calls the relay library.
#include "update_internal.h"

#include <cmath>
#include <cstdio>
#include <cstring>

namespace update {

// Passing the length lets the parser see an embedded NUL and refuse it, where a C string would end
// early. A number passes the string test but fails in the parser, as its text does not start with
// "c".
const char *StringToComponent(lua_State *L, int index, ZOURELAY_EntityItem *item) {
  if (!lua_isstring(L, index)) return "expected product id string";
  size_t length = 0;
  const char *text = lua_tolstring(L, index, &length);
  return parseIdentifier(text, length, item);
}

const char *StringToProduct(lua_State *L, int index, ZOURELAY_Product *product) {
  product->components = nullptr;
  product->count = 0;
  return StringToComponent(L, index, &product->item);
}

void ComponentToString(lua_State *L, const ZOURELAY_EntityItem *item) {
  char text[128];
  snprintf(text, sizeof text, "c%dt%dl%dp%dr%do%d", int(item->klass), int(item->type), int(item->language),
           int(item->platform), int(item->region), int(item->oem));
  lua_pushstring(L, text);
}

// Writes the version with the build even when it is 0 and the minor without trailing zeros:
// c3t4v1.5l1 comes back as c3t4v1.5.0l1p-1r-1o-1. The first snprintf turns %%s into %s, which
// Lua's own string.format then fills with the version, so a script that replaces that function
// changes the result.
void ProductToString(lua_State *L, const ZOURELAY_EntityItem *item) {
  char pattern[128];
  snprintf(pattern, sizeof pattern, "c%dt%dv%%sl%dp%dr%do%d", int(item->klass), int(item->type),
           int(item->language), int(item->platform), int(item->region), int(item->oem));
  char version[kVersionTextSize];
  FormatVersionText(item->version.major, item->version.minor, item->version.build, 3, true, MINOR_VERSION_PADLEFT,
                    version);
  lua_getglobal(L, "string");
  if (lua_istable(L, -1)) {
    lua_getfield(L, -1, "format");
    // Removing the library table leaves one value on top in both cases, which the function test
    // and the later pop count on.
    lua_remove(L, -2);
  }
  if (lua_isfunction(L, -1)) {
    lua_pushstring(L, pattern);
    lua_pushstring(L, version);
    lua_call(L, 2, 1);
    return;
  }
  // Without the string library the same text is made here.
  lua_pop(L, 1);
  char text[256];
  snprintf(text, sizeof text, "c%dt%dv%sl%dp%dr%do%d", int(item->klass), int(item->type), version,
           int(item->language), int(item->platform), int(item->region), int(item->oem));
  lua_pushstring(L, text);
}

// The form stored as "extract", which l_extract reads back through StringToComponent. Unlike
// ComponentToString it carries the version, with all four minor digits, as in v1.5000.0; the
// revision is not written and so reads back as 0.
void EntityToString(lua_State *L, const ZOURELAY_EntityItem *item) {
  char minor[kVersionTextSize];
  FormatMinorVersion(item->version.minor, 0, minor);
  char text[256];
  snprintf(text, sizeof text, "c%dt%dv%u.%s.%ul%dp%dr%do%d", int(item->klass), int(item->type),
           uint32_t(item->version.major), minor, uint32_t(item->version.build), int(item->language),
           int(item->platform), int(item->region), int(item->oem));
  lua_pushstring(L, text);
}

void FormatVersion(lua_State *L, uint64_t major, uint64_t minor, uint64_t build, int drop, bool alwaysBuild,
                   int minorType) {
  // Digits and dots only: the same bytes in every locale's multibyte form.
  char text[kVersionTextSize];
  FormatVersionText(major, minor, build, drop, alwaysBuild, minorType, text);
  lua_pushstring(L, text);
}

void ConvertVersionFormatJX2UI(lua_State *L, int32_t klass, int32_t type, const ZOU_Version &version) {
  char text[kVersionTextSize];
  ConvertVersionFormatText(klass, type, version, text);
  lua_pushstring(L, text);
}

void EntityToLua(lua_State *L, const ZOURELAY_EntityItem *item, bool isProduct) {
  // A field of -10 gives nil in place of a table. addFriendly passes over it, and InformationToLua
  // then leaves a gap at that index.
  if (item->language == -10 || item->platform == -10 || item->region == -10 || item->oem == -10) {
    lua_pushnil(L);
    return;
  }
  // Four slots cover the deepest point, in ProductToString: this table, the format function and
  // its two arguments.
  luaL_checkstack(L, 4, nullptr);
  lua_createtable(L, 0, 8);
  const struct {
    const char *name;
    int32_t value;
  } numbers[] = {{"klass", item->klass},       {"type", item->type},     {"language", item->language},
                 {"platform", item->platform}, {"region", item->region}, {"oem", item->oem}};
  for (const auto &n : numbers) {
    lua_pushinteger(L, n.value);
    lua_setfield(L, -2, n.name);
  }
  ConvertVersionFormatJX2UI(L, item->klass, item->type, item->version);
  lua_setfield(L, -2, "version");
  if (isProduct)
    ProductToString(L, item);
  else
    ComponentToString(L, item);
  lua_setfield(L, -2, "name");
  EntityToString(L, item);
  lua_setfield(L, -2, "extract");
  if (const char *friendly = EntityFriendlyName(*item)) {
    lua_pushstring(L, friendly);
    lua_setfield(L, -2, "friendly");
  }
}

void ComponentToLua(lua_State *L, const ZOURELAY_EntityItem *item) { EntityToLua(L, item, false); }

void ProductToLua(lua_State *L, const ZOURELAY_EntityItem *item) { EntityToLua(L, item, true); }

// Answers the full item table, while l_toproduct answers just the normalised identifier text. Both
// raise an argument error when the text does not parse.
int l_tocomponent(lua_State *L) {
  ZOURELAY_EntityItem item;
  if (const char *error = StringToComponent(L, 1, &item)) return luaL_argerror(L, 1, error);
  ComponentToLua(L, &item);
  return 1;
}

int l_toproduct(lua_State *L) {
  ZOURELAY_Product product;
  if (const char *error = StringToProduct(L, 1, &product)) return luaL_argerror(L, 1, error);
  ProductToString(L, &product.item);
  return 1;
}

// Applies the library's rule that a status above 0 is success. Without a number the answer is
// false, as it is for 0, 0.5 and 4294967295, which reads as -1; 4294967297 reads as 1 and gives
// true.
int l_ok(lua_State *L) {
  int isNumber = 0;
  lua_Number n = lua_tonumberx(L, 1, &isNumber);
  bool ok = false;
  if (isNumber && std::isfinite(n)) {
    // The low 32 bits of the integer part, read as signed.
    double low = std::fmod(std::trunc(n), 4294967296.0);
    if (low < 0) low += 4294967296.0;
    ok = int32_t(uint32_t(low)) > 0;
  }
  lua_pushboolean(L, ok);
  return 1;
}

}  // namespace update
