// Internal routines of the update module that Lua code cannot observe: the
// string conversions, what reaches the relay library from sources and options,
// and the answers of the event callback.
#include "update_internal.h"

#include <gtest/gtest.h>

extern "C" {
#include <lualib.h>
}

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

using namespace update;

namespace {

class LuaTest : public ::testing::Test {
 protected:
  void SetUp() override {
    L = luaL_newstate();
    luaL_openlibs(L);
    lua_atpanic(L, [](lua_State *S) -> int {
      fprintf(stderr, "unprotected Lua error: %s\n", lua_tostring(S, -1));
      abort();
    });
  }
  void TearDown() override { lua_close(L); }
  // Runs a chunk that leaves one value on the stack.
  void push(const char *chunk) {
    ASSERT_EQ(luaL_loadstring(L, chunk), LUA_OK) << chunk;
    ASSERT_EQ(lua_pcall(L, 0, 1, 0), LUA_OK) << lua_tostring(L, -1);
  }
  lua_State *L = nullptr;
};

TEST_F(LuaTest, ByteStringsCrossAsOneWideCharacterPerByte) {
  wchar_t *wide = AtoW("a\xE9");
  ASSERT_NE(wide, nullptr);
  EXPECT_EQ(uint32_t(wide[0]), 0x61u);
  EXPECT_EQ(uint32_t(wide[1]), 0xFFFFFFE9u);
  EXPECT_EQ(wide[2], 0);
  pushstringWtoA(L, wide);
  EXPECT_EQ(std::string(lua_tostring(L, -1)), "a\xE9");
  free(wide);
  EXPECT_EQ(AtoW(nullptr), nullptr);

  const wchar_t accented[] = {L'x', wchar_t(233), wchar_t(0x10000), L'y', 0};
  pushstringWtoA(L, accented);
  EXPECT_EQ(std::string(lua_tostring(L, -1)), "x??y");
  pushstringWtoA(L, nullptr);
  EXPECT_TRUE(lua_isnil(L, -1));
  EXPECT_EQ(lua_gettop(L), 3);
}

TEST_F(LuaTest, StatusPushesCodeAndMessage) {
  EXPECT_EQ(dostatus(L, ZOURELAY_E_MEMORY), 3);
  EXPECT_TRUE(lua_isnil(L, 1));
  EXPECT_EQ(lua_tointeger(L, 2), -4);
  EXPECT_STREQ(lua_tostring(L, 3), "out of memory");
}

TEST_F(LuaTest, SourcesKeepEmptyElementsAndCutPorts) {
  push(
      "return {'file:///a', 5, {url = '/b', proxy = {type = 7, host = 'h', port = 8080.9,"
      " user = 'u'}}, {proxy = {type = '1', port = 70000}}, {url = {}}}");
  ZOURELAY_Source *sources = nullptr;
  uint64_t count = 0;
  ASSERT_EQ(LuaToSources(L, 1, &sources, &count), nullptr);
  ASSERT_EQ(count, 5u);
  EXPECT_EQ(sources[0].url, nullptr);  // only tables describe sources
  EXPECT_EQ(sources[0].proxy, nullptr);
  EXPECT_EQ(sources[1].url, nullptr);  // not a table: an empty source
  EXPECT_EQ(sources[1].proxy, nullptr);
  ASSERT_NE(sources[2].url, nullptr);
  EXPECT_EQ(sources[2].url[0], L'/');
  ASSERT_NE(sources[2].proxy, nullptr);
  EXPECT_EQ(sources[2].proxy->type, 1);
  EXPECT_EQ(sources[2].proxy->port, 8080);
  EXPECT_EQ(sources[2].proxy->host[0], L'h');
  EXPECT_EQ(sources[2].proxy->password, nullptr);
  ASSERT_NE(sources[3].proxy, nullptr);
  EXPECT_EQ(sources[3].url, nullptr);
  EXPECT_EQ(sources[3].proxy->type, 0);  // a string is not a number
  EXPECT_EQ(sources[3].proxy->port, 4464);
  EXPECT_EQ(sources[4].url, nullptr);
  DestroySources(sources, count);
  EXPECT_EQ(lua_gettop(L), 1);

  lua_pushboolean(L, 1);
  EXPECT_STREQ(LuaToSources(L, 2, &sources, &count), "expected sources");
  lua_pushnil(L);
  EXPECT_EQ(LuaToSources(L, 3, &sources, &count), nullptr);
  EXPECT_EQ(count, 0u);
  EXPECT_EQ(lua_gettop(L), 3);
}

TEST_F(LuaTest, CleanupModeDoesNotDependOnWalkOrder) {
  struct Case {
    const char *options;
    int mode;
  } cases[] = {
      {"return nil", 1},
      {"return {}", 1},
      {"return {jx = true}", 0},
      {"return {jx = false}", 1},
      {"return {removejx = print}", 2},
      {"return {jx = false, removejx = print}", 2},
      {"return {removejx = print, jx = false}", 2},
      // Both orders of the walk, whatever the hash layout puts first.
      {"local t = {jx = true}; t.removejx = print; return t", -2},
      {"local t = {removejx = print}; t.jx = true; return t", -2},
      {"local t = {maxmerge = 1, diffcount = 2, keepcount = 3}; t.removejx = print; t.jx = true; return t", -2},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.options);
    lua_settop(L, 0);
    lua_pushnil(L);
    lua_pushnil(L);
    lua_pushnil(L);
    push(c.options);
    int mode = 1;
    EXPECT_EQ(ContextOptions(L, nullptr, &mode), nullptr);
    // jx true with removejx may end at 0 or -2: neither cleans up.
    if (c.mode == -2)
      EXPECT_LE(mode, 0);
    else
      EXPECT_EQ(mode, c.mode);
    EXPECT_EQ(lua_gettop(L), 4);
  }
}

TEST_F(LuaTest, StringOptionTakesNumbersAsText) {
  lua_settop(L, 3);
  push("return {file_type_blacklist = 5, maxbandwidth = '100', buildpatch = false}");
  int mode = 1;
  EXPECT_EQ(ContextOptions(L, nullptr, &mode), nullptr);
  EXPECT_EQ(mode, 1);
}

// Answers of the event callback: 0 when the handler's result is true (or it
// raises), 1 otherwise; the options are argument 4 of the running call.
TEST_F(LuaTest, CallbackAnswers) {
  struct Case {
    const char *options;
    int type;
    int answer;
  } cases[] = {
      {"return {progress = function() return true end}", 1, 0},
      {"return {progress = function() return false end}", 1, 1},
      {"return {progress = function() end}", 1, 1},
      {"return {progress = function() error('boom') end}", 1, 0},
      {"return {progress = function() return 0 end}", 1, 0},
      {"return {}", 1, 1},
      {"return {unknown = function() return true end}", 9, 0},
      {"return {unknown = function() return true end}", 1, 1},  // no fall-back for named events
      {"return {download = function(e) return e.type == 'download' and e.information == 'p.zip'"
       " and e.total == 10 and e.finished == 4 end}",
       0, 0},
      {"return {downloadend = function(e) return e.information == nil and e.total == 0 end}", 5, 0},
  };
  const wchar_t name[] = L"p.zip";
  for (const Case &c : cases) {
    SCOPED_TRACE(c.options);
    lua_settop(L, 0);
    lua_pushnil(L);
    lua_pushnil(L);
    lua_pushnil(L);
    push(c.options);
    ZOURELAY_EventMessage message{c.type == 0 ? name : nullptr, c.type == 0 ? 10u : 0u, c.type == 0 ? 4u : 0u};
    EXPECT_EQ(Callback(ZOURELAY_EventType(c.type), &message, L), c.answer);
    EXPECT_EQ(lua_gettop(L), 4);
  }
  // Without a message the event table has only its type.
  lua_settop(L, 3);
  push("return {removebegin = function(e) return e.total == nil and e.type == 'removebegin' end}");
  EXPECT_EQ(Callback(ZOURELAY_EVENT_REMOVEBEGIN, nullptr, L), 0);
  EXPECT_EQ(lua_gettop(L), 4);
}

}  // namespace
