// Pieces of the Lua host that need no application object.
#pragma once

#include <vector>

#include <wx/string.h>

struct lua_State;

namespace nqa {

// Pushes the script's `arg` table: the arguments after the first "--" at 1, 2,
// ...; the application name at 0 (in place of that "--"); everything before it
// at negative indices, the program path lowest.
void PushArgTable(lua_State* L, const std::vector<wxString>& argv, const wxString& appName);

// "if type(nqaAppModule.<m>) == 'function' then return nqaAppModule.<m>(); else return 0; end;"
wxString AppMethodSnippet(const wxString& methodName);

// text as a Lua string literal in double quotes that reads back as exactly
// text: backslashes, quotes and control characters are escaped.
wxString LuaQuoted(const wxString& text);

// The chunk that runs the unit-test runner on a script path.
wxString UnitTestChunk(const wxString& script);

}  // namespace nqa
