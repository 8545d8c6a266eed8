#include <gtest/gtest.h>
#include <lua.hpp>

#include <string>

#include "slb3/slb3.h"

namespace {

struct Counter {
  int value = 0;
};

int l_bump(lua_State* L) {
  auto* c = static_cast<Counter*>(SLB3::CheckObject(L, 1, "Test.Counter"));
  lua_pushinteger(L, ++c->value);
  return 1;
}

class Slb3Test : public ::testing::Test {
 protected:
  void SetUp() override {
    L = luaL_newstate();
    luaL_openlibs(L);
    ASSERT_TRUE(luaL_newmetatable(L, "Test.Counter"));
    SLB3::ClassBegin(L, "Test.Counter");
    SLB3::AddMethod(L, "bump", l_bump);
    SLB3::ClassEnd(L);
    ASSERT_TRUE(lua_istable(L, -1)) << "the metatable is on the top again";
    lua_pop(L, 1);
    ASSERT_EQ(lua_gettop(L), 0);
  }
  void TearDown() override { lua_close(L); }
  std::string Do(const char* code) {
    if (luaL_dostring(L, code) != 0) {
      std::string e = lua_tostring(L, -1);
      lua_settop(L, 0);
      return "error: " + e;
    }
    std::string r = lua_tostring(L, -1) != nullptr ? lua_tostring(L, -1) : "?";
    lua_settop(L, 0);
    return r;
  }
  lua_State* L = nullptr;
};

TEST_F(Slb3Test, MethodsReachTheObject) {
  Counter counter;
  SLB3::PushReference(L, &counter, "Test.Counter");
  lua_setglobal(L, "c");
  EXPECT_EQ(Do("c:bump(); return tostring(c:bump())"), "2");
  EXPECT_EQ(counter.value, 2);
}

TEST_F(Slb3Test, ReferencesDoNotOwnAndCannotBeForged) {
  {
    Counter counter;
    SLB3::PushReference(L, &counter, "Test.Counter");
    lua_setglobal(L, "c");
    EXPECT_EQ(Do("c = nil; collectgarbage(); return 'collected'"), "collected");
    EXPECT_EQ(counter.value, 0);
  }
  Counter counter;
  SLB3::PushReference(L, &counter, "Test.Counter");
  lua_setglobal(L, "c");
  EXPECT_NE(Do("return c.bump(io.stdout)").find("Test.Counter expected"), std::string::npos);
  EXPECT_NE(Do("return c.bump({})").find("Test.Counter expected"), std::string::npos);
  EXPECT_EQ(Do("return tostring(getmetatable(c))"), "false");
}

TEST_F(Slb3Test, UnknownClassRaises) {
  Counter counter;
  lua_pushlightuserdata(L, &counter);
  lua_pushcclosure(
      L,
      [](lua_State* s) {
        SLB3::PushReference(s, lua_touserdata(s, lua_upvalueindex(1)), "No.Such");
        return 1;
      },
      1);
  ASSERT_NE(lua_pcall(L, 0, 1, 0), 0);
  EXPECT_NE(std::string(lua_tostring(L, -1)).find("class 'No.Such' is not defined"), std::string::npos);
}

}  // namespace
