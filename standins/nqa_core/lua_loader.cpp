// The archive searcher: finds Lua modules inside the ZIP archives listed in
// "app.lua.zippath". Each archive's central directory is read once per Lua
// state into one name index (first archive wins); the index is rebuilt only
// when the list changes. The searcher's state is a userdata upvalue collected
// with the Lua state; it shares the DOM tree, so it never outlives it.
#include <lua.hpp>

#include <memory>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "dom_internal.h"
#include "nqa_core/dom.h"
#include "nq_zip.h"

namespace NqaCore {

namespace {

struct LoaderCache {
  std::shared_ptr<DomTree> tree;
  std::string zippath;  // the list the index was built from
  std::vector<std::string> paths;
  std::vector<std::unique_ptr<nq::ZipArchive>> archives;  // null where the archive could not be read
  std::vector<std::string> errors;
  std::unordered_map<std::string, std::pair<size_t, size_t>> index;  // entry -> (archive, entry)

  void Rebuild(const std::string& list) {
    zippath = list;
    paths.clear();
    archives.clear();
    errors.clear();
    index.clear();
    size_t start = 0;
    while (start <= list.size()) {
      size_t end = list.find(';', start);
      if (end == std::string::npos) end = list.size();
      if (end > start) paths.push_back(list.substr(start, end - start));
      start = end + 1;
    }
    for (size_t a = 0; a < paths.size(); ++a) {
      auto zip = std::make_unique<nq::ZipArchive>();
      std::string error;
      if (!zip->Open(paths[a], error)) {
        archives.push_back(nullptr);
        errors.push_back(error);
        continue;
      }
      // Names by the rules every extractor follows ("./m.lua" is "m.lua");
      // an entry they refuse is not offered. emplace keeps the first
      // archive's entry: a later archive never replaces a module.
      const auto& entries = zip->Entries();
      std::vector<std::string> parts;
      for (size_t e = 0; e < entries.size(); ++e) {
        const std::string& n = entries[e].name;
        if (n.size() <= 4 || n.compare(n.size() - 4, 4, ".lua") != 0 || entries[e].IsDir()) continue;
        if (nq::SplitZipName(entries[e], parts) != nullptr || parts.empty()) continue;
        std::string path;
        for (const auto& part : parts) path += (path.empty() ? "" : "/") + part;
        index.emplace(std::move(path), std::make_pair(a, e));
      }
      archives.push_back(std::move(zip));
      errors.emplace_back();
    }
  }
};

const char kCacheClass[] = "nqa_core.ArchiveSearcher";

int l_cacheGc(lua_State* L) {
  static_cast<LoaderCache*>(lua_touserdata(L, 1))->~LoaderCache();
  return 0;
}

// searcher(name) -> loader, origin | message
int l_searcher(lua_State* L) {
  size_t nameLen = 0;
  const char* name = luaL_checklstring(L, 1, &nameLen);
  auto* cache = static_cast<LoaderCache*>(lua_touserdata(L, lua_upvalueindex(1)));
  int results = 1;
  bool raise = false;
  {
    // No Lua error may unwind through this scope (C++ objects live here).
    std::string base(name, nameLen);
    for (char& c : base)
      if (c == '.') c = '/';
    const std::string file = base + ".lua", init = base + "/init.lua";
    const std::string list = dom_detail::LookupString(*cache->tree, "app.lua.zippath").value_or(std::string());
    if (list != cache->zippath) cache->Rebuild(list);

    auto a = cache->index.find(file), b = cache->index.find(init);
    auto hit = a;
    if (a == cache->index.end() || (b != cache->index.end() && b->second.first < a->second.first)) hit = b;
    if (hit == cache->index.end()) {
      std::string message;
      for (size_t i = 0; i < cache->paths.size(); ++i) {
        message += "\n\tno entry '" + file + "' or '" + init + "' in archive '" + cache->paths[i] + "'";
        if (!cache->errors[i].empty()) message += " (" + cache->errors[i] + ")";
      }
      lua_pushlstring(L, message.data(), message.size());
    } else {
      const auto [archiveIndex, entryIndex] = hit->second;
      nq::ZipArchive& zip = *cache->archives[archiveIndex];
      const nq::ZipEntry& entry = zip.Entries()[entryIndex];
      const std::string origin = cache->paths[archiveIndex] + "/" + entry.name;
      std::string code, error;
      // Source text only ("t"): Lua 5.2 loads precompiled chunks unverified,
      // and a crafted one can corrupt memory.
      if (!zip.ReadAll(entry, code, error)) {
        error = "error loading module '" + std::string(name, nameLen) + "' from '" + origin + "': " + error;
        lua_pushlstring(L, error.data(), error.size());
        raise = true;
      } else if (luaL_loadbufferx(L, code.data(), code.size(), ("@" + origin).c_str(), "t") != LUA_OK) {
        error = "error loading module '" + std::string(name, nameLen) + "' from '" + origin + "':\n\t" +
                lua_tostring(L, -1);
        lua_pop(L, 1);
        lua_pushlstring(L, error.data(), error.size());
        raise = true;
      } else {
        lua_pushlstring(L, origin.data(), origin.size());
        results = 2;
      }
    }
  }
  if (raise) return lua_error(L);
  return results;
}

}  // namespace

void CDom::RegisterLoader(lua_State* L) {
  lua_getglobal(L, "package");
  if (!lua_istable(L, -1)) {
    lua_pop(L, 1);
    luaL_error(L, "the package library is not open");
    return;
  }
  lua_getfield(L, -1, "searchers");
  if (!lua_istable(L, -1)) {
    lua_pop(L, 2);
    luaL_error(L, "package.searchers is missing");
    return;
  }
  void* memory = lua_newuserdata(L, sizeof(LoaderCache));
  auto* cache = new (memory) LoaderCache();
  cache->tree = m_tree;
  if (luaL_newmetatable(L, kCacheClass)) {
    lua_pushcfunction(L, l_cacheGc);
    lua_setfield(L, -2, "__gc");
  }
  lua_setmetatable(L, -2);
  lua_pushcclosure(L, l_searcher, 1);
  // Insert at position 2: after package.preload, before Lua's file searcher.
  const int searchers = lua_gettop(L) - 1;
  for (int i = static_cast<int>(lua_rawlen(L, searchers)); i >= 2; --i) {
    lua_rawgeti(L, searchers, i);
    lua_rawseti(L, searchers, i + 1);
  }
  lua_rawseti(L, searchers, 2);
  lua_pop(L, 2);
}

}  // namespace NqaCore
