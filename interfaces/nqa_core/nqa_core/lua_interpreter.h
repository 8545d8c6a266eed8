// nqa_core/lua_interpreter.h
//
// Purpose: CLuaInterpreter owns one Lua 5.2 state with the standard libraries
// open and runs chunks read from a stream under a traceback handler.
//
// Ownership: the interpreter owns its lua_State and closes it in the
// destructor; L() lends it. Values left on the stack by RunScript belong to the
// caller, who pops them.
//
// Thread-safety: none. A Lua state must only be used by one thread at a time;
// the agent uses it on its script thread only.
#pragma once

#include <string>

#include <wx/string.h>

#include "nqa_core/export.h"

struct lua_State;
class wxInputStream;
class wxOutputStream;

namespace NqaCore {

class NQA_CORE_API CLuaInterpreter {
 public:
  // restricted: true leaves out the io and os libraries and package.loadlib
  //   (native modules cannot be loaded); the agent passes false.
  // name: the interpreter's name, used in error texts when a chunk has none.
  // traceback: true adds a stack traceback to the error text of RunScript.
  // Throws std::bad_alloc when no Lua state can be created.
  CLuaInterpreter(bool restricted, const wxString& name, bool traceback);
  ~CLuaInterpreter();
  CLuaInterpreter(const CLuaInterpreter&) = delete;
  CLuaInterpreter& operator=(const CLuaInterpreter&) = delete;

  lua_State* L() const { return m_L; }

  // package.path  = [luaPath;]binFolder/?.lua;binFolder/?/init.lua
  // package.cpath = [luaCPath;]binFolder/?.so
  // Empty parts are left out (an empty binFolder drops its templates). Lua's
  // compiled-in defaults (which include the current folder) are not kept.
  void SetPackagePaths(const std::string& binFolder, const std::string& luaPath,
                       const std::string& luaCPath);

  // Reads the whole chunk from `input`, compiles it as `chunkName`, and calls
  // it with the top `nargs` values of the stack as arguments, leaving
  // `nresults` results (LUA_MULTRET for all) on the stack. While it runs, Lua's
  // print writes to `output`. Answers 0 on success; otherwise the Lua status
  // (LUA_ERRSYNTAX, LUA_ERRRUN, LUA_ERRMEM, LUA_ERRERR), or LUA_ERRFILE when
  // the stream cannot be read, with nothing left on the stack (the arguments
  // are consumed either way) and the error text kept for GetErrorInfo.
  int RunScript(wxInputStream& input, int nargs, int nresults, const wxString& chunkName,
                wxOutputStream& output);

  // Text of the last RunScript error (with traceback when enabled); empty
  // after a successful run.
  wxString GetErrorInfo() const { return m_errorInfo; }

 private:
  lua_State* m_L = nullptr;
  wxString m_name;
  bool m_traceback;
  wxString m_errorInfo;
};

}  // namespace NqaCore
