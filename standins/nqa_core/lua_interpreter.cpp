// CLuaInterpreter: every chunk runs through one protected call with a message
// handler below the function, and the error value is always popped.
#include "nqa_core/lua_interpreter.h"

#include <lua.hpp>

#include <algorithm>
#include <cstdio>
#include <new>
#include <string>

#include <wx/stream.h>

namespace NqaCore {

namespace {

// Registry key (by address) of the output stream of the running chunk.
const char kOutputKey = 0;

// print() writing to the running chunk's output stream, else standard output.
int l_print(lua_State* L) {
  // The stream is looked up on every call, so print follows the run in progress. A nil entry makes
  // lua_touserdata return null, which selects standard output.
  lua_rawgetp(L, LUA_REGISTRYINDEX, &kOutputKey);
  auto* out = static_cast<wxOutputStream*>(lua_touserdata(L, -1));
  lua_pop(L, 1);
  const int n = lua_gettop(L);
  std::string line;
  lua_getglobal(L, "tostring");
  for (int i = 1; i <= n; ++i) {
    // tostring stays on top between rounds: the call consumes this copy and the argument, and the
    // pop at the end of the round removes the result.
    lua_pushvalue(L, -1);
    lua_pushvalue(L, i);
    lua_call(L, 1, 1);
    size_t len = 0;
    // The explicit length keeps text after an embedded zero byte.
    const char* s = lua_tolstring(L, -1, &len);
    if (s == nullptr) return luaL_error(L, "'tostring' must return a string to 'print'");
    if (i > 1) line += '\t';
    line.append(s, len);
    lua_pop(L, 1);
  }
  line += '\n';
  if (out != nullptr) {
    out->Write(line.data(), line.size());
  } else {
    fwrite(line.data(), 1, line.size(), stdout);
    fflush(stdout);
  }
  return 0;
}

// Message handler: the error as text, with a traceback when upvalue 1 is true.
int l_messageHandler(lua_State* L) {
  const char* msg = lua_tostring(L, 1);
  if (msg == nullptr) {
    // Text from __tostring is returned as it is, without a traceback even when one was requested.
    if (luaL_callmeta(L, 1, "__tostring") && lua_type(L, -1) == LUA_TSTRING) return 1;
    msg = lua_pushfstring(L, "(error object is a %s value)", luaL_typename(L, 1));
  }
  // Level 1 starts the traceback at the function that raised the error, leaving out this handler.
  if (lua_toboolean(L, lua_upvalueindex(1))) luaL_traceback(L, L, msg, 1);
  return 1;
}

wxString TopAsText(lua_State* L) {
  size_t len = 0;
  const char* s = lua_tolstring(L, -1, &len);
  if (s == nullptr) return wxString::Format("(error object is a %s value)", luaL_typename(L, -1));
  wxString text = wxString::FromUTF8(s, len);
  // FromUTF8 gives an empty string for invalid UTF-8. A nonzero length tells that apart from an
  // empty message, and Latin-1 then accepts any byte.
  return text.empty() && len != 0 ? wxString(s, wxConvISO8859_1, len) : text;
}

}  // namespace

CLuaInterpreter::CLuaInterpreter(bool restricted, const wxString& name, bool traceback)
    : m_name(name), m_traceback(traceback) {
  m_L = luaL_newstate();
  if (m_L == nullptr) throw std::bad_alloc();
  if (!restricted) {
    luaL_openlibs(m_L);
  } else {
    // The io, os and debug libraries are left out, so a restricted state has no such globals.
    const luaL_Reg libs[] = {{"_G", luaopen_base},
                             {LUA_LOADLIBNAME, luaopen_package},
                             {LUA_COLIBNAME, luaopen_coroutine},
                             {LUA_TABLIBNAME, luaopen_table},
                             {LUA_STRLIBNAME, luaopen_string},
                             {LUA_BITLIBNAME, luaopen_bit32},
                             {LUA_MATHLIBNAME, luaopen_math}};
    for (const auto& lib : libs) {
      luaL_requiref(m_L, lib.name, lib.func, 1);
      lua_pop(m_L, 1);
    }
    // No native code: drop loadlib and the two C searchers.
    lua_getglobal(m_L, "package");
    lua_pushnil(m_L);
    lua_setfield(m_L, -2, "loadlib");
    lua_getfield(m_L, -1, "searchers");
    lua_pushnil(m_L);
    // Slot 4 is cleared before slot 3, so the list never has a hole and ends as a sequence of two
    // searchers.
    lua_rawseti(m_L, -2, 4);
    lua_pushnil(m_L);
    lua_rawseti(m_L, -2, 3);
    lua_pop(m_L, 2);
  }
  // This must follow the opening of the base library, which would otherwise put its own print
  // back.
  lua_pushcfunction(m_L, l_print);
  lua_setglobal(m_L, "print");
}

CLuaInterpreter::~CLuaInterpreter() {
  if (m_L != nullptr) lua_close(m_L);
}

void CLuaInterpreter::SetPackagePaths(const std::string& binFolder, const std::string& luaPath,
                                      const std::string& luaCPath) {
  // Without a bin folder its templates are left out (they would name the root folder).
  auto join = [](std::string a, const std::string& b) { return a.empty() ? b : (b.empty() ? a : a + ";" + b); };
  // With luaPath "./?.lua" and binFolder "/opt/bin" the result is
  // "./?.lua;/opt/bin/?.lua;/opt/bin/?/init.lua", so the caller's templates are searched first.
  const std::string path =
      join(luaPath, binFolder.empty() ? std::string() : binFolder + "/?.lua;" + binFolder + "/?/init.lua");
  const std::string cpath = join(luaCPath, binFolder.empty() ? std::string() : binFolder + "/?.so");
  lua_getglobal(m_L, "package");
  if (lua_istable(m_L, -1)) {
    lua_pushlstring(m_L, path.data(), path.size());
    lua_setfield(m_L, -2, "path");
    lua_pushlstring(m_L, cpath.data(), cpath.size());
    lua_setfield(m_L, -2, "cpath");
  }
  lua_pop(m_L, 1);
}

int CLuaInterpreter::RunScript(wxInputStream& input, int nargs, int nresults, const wxString& chunkName,
                               wxOutputStream& output) {
  m_errorInfo.clear();
  const wxString name = chunkName.empty() ? m_name : chunkName;
  // wxInputStream::Read clears all of the space it is given before reading,
  // so the reads are sized to what the stream says it holds (the snippets the
  // agent runs are a few dozen bytes) rather than a large fixed block.
  std::string chunk;
  const wxFileOffset length = input.GetLength();
  size_t step = length > 0 && length < (wxFileOffset{1} << 30) ? static_cast<size_t>(length) + 1 : 4096;
  for (;;) {
    const size_t had = chunk.size();
    chunk.resize(had + step);
    input.Read(&chunk[had], step);
    const size_t got = input.LastRead();
    chunk.resize(had + got);
    if (got == 0 || !input.IsOk()) break;
    step = std::max<size_t>(step, 4096);
  }
  const wxStreamError streamError = input.GetLastError();
  if (streamError != wxSTREAM_NO_ERROR && streamError != wxSTREAM_EOF) {
    lua_pop(m_L, nargs);
    m_errorInfo = wxString::Format("cannot read chunk '%s'", name);
    return LUA_ERRFILE;
  }

  const int funcIndex = lua_gettop(m_L) - nargs + 1;
  const std::string chunkId = "=" + name.utf8_string();
  // Text only: precompiled chunks are not checked by Lua and can crash it.
  int status = luaL_loadbufferx(m_L, chunk.data(), chunk.size(), chunkId.c_str(), "t");
  if (status != LUA_OK) {
    m_errorInfo = TopAsText(m_L);
    lua_settop(m_L, funcIndex - 1);
    return status;
  }
  lua_insert(m_L, funcIndex);
  lua_pushboolean(m_L, m_traceback);
  lua_pushcclosure(m_L, l_messageHandler, 1);
  lua_insert(m_L, funcIndex);

  lua_rawgetp(m_L, LUA_REGISTRYINDEX, &kOutputKey);
  void* previousOutput = lua_touserdata(m_L, -1);
  lua_pop(m_L, 1);
  lua_pushlightuserdata(m_L, &output);
  lua_rawsetp(m_L, LUA_REGISTRYINDEX, &kOutputKey);

  status = lua_pcall(m_L, nargs, nresults, funcIndex);

  if (previousOutput != nullptr)
    lua_pushlightuserdata(m_L, previousOutput);
  else
    lua_pushnil(m_L);
  lua_rawsetp(m_L, LUA_REGISTRYINDEX, &kOutputKey);

  if (status != LUA_OK) {
    m_errorInfo = TopAsText(m_L);
    lua_settop(m_L, funcIndex - 1);
    return status;
  }
  lua_remove(m_L, funcIndex);
  return LUA_OK;
}

}  // namespace NqaCore
