// CDom: a flat map from full dotted keys to values behind one reader/writer
// lock per tree. A child handle shares its parent's tree and prefixes keys.
// Lock order: see dom_internal.h.
#include "nqa_core/dom.h"

#include <sys/stat.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <wx/log.h>

#include "dom_internal.h"
#include "nqa_core/agent_event.h"
#include "sqlite_api.h"

namespace NqaCore {

namespace {

// Guards only the pointer below, not the tree's contents, which have a lock of their own. It is
// held just long enough to read, set or clear the pointer.
std::mutex g_processMutex;
std::shared_ptr<DomTree> g_processTree;

// Compares full keys, so setting "trace" through a child handle with the prefix "app." counts as
// well.
bool IsTraceKey(const std::string& key) { return key == "app.trace" || key == "app.trace+"; }

bool EqualsNoCase(const std::string& a, const char* b) { return strcasecmp(a.c_str(), b) == 0; }

// Accepts text only if strtoll consumes it up to the terminator: "12" gives 12, while "12x", "x"
// and out-of-range numbers give no value. errno is cleared first because strtoll sets it on
// overflow but does not reset it on success.
std::optional<int64_t> ParseInt(const std::string& text) {
  if (text.empty()) return std::nullopt;
  errno = 0;
  char* end = nullptr;
  long long v = strtoll(text.c_str(), &end, 10);
  if (errno != 0 || end == text.c_str() || *end != '\0') return std::nullopt;
  return static_cast<int64_t>(v);
}

}  // namespace

// Starts at 1 while the per-thread trace caches in log.cpp start at 0, so a thread's first check
// always fills its cache.
std::atomic<uint64_t> dom_detail::g_traceGeneration{1};

// Runs when the last shared owner lets go, so no other thread can still be using the connection
// and eventMutex is not needed.
DomTree::~DomTree() {
  // A connection exists only once SQLite was loaded.
  if (eventDb != nullptr) sqlite_api::Sqlite()->close_v2(eventDb);
}

// Hands out a shared reference, so a caller can go on reading the tree even if its root handle is
// released meanwhile.
std::shared_ptr<DomTree> dom_detail::ProcessTree() {
  std::lock_guard<std::mutex> lock(g_processMutex);
  return g_processTree;
}

// Rejects keys with an empty part: ".a", "a." and "a..b" fail, "a.b" passes. An empty key given to
// a child handle also fails, since only its prefix with the trailing dot is left.
bool dom_detail::ValidKey(const std::string& key) {
  if (key.empty() || key.front() == '.' || key.back() == '.') return false;
  if (key.find("..") != std::string::npos) return false;
  return key.find('\0') == std::string::npos;
}

// Returns a copy, so the lock is already released when the caller looks at the value.
std::optional<DomValue> dom_detail::Lookup(const DomTree& tree, const std::string& key) {
  std::shared_lock<std::shared_mutex> lock(tree.mutex);
  auto it = tree.values.find(key);
  if (it == tree.values.end()) return std::nullopt;
  return it->second;
}

std::optional<std::string> dom_detail::LookupString(const DomTree& tree, const std::string& key) {
  auto v = Lookup(tree, key);
  if (!v) return std::nullopt;
  if (auto* s = std::get_if<std::string>(&*v)) return std::move(*s);
  if (auto* b = std::get_if<bool>(&*v)) return std::string(*b ? "true" : "false");
  return std::to_string(std::get<int64_t>(*v));
}

// Converts by stored type: any nonzero integer is true, and text must be "true", "false" (in any
// case), "1" or "0". Other text such as "yes" counts as no value, just like a missing key.
std::optional<bool> dom_detail::LookupBool(const DomTree& tree, const std::string& key) {
  auto v = Lookup(tree, key);
  if (!v) return std::nullopt;
  if (auto* b = std::get_if<bool>(&*v)) return *b;
  if (auto* i = std::get_if<int64_t>(&*v)) return *i != 0;
  const std::string& s = std::get<std::string>(*v);
  if (EqualsNoCase(s, "true") || s == "1") return true;
  if (EqualsNoCase(s, "false") || s == "0") return false;
  return std::nullopt;
}

std::optional<int64_t> dom_detail::LookupInt(const DomTree& tree, const std::string& key) {
  auto v = Lookup(tree, key);
  if (!v) return std::nullopt;
  if (auto* i = std::get_if<int64_t>(&*v)) return *i;
  if (auto* b = std::get_if<bool>(&*v)) return *b ? 1 : 0;
  return ParseInt(std::get<std::string>(*v));
}

// The prefix is matched as plain text, not by key parts: "app.path" also finds "app.pathx". End it
// with a dot to get only the keys below a name.
std::vector<std::string> dom_detail::KeysWithPrefix(const DomTree& tree, const std::string& prefix) {
  std::vector<std::string> keys;
  {
    std::shared_lock<std::shared_mutex> lock(tree.mutex);
    for (const auto& [key, value] : tree.values)
      if (key.compare(0, prefix.size(), prefix) == 0) keys.push_back(key);
  }
  // The map is unordered, so the order comes from this sort, done on the copied keys after the
  // lock is dropped.
  std::sort(keys.begin(), keys.end());
  return keys;
}

std::shared_ptr<DomTree> DomAccess::Tree(const CDom& dom) { return dom.m_tree; }
std::string DomAccess::FullKey(const CDom& dom, const std::string& key) { return dom.FullKey(key); }

CDom::CDom(std::shared_ptr<DomTree> tree, std::string prefix, bool isRoot)
    : m_tree(std::move(tree)), m_prefix(std::move(prefix)), m_isRoot(isRoot) {}

CDom::~CDom() = default;

// Without a parent this makes a new tree and ignores the name; with one it makes a handle on the
// parent's tree. A child stores nothing itself, so "created" tells whether a value exists at or
// below its key, and stays true on later calls until one is set. On a null name or invalid key the
// result is null and "created" is left untouched.
CDom* CDom::New(const char* name, CDom* parent, bool* created, bool detached) {
  if (parent == nullptr) {
    auto tree = std::make_shared<DomTree>();
    if (!detached) {
      std::lock_guard<std::mutex> lock(g_processMutex);
      // The first attached root wins; later roots get their own tree but do not replace this one
      // until it is released.
      if (!g_processTree) {
        g_processTree = tree;
        dom_detail::g_traceGeneration.fetch_add(1, std::memory_order_release);
      }
    }
    if (created != nullptr) *created = true;
    return new CDom(std::move(tree), std::string(), true);
  }
  if (name == nullptr) return nullptr;
  std::string full = parent->FullKey(name);
  if (!dom_detail::ValidKey(full)) return nullptr;
  if (created != nullptr) {
    // The added dot keeps siblings apart: for "app.log" the scan accepts "app.log.size" but not
    // "app.logger".
    const std::string childPrefix = full + ".";
    std::shared_lock<std::shared_mutex> lock(parent->m_tree->mutex);
    bool any = parent->m_tree->values.count(full) != 0;
    for (auto it = parent->m_tree->values.begin(); !any && it != parent->m_tree->values.end(); ++it)
      any = it->first.compare(0, childPrefix.size(), childPrefix) == 0;
    *created = !any;
  }
  return new CDom(parent->m_tree, full + ".", false);
}

// Frees the handle, which must not be used afterwards. Releasing the root ends its tree's role as
// process DOM even if child handles remain; those still keep the tree itself alive.
void CDom::Release() {
  if (m_isRoot) {
    std::lock_guard<std::mutex> lock(g_processMutex);
    if (g_processTree == m_tree) {
      g_processTree.reset();
      dom_detail::g_traceGeneration.fetch_add(1, std::memory_order_release);
    }
  }
  delete this;
}

std::string CDom::FullKey(const std::string& key) const { return m_prefix + key; }

namespace {

// All setters end here with a full key; an existing value is replaced, even one of another type.
bool Store(DomTree& tree, const std::string& key, DomValue value) {
  if (!dom_detail::ValidKey(key)) return false;
  {
    std::unique_lock<std::shared_mutex> lock(tree.mutex);
    tree.values[key] = std::move(value);
  }
  // Counted only after the value is stored. Counting first would let a thread cache the old
  // modules under the new generation and keep them.
  if (IsTraceKey(key)) dom_detail::g_traceGeneration.fetch_add(1, std::memory_order_release);
  return true;
}

}  // namespace

// Without this overload a string literal would go to the bool setter, because pointer to bool is a
// standard conversion and is preferred to building a std::string. Null is stored as empty text.
bool CDom::Set(const std::string& key, const char* value) {
  return Store(*m_tree, FullKey(key), std::string(value != nullptr ? value : ""));
}

bool CDom::Set(const std::string& key, const std::string& value) { return Store(*m_tree, FullKey(key), value); }

bool CDom::Set(const std::string& key, bool value) { return Store(*m_tree, FullKey(key), value); }

bool CDom::SetWx(const wxString& key, const wxString& value) {
  return Store(*m_tree, FullKey(key.utf8_string()), value.utf8_string());
}

bool CDom::SetWx(const wxString& key, int64_t value) { return Store(*m_tree, FullKey(key.utf8_string()), value); }

// Erases this exact key only; keys below it stay. The answer is false if there was nothing to
// erase.
bool CDom::Remove(const std::string& key) {
  const std::string full = FullKey(key);
  size_t erased;
  {
    std::unique_lock<std::shared_mutex> lock(m_tree->mutex);
    erased = m_tree->values.erase(full);
  }
  if (erased != 0 && IsTraceKey(full)) dom_detail::g_traceGeneration.fetch_add(1, std::memory_order_release);
  return erased != 0;
}

// A missing key and a stored empty text both give an empty string; use Has to tell them apart.
std::string CDom::Get(const std::string& key) const {
  return dom_detail::LookupString(*m_tree, FullKey(key)).value_or(std::string());
}

// On false, whether the key is missing or its value does not convert, the caller's variable keeps
// its earlier value and so can hold a default.
bool CDom::Get(const std::string& key, bool& value) const {
  auto v = dom_detail::LookupBool(*m_tree, FullKey(key));
  if (!v) return false;
  value = *v;
  return true;
}

bool CDom::Get(const std::string& key, int64_t& value) const {
  auto v = dom_detail::LookupInt(*m_tree, FullKey(key));
  if (!v) return false;
  value = *v;
  return true;
}

wxString CDom::GetWxString(const wxString& key) const {
  auto v = dom_detail::LookupString(*m_tree, FullKey(key.utf8_string()));
  return v ? wxString::FromUTF8(v->data(), v->size()) : wxString();
}

// True only for a key with a value of its own: with just "app.name" set, "app" is not found.
bool CDom::Has(const std::string& key) const { return dom_detail::Lookup(*m_tree, FullKey(key)).has_value(); }

// The name must be a single path component, so that the result lies directly in the working
// folder. Every failure is logged and answered with an empty string.
wxString CDom::GetPluginWorkdirWx(const wxString& name) const {
  const std::string component = name.utf8_string();
  if (component.empty() || component == "." || component == ".." || component.find('/') != std::string::npos ||
      component.find('\0') != std::string::npos) {
    wxLogWarning("Invalid working folder name '%s'", name);
    return wxString();
  }
  const std::string work = Get("app.path.work");
  if (work.empty()) {
    wxLogWarning("No working folder set; cannot provide folder '%s'", name);
    return wxString();
  }
  const std::string path = work + "/" + component;
  // Creates one level only, so the working folder must already exist. EEXIST is let through
  // because the check below decides whether the existing entry will do.
  if (mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) {
    wxLogSysError("Cannot create folder '%s'", wxString::FromUTF8(path.c_str()));
    return wxString();
  }
  // An existing name must be a real folder, not a symlink or a file.
  struct stat st;
  if (lstat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    wxLogWarning("'%s' is not a folder", wxString::FromUTF8(path.c_str()));
    return wxString();
  }
  return wxString::FromUTF8(path.c_str());
}

}  // namespace NqaCore
