// The Lua class "SLB.Dom": methods on a non-owning reference to a CDom.
#include <lua.hpp>

#include <cmath>
#include <string>

#include "nqa_core/agent_event.h"
#include "nqa_core/dom.h"
#include "nqa_core/system.h"
#include "slb3/slb3.h"

namespace NqaCore {

namespace {

constexpr const char* kClass = "SLB.Dom";

// Methods are called as dom:get(key), so the object is argument 1 and the script's own arguments
// start at 2.
CDom* CheckDom(lua_State* L) { return static_cast<CDom*>(SLB3::CheckObject(L, 1, kClass)); }

// Lua errors unwind with longjmp, past C++ destructors: every argument is
// checked before the first C++ object with a destructor is made.
struct Text {
  // Points into Lua's own string and is valid only while that value stays on the stack; str()
  // makes a copy. With no destructor to run, a Text may be live when a later check raises an
  // error.
  const char* data;
  size_t size;
  std::string str() const { return std::string(data, size); }
};

Text CheckText(lua_State* L, int index) {
  Text t{nullptr, 0};
  t.data = luaL_checklstring(L, index, &t.size);
  return t;
}

// The range is tested before the cast, since converting a double that does not fit is undefined.
// NaN fails the comparison with its floor, 3.5 does too, and infinities fail the bounds. The upper
// bound is exclusive because 2^63 itself does not fit in int64_t.
int64_t CheckInteger(lua_State* L, int index) {
  const lua_Number n = luaL_checknumber(L, index);
  // Lua 5.2 numbers are doubles: whole numbers below 2^63 in magnitude convert exactly.
  if (!(n == std::floor(n) && n >= -9223372036854775808.0 && n < 9223372036854775808.0))
    luaL_argerror(L, index, "integer expected");
  return static_cast<int64_t>(n);
}

// Returns nil for a missing key but "" for a stored empty text, hence the separate Has. Booleans
// and integers come back as text, for example "true" or "42".
int l_get(lua_State* L) {
  CDom* dom = CheckDom(L);
  const Text key = CheckText(L, 2);
  bool found;
  std::string value;
  {
    const std::string k = key.str();
    found = dom->Has(k);
    if (found) value = dom->Get(k);
  }
  if (found)
    lua_pushlstring(L, value.data(), value.size());
  else
    lua_pushnil(L);
  return 1;
}

// nil means missing or not convertible, which a script can tell from a stored false.
int l_getBool(lua_State* L) {
  CDom* dom = CheckDom(L);
  const Text key = CheckText(L, 2);
  bool value = false;
  const bool found = dom->Get(key.str(), value);
  if (found)
    lua_pushboolean(L, value);
  else
    lua_pushnil(L);
  return 1;
}

int l_getInt(lua_State* L) {
  CDom* dom = CheckDom(L);
  const Text key = CheckText(L, 2);
  int64_t value = 0;
  const bool found = dom->Get(key.str(), value);
  if (found)
    lua_pushnumber(L, static_cast<lua_Number>(value));
  else
    lua_pushnil(L);
  return 1;
}

int l_has(lua_State* L) {
  CDom* dom = CheckDom(L);
  const Text key = CheckText(L, 2);
  lua_pushboolean(L, dom->Has(key.str()));
  return 1;
}

// A Lua number is accepted as the value and stored as its text, which getInt can read back if it
// is whole. The result is false if the key is invalid.
int l_set(lua_State* L) {
  CDom* dom = CheckDom(L);
  const Text key = CheckText(L, 2);
  const Text value = CheckText(L, 3);
  lua_pushboolean(L, dom->Set(key.str(), value.str()));
  return 1;
}

int l_setBool(lua_State* L) {
  CDom* dom = CheckDom(L);
  const Text key = CheckText(L, 2);
  // lua_toboolean accepts any type and would turn 0 or "false" into true, so the type is checked
  // first.
  luaL_checktype(L, 3, LUA_TBOOLEAN);
  lua_pushboolean(L, dom->Set(key.str(), lua_toboolean(L, 3) != 0));
  return 1;
}

int l_setInt(lua_State* L) {
  CDom* dom = CheckDom(L);
  const Text key = CheckText(L, 2);
  const int64_t value = CheckInteger(L, 3);
  lua_pushboolean(L, dom->SetWx(wxString::FromUTF8(key.data, key.size), value));
  return 1;
}

// Each field is also marked not null, because the insert binds only such fields and the others
// would be stored as NULL. The event is destroyed on return, before Lua is called again.
bool WriteEvent(CDom* dom, const Text& description, int32_t number, int32_t severity, int64_t millis) {
  CAgentEvent event;
  event.m_description = wxString::FromUTF8(description.data, description.size);
  event.SetAttributeNull(&event.m_description, false);
  event.m_eventNumber = number;
  event.SetAttributeNull(&event.m_eventNumber, false);
  event.m_severity = severity;
  event.SetAttributeNull(&event.m_severity, false);
  event.m_timeSeconds = static_cast<int32_t>(millis / 1000);
  event.SetAttributeNull(&event.m_timeSeconds, false);
  // Holds the full time, not the remainder: 5250 gives 5 seconds and 5250 milliseconds.
  event.m_timeMillis = millis;
  event.SetAttributeNull(&event.m_timeMillis, false);
  return dom->AgentEventWrite(event);
}

// dom:writeEvent(description, eventNumber, severity [, timeMillis])
int l_writeEvent(lua_State* L) {
  CDom* dom = CheckDom(L);
  const Text description = CheckText(L, 2);
  const int64_t number = CheckInteger(L, 3);
  const int64_t severity = CheckInteger(L, 4);
  const int64_t millis = lua_isnoneornil(L, 5) ? TimeNowMillis() : CheckInteger(L, 5);
  // Number and severity are range-checked here because they are narrowed to 32 bits below.
  luaL_argcheck(L, number >= INT32_MIN && number <= INT32_MAX, 3, "out of range");
  luaL_argcheck(L, severity >= INT32_MIN && severity <= INT32_MAX, 4, "out of range");
  lua_pushboolean(L, WriteEvent(dom, description, static_cast<int32_t>(number), static_cast<int32_t>(severity),
                                millis));
  return 1;
}

}  // namespace

}  // namespace NqaCore

// These strings are the method names that scripts call, so renaming one breaks them. The
// definition stands outside NqaCore because a member of an SLB3 template can be defined only in a
// namespace that encloses it.
void SLB3::Wrapper<NqaCore::CDom>::Register(lua_State* L) {
  using namespace NqaCore;
  SLB3::AddMethod(L, "get", l_get);
  SLB3::AddMethod(L, "getBool", l_getBool);
  SLB3::AddMethod(L, "getInt", l_getInt);
  SLB3::AddMethod(L, "has", l_has);
  SLB3::AddMethod(L, "set", l_set);
  SLB3::AddMethod(L, "setBool", l_setBool);
  SLB3::AddMethod(L, "setInt", l_setInt);
  SLB3::AddMethod(L, "writeEvent", l_writeEvent);
}
