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
  while (lua_next(L, -2) != 0) {
    out[static_cast<int>(lua_tointeger(L, -2))] = lua_tostring(L, -1);
    lua_pop(L, 1);
  }
  lua_close(L);
  return out;
}

TEST(ArgTable, SplitsAtTheFirstDoubleDash) {
  using M = std::map<int, std::string>;
  EXPECT_EQ(ArgTable({"/opt/nq_agent/nq_agent", "-w", "/tmp/x", "--", "a", "b"}),
            (M{{-3, "/opt/nq_agent/nq_agent"}, {-2, "-w"}, {-1, "/tmp/x"}, {0, "nq_agent"},
               {1, "a"}, {2, "b"}}));
  EXPECT_EQ(ArgTable({"nq_agent", "-b"}), (M{{-2, "nq_agent"}, {-1, "-b"}, {0, "nq_agent"}}));
  EXPECT_EQ(ArgTable({"p", "--", "x", "--", "y"}),
            (M{{-1, "p"}, {0, "nq_agent"}, {1, "x"}, {2, "--"}, {3, "y"}}));
  EXPECT_EQ(ArgTable({"p", "--"}), (M{{-1, "p"}, {0, "nq_agent"}}));
  EXPECT_EQ(ArgTable({"p", "--", wxString::FromUTF8("h\xc3\xa9")}),
            (M{{-1, "p"}, {0, "nq_agent"}, {1, "h\xc3\xa9"}}));
}

TEST(AppMethodSnippet, CallsTheMethodOnlyWhenItIsAFunction) {
  EXPECT_EQ(AppMethodSnippet("main"),
            "if type(nqaAppModule.main) == 'function' then return nqaAppModule.main(); else "
            "return 0; end;");
}

}  // namespace
}  // namespace nqa
