// The benchmark's baseline for running an application module: the bare
// wxBase start-up of baseline_app.cpp, then one Lua 5.2 state that puts the
// --lua_path list in front of its search path, requires the module named by
// --appname and calls its init, main and shutdown, stopping at the first
// non-zero result, as the agent does.
#include <wx/app.h>
#include <wx/cmdline.h>

#include <lua.hpp>

#include <cstdio>

#include "openssl_compat.h"
#include "options.h"

class BaselineLuaApp : public wxAppConsole {
 public:
  BaselineLuaApp() {
    nqa::ssl::LibraryStartup();
    for (int round = 0; round < 100 && !nqa::ssl::SeedRandomOnce(); ++round) {
    }
  }
  void OnInitCmdLine(wxCmdLineParser& parser) override {
    wxAppConsole::OnInitCmdLine(parser);
    nqa::AddCommandLineOptions(parser);
  }
  bool OnCmdLineParsed(wxCmdLineParser& parser) override {
    parser.Found("appname", &m_module);
    parser.Found("lua_path", &m_path);
    return wxAppConsole::OnCmdLineParsed(parser);
  }
  int OnRun() override {
    lua_State* L = luaL_newstate();
    luaL_openlibs(L);
    lua_getglobal(L, "package");
    lua_getfield(L, -1, "path");
    lua_pushfstring(L, "%s;%s", static_cast<const char*>(m_path.utf8_str()), lua_tostring(L, -1));
    lua_setfield(L, -3, "path");
    lua_pop(L, 2);
    lua_getglobal(L, "require");
    lua_pushstring(L, m_module.utf8_str());
    int status = lua_pcall(L, 1, 1, 0);
    for (const char* method : {"init", "main", "shutdown"}) {
      if (status != 0) break;
      lua_getfield(L, -1, method);
      if (lua_pcall(L, 0, 1, 0) != 0) {
        status = 1;
        break;
      }
      status = static_cast<int>(lua_tointegerx(L, -1, nullptr));
      lua_pop(L, 1);
    }
    if (status != 0 && lua_isstring(L, -1)) fprintf(stderr, "%s\n", lua_tostring(L, -1));
    lua_close(L);
    return status;
  }

 private:
  wxString m_module, m_path;
};

wxIMPLEMENT_APP_CONSOLE(BaselineLuaApp);
