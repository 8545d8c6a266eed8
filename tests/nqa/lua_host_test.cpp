/*
 * Compares the Lua text and tables that the host builds with what Lua makes of them. The local
 * ArgTable copies the table left by PushArgTable into a map, so one comparison covers its whole
 * layout, negative indexes included. Quoted text is loaded and run in a real interpreter state,
 * while the two chunk builders are compared as exact strings.
 */
#include "lua_host.h"

#include <map>

#include <gtest/gtest.h>
#include <lua.hpp>

namespace nqa {
namespace {

std::map<int, std::string> ArgTable(const std::vector<wxString>& argv) {
  lua_State* L = luaL_newstate();
  const int top = lua_gettop(L);
  PushArgTable(L, argv, "nq_agent");
  EXPECT_EQ(lua_gettop(L), top + 1);
  std::map<int, std::string> out;
  lua_pushnil(L);
  // lua_next pops the key and pushes the next key with its value. Popping the value alone leaves
  // that key on top for the next round, with the table still at -2.
  while (lua_next(L, -2) != 0) {
    // The key is read as an integer: lua_tostring would convert it in place and confuse lua_next.
    out[static_cast<int>(lua_tointeger(L, -2))] = lua_tostring(L, -1);
    lua_pop(L, 1);
  }
  lua_close(L);
  return out;
}

TEST(ArgTable, SplitsAtTheFirstDoubleDash) {
  using M = std::map<int, std::string>;
  // The script name takes the place of the first "--" at index 0. Here "--" is at position 3, so
  // the program lands at 0 - 3 = -3 and "a" at 4 - 3 = 1.
  EXPECT_EQ(ArgTable({"/opt/nq_agent/nq_agent", "-w", "/tmp/x", "--", "a", "b"}),
            (M{{-3, "/opt/nq_agent/nq_agent"}, {-2, "-w"}, {-1, "/tmp/x"}, {0, "nq_agent"}, {1, "a"}, {2, "b"}}));
  // Without "--" the split falls after the last argument: two arguments get -2 and -1.
  EXPECT_EQ(ArgTable({"nq_agent", "-b"}), (M{{-2, "nq_agent"}, {-1, "-b"}, {0, "nq_agent"}}));
  EXPECT_EQ(ArgTable({"p", "--", "x", "--", "y"}), (M{{-1, "p"}, {0, "nq_agent"}, {1, "x"}, {2, "--"}, {3, "y"}}));
  EXPECT_EQ(ArgTable({"p", "--"}), (M{{-1, "p"}, {0, "nq_agent"}}));
  EXPECT_EQ(ArgTable({"p", "--", wxString::FromUTF8("h\xc3\xa9")}),
            (M{{-1, "p"}, {0, "nq_agent"}, {1, "h\xc3\xa9"}}));
}

TEST(AppMethodSnippet, CallsTheMethodOnlyWhenItIsAFunction) {
  EXPECT_EQ(AppMethodSnippet("main"),
            "if type(nqaAppModule.main) == 'function' then return nqaAppModule.main(); else "
            "return 0; end;");
}

TEST(LuaQuoted, ReadsBackAsTheSameText) {
  // The third text holds backslashes and letters, not control characters, and must stay four
  // characters long. The sixth would close the literal and run os.exit if its quote were left
  // bare.
  const wxString texts[] = {"tests/a.lua",
                            "a\"b\\c.lua",
                            "\\t\\n",
                            "tab\there\nline\r",
                            wxString::FromUTF8("h\xc3\xa9"),
                            "\"); os.exit(3) --",
                            ""};
  lua_State* L = luaL_newstate();
  for (const wxString& text : texts) {
    SCOPED_TRACE(text);
    const wxString chunk = "return " + LuaQuoted(text);
    ASSERT_EQ(luaL_loadstring(L, chunk.utf8_str()), LUA_OK) << lua_tostring(L, -1);
    ASSERT_EQ(lua_pcall(L, 0, 1, 0), LUA_OK);
    EXPECT_EQ(std::string(lua_tostring(L, -1)), std::string(text.utf8_str()));
    lua_pop(L, 1);
  }
  lua_close(L);
}

TEST(UnitTestChunk, RequiresTheRunnerAndReturnsItsResult) {
  EXPECT_EQ(UnitTestChunk("tests/a.lua"), "nqaunit = require('tests.nqaunit'); return nqaunit(\"tests/a.lua\");");
}

}  // namespace
}  // namespace nqa
