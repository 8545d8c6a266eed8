// nqa_core/dom.h
//
// Purpose: CDom, the process's configuration tree. Values (strings, booleans,
// 64-bit integers) live at dotted keys such as "app.path.work"; a key may hold
// a value and have children at the same time ("app.path.ini" and
// "app.path.ini.global"). The DOM also writes agent events to the event
// database in the working folder and registers the Lua searcher that loads
// modules from the archives of "app.lua.zippath".
//
// Ownership: New() returns an object the caller owns and gives back with
// Release() exactly once. A child handle (New with a parent) shares the
// parent's tree; the tree (and its event database connection) lives until its
// last handle, or the last Lua state using its archive searcher, is gone.
//
// Thread-safety: every operation may be called from any thread at the same
// time; readers share a lock, writers take it exclusively. The event database
// connection has its own lock, never taken while the tree lock is held.
//
// Absent keys: Get(key) and GetWxString(key) answer an empty string,
// Get(key, bool&) and Get(key, int64_t&) leave the out value unchanged and
// answer false. A value read as another type converts: integers and booleans
// read as strings give their decimal text or "true"/"false"; a string reads as
// a boolean when it is "true"/"false"/"1"/"0" (any case) and as an integer when
// it is a whole decimal number; integers read as booleans are true when non-zero.
// A value that does not convert is treated like an absent key.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include <wx/string.h>

#include "nqa_core/export.h"

struct lua_State;

namespace NqaCore {

class CAgentEvent;
struct DomTree;
struct DomAccess;

class NQA_CORE_API CDom {
 public:
  // New(nullptr, nullptr, nullptr, false): a new root DOM. The first root
  // created with `detached` false becomes the process DOM, from which
  // LogTraceIsEnabled and CLog2Disk read their settings, until it is released.
  // New(name, parent, &created, false): a handle on the subtree `name` (a
  // dotted key) of `parent`: keys given to the handle are relative to it.
  // `created` (may be null) is set to whether the subtree held nothing yet.
  // Answers null for an empty or malformed child name.
  static CDom* New(const char* name, CDom* parent, bool* created, bool detached);

  // Gives the handle back. Releasing the process DOM's root ends its role
  // as the process DOM.
  virtual void Release();

  // Create or replace the value at `key`. False for a malformed key (empty,
  // empty components such as "a..b", leading or trailing dot).
  bool Set(const std::string& key, const char* value);  // null stores ""
  bool Set(const std::string& key, const std::string& value);
  bool Set(const std::string& key, bool value);
  bool SetWx(const wxString& key, const wxString& value);  // stored as UTF-8
  bool SetWx(const wxString& key, int64_t value);

  // Removes the value at `key` (children stay). False when there was none.
  bool Remove(const std::string& key);

  // Reads (see absent-key and conversion rules above).
  std::string Get(const std::string& key) const;
  bool Get(const std::string& key, bool& value) const;
  bool Get(const std::string& key, int64_t& value) const;
  wxString GetWxString(const wxString& key) const;
  bool Has(const std::string& key) const;

  // The folder `name` under "app.path.work" (no trailing separator), created
  // with permissions 0700 when missing. `name` must be one plain path
  // component; otherwise, or when "app.path.work" is unset or the folder
  // cannot be created, logs a warning and answers an empty string.
  wxString GetPluginWorkdirWx(const wxString& name) const;

  // Adds the archive searcher to package.searchers of L at position 2 (after
  // package.preload, before Lua's own file searcher). It finds module a.b as
  // the entry a/b.lua, else a/b/init.lua, of the archives listed in
  // "app.lua.zippath" (";"-separated, first archive wins). Each archive's
  // directory is read once per Lua state, and again only when the list
  // changes. The searcher shares the DOM's tree, so releasing the DOM before
  // closing L is safe. Raises a Lua error when L has no package library.
  void RegisterLoader(lua_State* L);

  // Appends the event as one row of the table "agent_event" in the SQLite
  // database "agent_events.db" of "app.path.work" (created owner-only when
  // missing). Null fields are stored as NULL. Answers false, with a logged
  // warning, when the working folder is unset or the database fails.
  // The insert prunes, in its own transaction, the events beyond the newest
  // "app.events.maxcount" and those older than "app.events.maxdays" days
  // (integers; absent, 0 or less: no bound).
  bool AgentEventWrite(CAgentEvent& event);

 protected:
  CDom(std::shared_ptr<DomTree> tree, std::string prefix, bool isRoot);
  virtual ~CDom();
  CDom(const CDom&) = delete;
  CDom& operator=(const CDom&) = delete;

 private:
  friend struct DomAccess;
  std::string FullKey(const std::string& key) const;

  std::shared_ptr<DomTree> m_tree;
  std::string m_prefix;  // "" for a root, "name." for a child handle
  bool m_isRoot;
};

}  // namespace NqaCore

namespace SLB3 {
template <class T>
struct Wrapper;

// Adds the methods of "SLB.Dom" (see the README section "Core library
// stand-in"): get, getBool, getInt, set, setBool, setInt, has, writeEvent.
// Call between SLB3::ClassBegin and SLB3::ClassEnd.
template <>
struct NQA_CORE_API Wrapper<NqaCore::CDom> {
  static void Register(lua_State* L);
};
}  // namespace SLB3
