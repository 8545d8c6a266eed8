#include <gtest/gtest.h>
#include <lua.hpp>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <string>

#include <wx/mstream.h>
#include <wx/sstream.h>

#include "nqa_core/dom.h"
#include "nqa_core/lua_interpreter.h"
#include "slb3/slb3.h"
#include "test_support.h"
#include "zip_writer.h"

using NqaCore::CDom;
using NqaCore::CLuaInterpreter;

namespace {

// Runs `code` as a chunk with one result; answers the status.
int RunChunk(CLuaInterpreter& lua, const std::string& code, wxString* printed = nullptr) {
  wxStringInputStream in(wxString::FromUTF8(code.c_str()));
  wxStringOutputStream out;
  const int status = lua.RunScript(in, 0, 1, "test", out);
  if (printed != nullptr) *printed = out.GetString();
  return status;
}

TEST(LuaInterpreter, RunsAChunkAndLeavesOneResult) {
  CLuaInterpreter lua(false, "nq_agent.lua", true);
  lua_State* L = lua.L();
  const int top = lua_gettop(L);
  wxString printed;
  ASSERT_EQ(RunChunk(lua, "print('hi', 1, nil); return 3", &printed), 0);
  // What print writes goes to the stream given to RunScript, with tabs between the values and a
  // newline at the end, as in standard Lua.
  EXPECT_EQ(printed, "hi\t1\tnil\n");
  ASSERT_EQ(lua_gettop(L), top + 1);
  EXPECT_EQ(lua_tointeger(L, -1), 3);
  lua_pop(L, 1);
  EXPECT_TRUE(lua.GetErrorInfo().empty());
}

TEST(LuaInterpreter, PassesArguments) {
  CLuaInterpreter lua(false, "x", true);
  lua_State* L = lua.L();
  const int top = lua_gettop(L);
  // Arguments are pushed in order before the call and reach the chunk as its varargs. RunScript is
  // told their number so that it can take them off the stack: 20 + 22 gives 42.
  lua_pushinteger(L, 20);
  lua_pushinteger(L, 22);
  wxStringInputStream in("local a, b = ...; return a + b");
  wxStringOutputStream out;
  ASSERT_EQ(lua.RunScript(in, 2, 1, "sum", out), 0);
  EXPECT_EQ(lua_tointeger(L, -1), 42);
  lua_settop(L, top);
}

// A stream that does not know its length and hands out a few bytes a read,
// as a pipe does.
class TrickleInputStream : public wxInputStream {
 public:
  explicit TrickleInputStream(std::string text) : m_text(std::move(text)) {}
  wxFileOffset GetLength() const override { return wxInvalidOffset; }

 protected:
  size_t OnSysRead(void* buffer, size_t size) override {
    const size_t n = std::min({size, size_t{777}, m_text.size() - m_at});
    memcpy(buffer, m_text.data() + m_at, n);
    m_at += n;
    if (n == 0) m_lasterror = wxSTREAM_EOF;
    return n;
  }

 private:
  std::string m_text;
  size_t m_at = 0;
};

// A chunk is read whole whatever its size and whether or not its stream knows
// its length.
TEST(LuaInterpreter, ReadsAWholeChunkOfAnySize) {
  for (const size_t lines : {size_t{0}, size_t{1}, size_t{400}, size_t{20000}}) {
    std::string code = "local n = 0\n";
    for (size_t i = 0; i < lines; ++i) code += "n = n + 1\n";
    code += "return n";
    for (const bool knownLength : {true, false}) {
      SCOPED_TRACE(testing::Message() << lines << " lines, length known: " << knownLength);
      CLuaInterpreter lua(false, "x", true);
      lua_State* L = lua.L();
      const int top = lua_gettop(L);
      wxStringOutputStream out;
      int status;
      if (knownLength) {
        wxMemoryInputStream in(code.data(), code.size());
        status = lua.RunScript(in, 0, 1, "big", out);
      } else {
        TrickleInputStream in(code);
        status = lua.RunScript(in, 0, 1, "big", out);
      }
      ASSERT_EQ(status, 0) << lua.GetErrorInfo();
      EXPECT_EQ(lua_tointeger(L, -1), static_cast<lua_Integer>(lines));
      lua_settop(L, top);
    }
  }
}

TEST(LuaInterpreter, ErrorsKeepTextWithTracebackAndBalanceTheStack) {
  CLuaInterpreter lua(false, "nq_agent.lua", true);
  lua_State* L = lua.L();
  const int top = lua_gettop(L);

  EXPECT_EQ(RunChunk(lua, "local function inner() error('boom') end\ninner()"), LUA_ERRRUN);
  EXPECT_EQ(lua_gettop(L), top);
  const wxString runtime = lua.GetErrorInfo();
  EXPECT_NE(runtime.Find("test:1: boom"), wxNOT_FOUND) << runtime;
  EXPECT_NE(runtime.Find("stack traceback:"), wxNOT_FOUND) << runtime;
  EXPECT_NE(runtime.Find("inner"), wxNOT_FOUND) << runtime;

  EXPECT_EQ(RunChunk(lua, "return = 1"), LUA_ERRSYNTAX);
  EXPECT_EQ(lua_gettop(L), top);
  EXPECT_NE(lua.GetErrorInfo().Find("test:1:"), wxNOT_FOUND) << lua.GetErrorInfo();

  // An error value need not be a string. One with __tostring is converted by it, and a bare table
  // is described by its type, so that there is a text to report in both cases.
  EXPECT_EQ(RunChunk(lua, "error(setmetatable({}, {__tostring = function() return 'custom' end}))"), LUA_ERRRUN);
  EXPECT_NE(lua.GetErrorInfo().Find("custom"), wxNOT_FOUND);
  EXPECT_EQ(RunChunk(lua, "error({})"), LUA_ERRRUN);
  EXPECT_NE(lua.GetErrorInfo().Find("error object is a table value"), wxNOT_FOUND);

  ASSERT_EQ(RunChunk(lua, "return 1"), 0);
  EXPECT_TRUE(lua.GetErrorInfo().empty()) << "a success clears the last error";
  lua_pop(L, 1);

  // The third constructor argument decides whether a traceback is added; with false only the
  // message is kept.
  CLuaInterpreter plain(false, "plain", false);
  EXPECT_EQ(RunChunk(plain, "error('plain boom')"), LUA_ERRRUN);
  EXPECT_EQ(plain.GetErrorInfo().Find("stack traceback:"), wxNOT_FOUND);
}

TEST(LuaInterpreter, RefusesPrecompiledChunks) {
  CLuaInterpreter lua(false, "x", true);
  // An escape character followed by "Lua" is how Lua recognizes a precompiled chunk. The bytes go
  // in through a memory stream because the zero bytes would cut short a C string.
  std::string bytecode = "\x1bLua\x52";
  bytecode += std::string(40, '\0');
  wxMemoryInputStream in(bytecode.data(), bytecode.size());
  wxStringOutputStream out;
  EXPECT_EQ(lua.RunScript(in, 0, 1, "bin", out), LUA_ERRSYNTAX);
  EXPECT_NE(lua.GetErrorInfo().Find("binary"), wxNOT_FOUND) << lua.GetErrorInfo();
}

TEST(LuaInterpreter, PackagePaths) {
  CLuaInterpreter lua(false, "x", true);
  lua.SetPackagePaths("/opt/bin", "/p/?.lua", "/c/?.so");
  ASSERT_EQ(RunChunk(lua, "return package.path .. '|' .. package.cpath"), 0);
  // The given templates come first and those made from the root folder follow. A second call
  // replaces the paths instead of adding to them, so "/p/?.lua" is gone from the next result, and
  // an empty argument leaves no stray semicolon. Each string is compared before its pop, because
  // it is only sure to exist while it is on the stack.
  EXPECT_STREQ(lua_tostring(lua.L(), -1), "/p/?.lua;/opt/bin/?.lua;/opt/bin/?/init.lua|/c/?.so;/opt/bin/?.so");
  lua_pop(lua.L(), 1);
  lua.SetPackagePaths("/opt/bin", "", "");
  ASSERT_EQ(RunChunk(lua, "return package.path"), 0);
  EXPECT_STREQ(lua_tostring(lua.L(), -1), "/opt/bin/?.lua;/opt/bin/?/init.lua");
  lua_pop(lua.L(), 1);
  lua.SetPackagePaths("", "/p/?.lua", "");
  ASSERT_EQ(RunChunk(lua, "return package.path .. '|' .. package.cpath"), 0);
  EXPECT_STREQ(lua_tostring(lua.L(), -1), "/p/?.lua|") << "no templates under the root folder";
  lua_pop(lua.L(), 1);
}

TEST(LuaInterpreter, RestrictedHasNoNativeCodeOrFiles) {
  CLuaInterpreter lua(true, "x", true);
  // Lua 5.2 starts with four searchers, two of which load C libraries, so a restricted state is
  // expected to have two.
  ASSERT_EQ(RunChunk(lua, "return io == nil and os == nil and package.loadlib == nil and #package.searchers == 2"),
            0);
  EXPECT_TRUE(lua_toboolean(lua.L(), -1));
  lua_pop(lua.L(), 1);
}

// --- the DOM from Lua ---

class DomLuaTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dom = CDom::New(nullptr, nullptr, nullptr, true);
    L = lua.L();
    // As the agent does it.
    if (luaL_newmetatable(L, "SLB.Dom")) {
      SLB3::ClassBegin(L, "SLB.Dom");
      SLB3::Wrapper<CDom>::Register(L);
      SLB3::ClassEnd(L);
    }
    // luaL_newmetatable leaves a table on the stack whether the name was new or already known, so
    // the pop stands outside the condition.
    lua_pop(L, 1);
    SLB3::PushReference(L, dom, "SLB.Dom");
    // The reference is duplicated because each lua_setglobal takes one value off the stack. Both
    // globals then name the same object.
    lua_pushvalue(L, -1);
    lua_setglobal(L, "dom0");
    lua_setglobal(L, "dom");
  }
  void TearDown() override { dom->Release(); }

  // Calls dom:<method>(args...) with the arguments pushed by push; checks the
  // stack height and answers the single result as text.
  std::string Call(const char* method, int nargs, const std::function<void()>& push, bool expectError = false) {
    const int top = lua_gettop(L);
    lua_getglobal(L, "dom");
    lua_getfield(L, -1, method);
    // The method was read from the object, so it lies above it. Lua wants the function below its
    // arguments, and the swap makes the object the first argument, as in dom:method(...). This is
    // why nargs + 1 are passed to lua_pcall.
    lua_insert(L, -2);
    push();
    const int status = lua_pcall(L, nargs + 1, 1, 0);
    EXPECT_EQ(status != 0, expectError) << method;
    // Holds for errors too: lua_pcall removes the function and the arguments and leaves either the
    // one result or the error message.
    EXPECT_EQ(lua_gettop(L), top + 1) << method << ": one result, nothing else left";
    // Nil and booleans are handled first because lua_tostring answers a null pointer for them.
    // Numbers are turned into text, so 4096 is compared as "4096". The text is copied before the
    // value is popped.
    std::string result = lua_isnil(L, -1)                  ? "nil"
                         : lua_type(L, -1) == LUA_TBOOLEAN ? (lua_toboolean(L, -1) ? "true" : "false")
                                                           : lua_tostring(L, -1);
    lua_pop(L, 1);
    return result;
  }

  CLuaInterpreter lua{false, "nq_agent.lua", true};
  lua_State* L = nullptr;
  CDom* dom = nullptr;
};

TEST_F(DomLuaTest, MethodsReadAndWriteWithABalancedStack) {
  // These helpers make the functions that push the arguments of Call. Nothing is pushed until Call
  // runs them, since the method and the object must already be on the stack.
  auto key = [&](const char* k) { return [this, k] { lua_pushstring(L, k); }; };
  auto keyValue = [&](const char* k, std::function<void()> v) {
    return [this, k, v] {
      lua_pushstring(L, k);
      v();
    };
  };
  EXPECT_EQ(Call("get", 1, key("app.name")), "nil");
  EXPECT_EQ(Call("set", 2, keyValue("app.name", [&] { lua_pushstring(L, "nq_agent"); })), "true");
  EXPECT_EQ(dom->Get("app.name"), "nq_agent");
  EXPECT_EQ(Call("get", 1, key("app.name")), "nq_agent");
  EXPECT_EQ(Call("setBool", 2, keyValue("nqa.HeartbeatNow", [&] { lua_pushboolean(L, 1); })), "true");
  bool flag = false;
  EXPECT_TRUE(dom->Get("nqa.HeartbeatNow", flag));
  EXPECT_TRUE(flag);
  EXPECT_EQ(Call("getBool", 1, key("nqa.HeartbeatNow")), "true");
  EXPECT_EQ(Call("setInt", 2, keyValue("sqlite.config.x", [&] { lua_pushnumber(L, 4096); })), "true");
  int64_t n = 0;
  EXPECT_TRUE(dom->Get("sqlite.config.x", n));
  EXPECT_EQ(n, 4096);
  EXPECT_EQ(Call("getInt", 1, key("sqlite.config.x")), "4096");
  EXPECT_EQ(Call("getInt", 1, key("app.name")), "nil") << "text that is no number";
  EXPECT_EQ(Call("has", 1, key("app.name")), "true");
  EXPECT_EQ(Call("set", 2, keyValue("bad..key", [&] { lua_pushstring(L, "x"); })), "false");

  // Argument errors raise and leave the stack balanced.
  EXPECT_NE(Call("setInt", 2, keyValue("k", [&] { lua_pushnumber(L, 1.5); }), true).find("integer expected"),
            std::string::npos);
  EXPECT_NE(Call("setBool", 2, keyValue("k", [&] { lua_pushstring(L, "yes"); }), true).find("boolean expected"),
            std::string::npos);
  EXPECT_NE(Call(
                "get", 1, [&] { lua_newtable(L); }, true)
                .find("string expected"),
            std::string::npos);
}

TEST_F(DomLuaTest, WriteEventAndWrongSelf) {
  testsupport::TempDir tmp;
  dom->Set("app.path.work", tmp.path());
  ASSERT_EQ(RunChunk(lua, "return dom:writeEvent('from lua', 9001, 0, 1718454600123)"), 0);
  EXPECT_TRUE(lua_toboolean(L, -1));
  lua_pop(L, 1);
  EXPECT_TRUE(testsupport::Exists(tmp / "agent_events.db"));

  // Called with a dot, the method gets an empty table as its object. It must raise an error and
  // not treat the table as a CDom.
  EXPECT_EQ(RunChunk(lua, "return dom.get({}, 'x')"), LUA_ERRRUN);
  EXPECT_NE(lua.GetErrorInfo().Find("SLB.Dom expected"), wxNOT_FOUND) << lua.GetErrorInfo();
  ASSERT_EQ(RunChunk(lua, "return getmetatable(dom)"), 0);
  EXPECT_FALSE(lua_toboolean(L, -1)) << "the class table is not reachable from Lua";
  lua_pop(L, 1);
}

TEST_F(DomLuaTest, CollectingTheReferenceLeavesTheDom) {
  // Both globals have to go, as each one keeps the object alive. An object with a finalizer needs
  // two collections: the first runs the finalizer, the second frees the memory.
  ASSERT_EQ(RunChunk(lua, "dom = nil; dom0 = nil; collectgarbage(); collectgarbage(); return 0"), 0);
  lua_pop(L, 1);
  EXPECT_TRUE(dom->Set("still.alive", true));
}

// --- the archive searcher ---

class LoaderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dom = CDom::New(nullptr, nullptr, nullptr, true);
    lua.SetPackagePaths(tmp / "disk", "", "");
    const int top = lua_gettop(lua.L());
    dom->RegisterLoader(lua.L());
    EXPECT_EQ(lua_gettop(lua.L()), top);
  }
  void TearDown() override { dom->Release(); }
  // Answers the result as text, or "error: " and the message, so that both outcomes can be
  // compared as strings. A result that is neither string nor number comes out as "nil", which is
  // why some chunks answer 'yes' or 'no' or use tostring.
  std::string Eval(const std::string& code) {
    if (RunChunk(lua, code) != 0) return "error: " + std::string(lua.GetErrorInfo().utf8_str());
    std::string r = lua_tostring(lua.L(), -1) != nullptr ? lua_tostring(lua.L(), -1) : "nil";
    lua_pop(lua.L(), 1);
    return r;
  }
  testsupport::TempDir tmp;
  CDom* dom = nullptr;
  CLuaInterpreter lua{false, "nq_agent.lua", true};
};

TEST_F(LoaderTest, FindsModulesInArchives) {
  const std::string one = tmp / "one.nqe", two = tmp / "two.nqe";
  ziptest::WriteFile(one, ziptest::Build({ziptest::File("a/b.lua", "return 'one:a.b'", true),
                                          ziptest::File("c/init.lua", "return 'one:c'"),
                                          ziptest::File("shadow.lua", "return 'archive'")}));
  ziptest::WriteFile(two, ziptest::Build({ziptest::File("a/b/init.lua", "return 'two:a.b'"),
                                          ziptest::File("d.lua", "return 'two:d'"),
                                          ziptest::File("bad.lua", "return +")}));
  mkdir((tmp / "disk").c_str(), 0755);
  testsupport::WriteText(tmp / "disk/shadow.lua", "return 'disk'");
  dom->Set("app.lua.zippath", one + ";" + two);

  // The dots of a module name become slashes, and "a/b.lua" and "a/b/init.lua" are both valid
  // entries for it. Each archive holds one of them here, so the answer shows which archive was
  // used.
  EXPECT_EQ(Eval("return require('a.b')"), "one:a.b") << "first archive wins";
  EXPECT_EQ(Eval("return require('c')"), "one:c") << "init.lua";
  EXPECT_EQ(Eval("return require('d')"), "two:d");
  EXPECT_EQ(Eval("return require('shadow')"), "archive") << "archives come before package.path";
  const std::string missing = Eval("return require('nope.mod')");
  EXPECT_NE(missing.find("no entry 'nope/mod.lua' or 'nope/mod/init.lua' in archive"), std::string::npos)
      << missing;
  const std::string bad = Eval("return require('bad')");
  // A module that is found but does not compile must raise an error that names the archive and the
  // entry, instead of letting the search go on.
  EXPECT_NE(bad.find("error loading module 'bad' from '" + two + "/bad.lua'"), std::string::npos) << bad;
  EXPECT_EQ(Eval("return package.searchers[2] ~= nil and #package.searchers == 5 and 'yes' or 'no'"), "yes");
}

// The agent's own archives come first in the list: an extension archive that
// holds a module of the same name must never replace it.
TEST_F(LoaderTest, SameModuleInTwoArchivesComesFromTheFirst) {
  const std::string own = tmp / "own.nqe", extension = tmp / "extension.nqe";
  ziptest::WriteFile(own, ziptest::Build({ziptest::File("agent/core.lua", "return 'own'", true)}));
  ziptest::WriteFile(extension, ziptest::Build({ziptest::File("agent/core.lua", "return 'extension'"),
                                                ziptest::File("./dotted.lua", "return 'dotted'"),
                                                ziptest::File("../outside.lua", "return 'outside'")}));
  dom->Set("app.lua.zippath", own + ";" + extension);
  EXPECT_EQ(Eval("return require('agent.core')"), "own");
  EXPECT_EQ(Eval("return require('dotted')"), "dotted") << "a leading ./ is dropped, as extraction drops it";
  EXPECT_NE(Eval("return require('outside')").find("no entry 'outside.lua'"), std::string::npos)
      << "a name extraction refuses is not offered";
}

// Lua 5.2 does not verify bytecode: a crafted precompiled chunk can corrupt
// memory, so archives, like RunScript, deliver source text only.
TEST_F(LoaderTest, RefusesPrecompiledModules) {
  std::string bytecode;
  {
    // A second state compiles the chunk so that the bytecode is genuine, and a refusal cannot come
    // from damaged data. The chunk would set a global if it ran, which is looked up at the end.
    lua_State* L = luaL_newstate();
    ASSERT_EQ(luaL_loadstring(L, "ran_precompiled = true return 'compiled'"), LUA_OK);
    ASSERT_EQ(lua_dump(
                  L,
                  [](lua_State*, const void* p, size_t n, void* ud) {
                    // lua_dump hands over the bytecode in pieces, so they are appended; answering
                    // 0 asks for more.
                    static_cast<std::string*>(ud)->append(static_cast<const char*>(p), n);
                    return 0;
                  },
                  &bytecode),
              0);
    lua_close(L);
  }
  const std::string archive = tmp / "pre.nqe";
  ziptest::WriteFile(archive, ziptest::Build({ziptest::File("pre.lua", bytecode),
                                              ziptest::File("packed.lua", bytecode, true),
                                              ziptest::File("text.lua", "return 'text'")}));
  dom->Set("app.lua.zippath", archive);
  for (const char* module : {"pre", "packed"}) {
    SCOPED_TRACE(module);
    const std::string result = Eval(std::string("return require('") + module + "')");
    EXPECT_NE(result.find("error loading module '" + std::string(module) + "'"), std::string::npos) << result;
    EXPECT_NE(result.find("binary"), std::string::npos) << result;
  }
  EXPECT_EQ(Eval("return tostring(ran_precompiled)"), "nil");
  // The refusals concern single entries: a source text module in the same archive still loads.
  EXPECT_EQ(Eval("return require('text')"), "text");
}

TEST_F(LoaderTest, ReadsEachDirectoryOnce) {
  const std::string one = tmp / "one.nqe";
  ziptest::WriteFile(one,
                     ziptest::Build({ziptest::File("m1.lua", "return 1"), ziptest::File("m2.lua", "return 2")}));
  dom->Set("app.lua.zippath", one);
  EXPECT_EQ(Eval("return tostring(require('m1'))"), "1");
  // Replace the archive on disk: a searcher that rereads the directory per
  // module would now fail to find m2 (the new file has a different listing).
  ASSERT_EQ(unlink(one.c_str()), 0);
  // The old file was unlinked first, so this makes a new file and does not overwrite the bytes of
  // the old one. A handle still open on the old archive can go on reading m2 from it.
  ziptest::WriteFile(one, ziptest::Build({ziptest::File("other.lua", "return 0")}));
  EXPECT_EQ(Eval("return tostring(require('m2'))"), "2");
  // A changed list is indexed afresh.
  dom->Set("app.lua.zippath", one + ";");
  // The added semicolon names no further archive, but it changes the text of the setting, and that
  // is enough to have the same path read again.
  EXPECT_EQ(Eval("return tostring(require('other'))"), "0");
}

TEST_F(LoaderTest, WithoutPackageLibraryRaises) {
  // luaL_newstate opens no libraries, so there is no package table to add a searcher to.
  lua_State* L = luaL_newstate();
  lua_pushlightuserdata(L, dom);
  // RegisterLoader reports the problem by raising a Lua error, and outside a protected call that
  // would end the program. It is therefore wrapped in a C function and run by lua_pcall. A lambda
  // that captures cannot become a lua_CFunction, so the DOM travels as an upvalue.
  lua_pushcclosure(
      L,
      [](lua_State* s) {
        static_cast<CDom*>(lua_touserdata(s, lua_upvalueindex(1)))->RegisterLoader(s);
        return 0;
      },
      1);
  EXPECT_NE(lua_pcall(L, 0, 0, 0), 0);
  EXPECT_NE(std::string(lua_tostring(L, -1)).find("package library"), std::string::npos);
  lua_close(L);
}

}  // namespace
