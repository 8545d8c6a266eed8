// Shared state behind CDom handles, and the process DOM that logging reads.
//
// Locks: DomTree::mutex guards DomTree::values. DomTree::eventMutex guards
// the event database connection. The two are never held together: the event
// writer reads the working folder first, drops the tree lock, then takes the
// event lock. g_processMutex (dom.cpp) guards the process-DOM pointer only and
// is never held while logging.
#pragma once

#include <sqlite3.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <variant>
#include <vector>

namespace NqaCore {

using DomValue = std::variant<std::string, bool, int64_t>;

struct DomTree {
  mutable std::shared_mutex mutex;
  std::unordered_map<std::string, DomValue> values;

  std::mutex eventMutex;
  sqlite3* eventDb = nullptr;
  std::string eventDbPath;

  ~DomTree();
};

namespace dom_detail {

// The process DOM (the first attached root), or null.
std::shared_ptr<DomTree> ProcessTree();

// Counts changes of "app.trace", "app.trace+" and of the process DOM itself.
extern std::atomic<uint64_t> g_traceGeneration;

std::optional<DomValue> Lookup(const DomTree& tree, const std::string& key);
std::optional<std::string> LookupString(const DomTree& tree, const std::string& key);
std::optional<bool> LookupBool(const DomTree& tree, const std::string& key);
std::optional<int64_t> LookupInt(const DomTree& tree, const std::string& key);

// Full keys beginning with prefix, sorted.
std::vector<std::string> KeysWithPrefix(const DomTree& tree, const std::string& prefix);

bool ValidKey(const std::string& key);

}  // namespace dom_detail

// Access to a handle's tree for the library's own code.
struct DomAccess {
  static std::shared_ptr<DomTree> Tree(const class CDom& dom);
  static std::string FullKey(const class CDom& dom, const std::string& key);
};

}  // namespace NqaCore
