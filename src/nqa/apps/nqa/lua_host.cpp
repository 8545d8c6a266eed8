// The agent's Lua host: the interpreter with the DOM as "SLB.Dom" in dom0 and
// dom, the DOM's archive loader, the arg table; chunks, snippets and methods of
// the application module with their integer status. Script thread only.
#include "lua_host.h"

#include <cstdio>

#include <lua.hpp>
#include <wx/sstream.h>
#include <wx/wfstream.h>

#include "agent_app.h"
#include "agent_logic.h"
#include "nqa_core/nqa_core.h"
#include "slb3/slb3.h"

namespace {
const char kDomClass[] = "SLB.Dom";
}

namespace nqa {

void PushArgTable(lua_State* L, const std::vector<wxString>& argv, const wxString& appName) {
  const int count = static_cast<int>(argv.size());
  // With prog, -b, --, x, y the split is 2, which gives the indices -2, -1, 0, 1 and 2. Without a
  // "--" the split stays at count, so prog and -b alone land at -2 and -1, and index 0 is filled
  // after the loop.
  int split = count;
  for (int i = 0; i < count; ++i) {
    if (argv[i] == "--") {
      split = i;
      break;
    }
  }
  // Raises a Lua error if the stack cannot grow, so the caller must run in protected mode, as
  // SetupLua does under the lua_pcall in CreateLua.
  luaL_checkstack(L, count, "too many arguments to script");
  lua_createtable(L, count, 0);
  for (int i = 0; i < count; ++i) {
    const wxString& value = i == split ? appName : argv[i];
    lua_pushstring(L, value.utf8_str());
    lua_rawseti(L, -2, i - split);
  }
  if (split == count) {
    lua_pushstring(L, appName.utf8_str());
    lua_rawseti(L, -2, 0);
  }
}

wxString AppMethodSnippet(const wxString& methodName) {
  // The name is pasted in twice as code, so it must be a plain Lua identifier. A missing method
  // yields 0, the same as a method that returns 0.
  return wxString::Format(
      "if type(nqaAppModule.%1$s) == 'function' then return nqaAppModule.%1$s(); else return 0; "
      "end;",
      methodName);
}

wxString LuaQuoted(const wxString& text) {
  wxString out = "\"";
  for (const wxUniChar c : text) {
    if (c == '\\' || c == '"') {
      out += '\\';
      out += c;
    } else if (c.GetValue() < 0x20 || c.GetValue() == 0x7f) {
      // The code is padded to three digits because Lua reads up to three after a backslash: a
      // newline before "1" becomes \0101, whereas \101 would read back as "A".
      out += wxString::Format("\\%03u", static_cast<unsigned>(c.GetValue()));
    } else {
      out += c;
    }
  }
  return out + "\"";
}

wxString UnitTestChunk(const wxString& script) {
  // The path is quoted, not pasted: a quote or a backslash in it must not
  // end the string or turn into an escape (and so into other code).
  return "nqaunit = require('tests.nqaunit'); return nqaunit(" + LuaQuoted(script) + ");";
}

}  // namespace nqa

int CAgentApp::CreateLua() {
  m_lua = new NqaCore::CLuaInterpreter(false, wxString::Format("%s.lua", GetAppName()), true);
  lua_State* L = m_lua->L();
  // The set-up runs as a protected closure with this object as its upvalue, so a Lua error raised
  // in it comes back in rc.
  lua_pushlightuserdata(L, this);
  lua_pushcclosure(L, &CAgentApp::SetupLua, 1);
  const int rc = lua_pcall(L, 0, 0, 0);
  if (rc != 0) {
    fprintf(stderr, "Error setting up Lua:\n%s\n", luaL_tolstring(L, -1, nullptr));
    // luaL_tolstring pushes its text above the error object, so two values come off.
    lua_pop(L, 2);
  }
  return rc;
}

int CAgentApp::SetupLua(lua_State* L) {
  auto* app = static_cast<CAgentApp*>(lua_touserdata(L, lua_upvalueindex(1)));
  wxASSERT(app != nullptr);
  wxASSERT(app->m_lua != nullptr && app->m_lua->L() == L);
  return app->SetupLua();
}

int CAgentApp::SetupLua() {
  lua_State* L = m_lua->L();
  luaL_checkversion(L);

  if (m_dom != nullptr) {
    m_lua->SetPackagePaths(m_dom->Get("app.path.bin"), m_dom->Get("app.lua.path"), m_dom->Get("app.lua.cpath"));
    if (luaL_newmetatable(L, kDomClass)) {
      SLB3::ClassBegin(L, kDomClass);
      SLB3::Wrapper<NqaCore::CDom>::Register(L);
      SLB3::ClassEnd(L);
    }
    // luaL_newmetatable leaves the table on the stack whether or not it was new.
    lua_pop(L, 1);
    SLB3::PushReference(L, m_dom, kDomClass);
  } else {
    lua_pushnil(L);
  }
  // Each lua_setglobal pops one value, so the reference or nil is doubled to serve both globals.
  lua_pushvalue(L, -1);
  lua_setglobal(L, "dom0");
  lua_setglobal(L, "dom");
  if (m_dom != nullptr) m_dom->RegisterLoader(L);

  std::vector<wxString> args;
  for (int i = 0; i < argc; ++i) args.push_back(argv[i]);
  nqa::PushArgTable(L, args, GetAppName());
  lua_setglobal(L, "arg");
  return 0;
}

int CAgentApp::RunChunk(wxInputStream& input, wxOutputStream& output, const wxString& chunkName) {
  NQA_TRACE("Running chunk '%s'", chunkName);
  int result = m_lua->RunScript(input, 0, 1, chunkName, output);
  // The value is read and popped only after a successful run; any other result goes back
  // unchanged.
  if (result == 0) {
    lua_State* L = m_lua->L();
    int isNumber = 0;
    const lua_Number value = lua_tonumberx(L, -1, &isNumber);
    result = nqa::StatusFromLuaNumber(isNumber != 0, value);
    lua_pop(L, 1);
  }
  NQA_TRACE("Chunk produced a return value of %d", result);
  return result;
}

int CAgentApp::RunCodeSnippet(const wxString& code) {
  wxFFileOutputStream output(stdout);
  wxStringInputStream input(code);
  const int result = RunChunk(input, output, GetAppName());
  output.Sync();
  // The stream would close its file when destroyed, so stdout is detached first, and flushed
  // before that while the stream still holds it.
  output.GetFile()->Detach();
  if (result != 0) fprintf(stderr, "%s\n", static_cast<const char*>(m_lua->GetErrorInfo().utf8_str()));
  return result;
}

int CAgentApp::RunAppMethod(const wchar_t* methodName) {
  NQA_TRACE("Running app's Lua method '%s'", methodName);
  return RunCodeSnippet(nqa::AppMethodSnippet(methodName));
}
