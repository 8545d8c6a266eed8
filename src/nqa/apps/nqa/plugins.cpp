#include "plugins.h"

#include <dirent.h>
#include <fcntl.h>
#include <fnmatch.h>
#include <link.h>
#include <ftw.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <wx/arrstr.h>
#include <wx/dir.h>
#include <wx/log.h>
#include <wx/zipstrm.h>

#include <dlfcn.h>
#include <sqlite3.h>

#include "nq_sysio.h"
#include "nqa_core/nqa_core.h"
#include "trace.h"

wxString getPluginName(const wxFileName& package) {
  const wxString base = package.GetName();
  const size_t first = base.find('-');
  if (first == wxString::npos) return base;
  const wxString rest = base.substr(first + 1);
  const size_t second = rest.find('-');
  return second == wxString::npos ? rest : rest.substr(0, second);
}

namespace nqa {

namespace {

constexpr const char* kHeartbeatKey = "nqa.HeartbeatNow";

// Full paths of the plain files of folder matching pattern (case-sensitive;
// names beginning with a dot are never listed), in code-point order.
wxArrayString ListPackages(const wxString& folder, const wxString& pattern) {
  wxArrayString paths;
  if (folder.empty() || !wxDir::Exists(folder)) return paths;
  wxLogNull quiet;  // an unreadable folder simply holds no packages
  wxDir dir(folder);
  if (!dir.IsOpened()) return paths;
  wxString name;
  for (bool more = dir.GetFirst(&name, pattern, wxDIR_FILES); more; more = dir.GetNext(&name))
    paths.Add(wxFileName(folder, name).GetFullPath());
  paths.Sort();
  return paths;
}

// Permission bits never stop root from reading, so for the agent "readable"
// mostly means that the path opens as a regular file: a dangling symlink, a
// FIFO (which would block a plain open) or a device is not a package.
bool IsReadablePackage(const wxString& path) {
  const nq::UniqueFd fd(open(path.fn_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  struct stat st;
  return fd.valid() && fstat(fd.get(), &st) == 0 && S_ISREG(st.st_mode);
}

// One event object serves a whole pass; each package overwrites every member
// and marks it present.
void StartEvent(NqaCore::CAgentEvent& event, const wxFileName& package) {
  const wxString path = package.GetFullPath();
  event.m_description = wxString::Format("%s|%s|%s", getPluginName(package), package.GetName(), path);
  event.SetAttributeNull(&event.m_description, false);
  event.m_timeMillis = NqaCore::TimeNowMillis();
  event.SetAttributeNull(&event.m_timeMillis, false);
  event.m_timeSeconds = static_cast<int32_t>(event.m_timeMillis / 1000);
  event.SetAttributeNull(&event.m_timeSeconds, false);
}

void ConcludeEvent(NqaCore::CDom& dom, NqaCore::CAgentEvent& event, bool succeeded, int32_t success,
                   int32_t failure) {
  event.m_eventNumber = succeeded ? success : failure;
  event.SetAttributeNull(&event.m_eventNumber, false);
  event.m_severity = NqaCore::CAgentEvent::ToSeverity(succeeded ? wxLOG_Info : wxLOG_Warning);
  event.SetAttributeNull(&event.m_severity, false);
  dom.AgentEventWrite(event);
}

// The folder that NqaCore::Unzip puts in front of every destination path.
wxFileName DestinationOf(const wxString& folder) { return wxFileName::DirName(folder); }

// Deletes a folder tree of our own making, never following a symlink.
void RemoveTree(const std::string& path) {
  nftw(
      path.c_str(), [](const char* p, const struct stat*, int, struct FTW*) { return remove(p); }, 16,
      FTW_DEPTH | FTW_PHYS);
}

// A new private folder (mode 0700) inside `folder`, named with a leading dot
// so that no package listing sees it; empty when it cannot be made.
std::string MakeScratchFolder(const wxString& folder, const char* kind) {
  wxString root = DestinationOf(folder).GetPath(wxPATH_GET_VOLUME);
  if (root.empty()) root = ".";
  std::string path = root.utf8_string() + "/.nqa-" + kind + "-XXXXXX";
  if (mkdtemp(path.data()) == nullptr) return std::string();
  return path;
}

// Opens folder `relative` (components separated by "/", empty for the root)
// below rootFd, following no symlink on the way.
nq::UniqueFd OpenFolderBelow(int rootFd, const std::string& relative) {
  std::vector<std::string> parts;
  if (!relative.empty() && !nq::SplitRelativePath(relative, parts)) return nq::UniqueFd();
  return nq::UniqueFd(nq::OpenFolderBelow(rootFd, parts, parts.size()));
}

std::string ParentOf(const std::string& relative) {
  const size_t slash = relative.rfind('/');
  return slash == std::string::npos ? std::string() : relative.substr(0, slash);
}

std::string LeafOf(const std::string& relative) {
  const size_t slash = relative.rfind('/');
  return slash == std::string::npos ? relative : relative.substr(slash + 1);
}

// Whether `path` names something, without following a final symlink.
bool Exists(int dirFd, const std::string& name) {
  struct stat st;
  return fstatat(dirFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
}

// Makes what was written below `path` (a folder, or a file) durable.
void SyncPath(const std::string& path) {
  const nq::UniqueFd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.valid()) fsync(fd.get());
}

// A small file written whole and made durable, with its folder, before the
// caller goes on: what the next start reads to finish an interrupted pass.
bool WriteDurably(const std::string& folder, const std::string& name, const std::string& data) {
  const std::string temp = folder + "/" + name + ".tmp";
  nq::UniqueFd fd(open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd.valid()) return false;
  const bool ok = nq::WriteAll(fd.get(), data.data(), data.size()) && fsync(fd.get()) == 0;
  fd.reset();
  if (!ok || rename(temp.c_str(), (folder + "/" + name).c_str()) != 0) return false;
  SyncPath(folder);
  return true;
}

bool ReadWhole(const std::string& path, std::string& data) {
  const nq::UniqueFd fd(open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd.valid()) return false;
  data.clear();
  char buf[4096];
  ssize_t n;
  while ((n = nq::ReadSome(fd.get(), buf, sizeof buf)) > 0) data.append(buf, static_cast<size_t>(n));
  return n == 0;
}

// The journal of a pass on one package, the first thing in its scratch folder:
// the pass ("install" or "remove"), the event's time in milliseconds and the
// package's file name (last, as it may hold any byte but "/" and NUL).
struct Journal {
  std::string kind;
  int64_t millis = 0;
  std::string leaf;
};

std::string FormatJournal(const Journal& j) { return j.kind + "\n" + std::to_string(j.millis) + "\n" + j.leaf; }

bool ParseJournal(const std::string& text, Journal& j) {
  const size_t a = text.find('\n');
  const size_t b = a == std::string::npos ? a : text.find('\n', a + 1);
  if (b == std::string::npos) return false;
  j.kind = text.substr(0, a);
  char* end = nullptr;
  const std::string millis = text.substr(a + 1, b - a - 1);
  j.millis = strtoll(millis.c_str(), &end, 10);
  j.leaf = text.substr(b + 1);
  return !millis.empty() && *end == '\0' && nq::IsPlainName(j.leaf);
}

// Whether the event store already holds this very event (same number,
// description and time): a pass interrupted after its event was stored must
// not store it again. The store is the agent's SQLite database in the working
// folder; a store that cannot be read counts as not holding it.
//
// Only a start that finds an interrupted pass asks, so SQLite is loaded for
// this look-up alone: the core library loads it on the first event written
// and applies its settings before starting it, which it could not do had
// SQLite been started here and left running. When SQLite is already in the
// process, it is used as it is and left started.
bool EventRecorded(NqaCore::CDom& dom, const NqaCore::CAgentEvent& event) {
  const std::string work = dom.GetWxString("app.path.work").utf8_string();
  if (work.empty()) return false;
  void* lib = dlopen("libsqlite3.so.0", RTLD_NOW | RTLD_LOCAL | RTLD_NOLOAD);
  const bool ours = lib == nullptr;
  if (ours) lib = dlopen("libsqlite3.so.0", RTLD_NOW | RTLD_LOCAL);
  if (lib == nullptr) return false;
  auto fn = [lib](const char* name) { return dlsym(lib, name); };
  const auto open = reinterpret_cast<decltype(&sqlite3_open_v2)>(fn("sqlite3_open_v2"));
  const auto busyTimeout = reinterpret_cast<decltype(&sqlite3_busy_timeout)>(fn("sqlite3_busy_timeout"));
  const auto prepare = reinterpret_cast<decltype(&sqlite3_prepare_v2)>(fn("sqlite3_prepare_v2"));
  const auto bindInt = reinterpret_cast<decltype(&sqlite3_bind_int)>(fn("sqlite3_bind_int"));
  const auto bindText = reinterpret_cast<decltype(&sqlite3_bind_text)>(fn("sqlite3_bind_text"));
  const auto bindInt64 = reinterpret_cast<decltype(&sqlite3_bind_int64)>(fn("sqlite3_bind_int64"));
  const auto step = reinterpret_cast<decltype(&sqlite3_step)>(fn("sqlite3_step"));
  const auto finalize = reinterpret_cast<decltype(&sqlite3_finalize)>(fn("sqlite3_finalize"));
  const auto close = reinterpret_cast<decltype(&sqlite3_close_v2)>(fn("sqlite3_close_v2"));
  const auto shutdown = reinterpret_cast<decltype(&sqlite3_shutdown)>(fn("sqlite3_shutdown"));
  bool found = false;
  if (open != nullptr && busyTimeout != nullptr && prepare != nullptr && bindInt != nullptr &&
      bindText != nullptr && bindInt64 != nullptr && step != nullptr && finalize != nullptr && close != nullptr &&
      shutdown != nullptr) {
    sqlite3* db = nullptr;
    // Read-write, never creating: a journal left by a killed writer is rolled
    // back on the way, as any later writer would.
    if (open((work + "/agent_events.db").c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOFOLLOW, nullptr) ==
        SQLITE_OK) {
      busyTimeout(db, 5000);
      sqlite3_stmt* stmt = nullptr;
      const wxScopedCharBuffer text = event.m_description.utf8_str();
      if (prepare(db,
                  "SELECT 1 FROM agent_event WHERE event_number = ?1 AND description = ?2"
                  " AND time_millis = ?3",
                  -1, &stmt, nullptr) == SQLITE_OK &&
          bindInt(stmt, 1, event.m_eventNumber) == SQLITE_OK &&
          bindText(stmt, 2, text.data(), static_cast<int>(text.length()), SQLITE_TRANSIENT) == SQLITE_OK &&
          bindInt64(stmt, 3, event.m_timeMillis) == SQLITE_OK)
        found = step(stmt) == SQLITE_ROW;
      finalize(stmt);
    }
    close(db);
    if (ours) shutdown();
  }
  dlclose(lib);
  return found;
}

// A package is installed all or nothing, and a start that finds one
// interrupted (the agent killed, the machine down) finishes or undoes it.
//
// The scratch folder ".nqa-install-XXXXXX" inside the executable folder (so
// that every move is a rename within one file system) holds:
//   journal   which package, and its event's time;
//   new/      what NqaCore::Unzip extracted;
//   manifest  once the whole archive came out whole and is on disk: every
//             entry, in the order it is put in place (F file; N folder made
//             by this install; K folder already there);
//   old/      the file that entry i replaces, as old/<i>.
// An entry is in place once its file has left new/. Without a manifest
// nothing in the executable folder has changed yet; with one, the install is
// finished (or, when something stands in the way, undone) from what is on
// disk: no other record is needed, and either runs again after a second
// interruption.
class StagedInstall {
 public:
  StagedInstall(const wxString& folder, std::string stage) : m_folder(folder), m_stage(std::move(stage)) {}
  StagedInstall(const StagedInstall&) = delete;
  StagedInstall& operator=(const StagedInstall&) = delete;

  // Makes the journal, new/ and old/; false (with the reason) when it cannot.
  bool Prepare(const Journal& journal, std::string& error) {
    if (mkdir((m_stage + "/new").c_str(), 0700) != 0 || mkdir((m_stage + "/old").c_str(), 0700) != 0 ||
        !WriteDurably(m_stage, "journal", FormatJournal(journal))) {
      error = std::string("cannot create a staging folder: ") + strerror(errno);
      return false;
    }
    return true;
  }

  // Where NqaCore::Unzip is to extract the package.
  wxFileName Destination() const { return wxFileName::DirName(wxString::FromUTF8(m_stage + "/new")); }

  // Records the plan and moves everything extracted into the folder; on
  // failure every change is undone and `what` names the entry that could not
  // be put in place.
  bool Commit(std::string& what, std::string& error) {
    std::vector<Staged> items;
    if (!List("", items, error) || !OpenRoot(error)) return false;
    // One flush of the file system for the whole package rather than one
    // fsync per extracted file: packages hold thousands of small files.
    const nq::UniqueFd stageFd(open(m_stage.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (stageFd.valid()) syncfs(stageFd.get());
    std::string manifest;
    for (Staged& item : items) {
      if (item.kind == 'N') {
        const nq::UniqueFd parent = OpenFolderBelow(m_rootFd.get(), ParentOf(item.relative));
        if (parent.valid() && Exists(parent.get(), LeafOf(item.relative))) item.kind = 'K';
      }
      manifest += item.kind + item.relative + '\0';
    }
    if (!WriteDurably(m_stage, "manifest", manifest)) {
      error = std::string("cannot write the staging folder: ") + strerror(errno);
      return false;
    }
    return PlaceAll(items, what, error);
  }

  // After an interruption: finishes what the manifest lists, or undoes it
  // when that fails. Answers 1 finished, 0 undone (or nothing to undo).
  int Resume(std::string& what, std::string& error) {
    std::string manifest;
    if (!ReadWhole(m_stage + "/manifest", manifest)) return 0;
    std::vector<Staged> items;
    for (size_t at = 0; at < manifest.size();) {
      const size_t nul = manifest.find('\0', at);
      if (nul == std::string::npos || nul == at) break;
      std::string relative = manifest.substr(at + 1, nul - at - 1);
      std::vector<std::string> parts;
      // Written by the pass from its own listing; anything else is passed over.
      if (nq::SplitRelativePath(relative, parts)) items.push_back({std::move(relative), manifest[at]});
      at = nul + 1;
    }
    if (!OpenRoot(error)) return 0;
    return PlaceAll(items, what, error) ? 1 : 0;
  }

 private:
  struct Staged {
    std::string relative;
    char kind;  // 'F', 'N' or 'K' as in the manifest
  };

  bool OpenRoot(std::string& error) {
    if (m_rootFd.valid()) return true;
    m_rootFd.reset(open(DestinationOf(m_folder).GetPath(wxPATH_GET_VOLUME).utf8_string().c_str(),
                        O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!m_rootFd.valid()) error = std::string("cannot open the folder: ") + strerror(errno);
    return m_rootFd.valid();
  }

  // The staged tree below new/, folders before what they hold.
  bool List(const std::string& relative, std::vector<Staged>& items, std::string& error) {
    const std::string path = m_stage + "/new" + (relative.empty() ? "" : "/" + relative);
    DIR* dir = opendir(path.c_str());
    if (dir == nullptr) {
      error = std::string("cannot read the staging folder: ") + strerror(errno);
      return false;
    }
    std::vector<std::string> names;
    while (const dirent* e = readdir(dir))
      if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0) names.emplace_back(e->d_name);
    closedir(dir);
    std::sort(names.begin(), names.end());
    for (const std::string& name : names) {
      const std::string child = relative.empty() ? name : relative + "/" + name;
      struct stat st;
      if (lstat((m_stage + "/new/" + child).c_str(), &st) != 0 || !(S_ISDIR(st.st_mode) || S_ISREG(st.st_mode))) {
        error = "unexpected file in the staging folder: " + child;
        return false;
      }
      items.push_back({child, S_ISDIR(st.st_mode) ? 'N' : 'F'});
      if (S_ISDIR(st.st_mode) && !List(child, items, error)) return false;
    }
    return true;
  }

  bool PlaceAll(const std::vector<Staged>& items, std::string& what, std::string& error) {
    for (size_t i = 0; i < items.size(); ++i) {
      if (!Place(items[i], i, error)) {
        what = items[i].relative;
        Undo(items);
        return false;
      }
    }
    // The renames are durable before the package is marked done.
    std::vector<std::string> folders{std::string()};
    for (const Staged& item : items)
      if (item.kind != 'F') folders.push_back(item.relative);
    for (const std::string& f : folders) {
      const nq::UniqueFd fd = OpenFolderBelow(m_rootFd.get(), f);
      if (fd.valid()) fsync(fd.get());
    }
    return true;
  }

  // Puts entry i in place; an entry already there is passed over, so that
  // this runs again after an interruption.
  bool Place(const Staged& item, size_t i, std::string& error) {
    const nq::UniqueFd parentFd = OpenFolderBelow(m_rootFd.get(), ParentOf(item.relative));
    if (!parentFd.valid()) {
      error = errno == ELOOP || errno == ENOTDIR ? "path runs through a symlink or a file"
                                                 : std::string("cannot open folder: ") + strerror(errno);
      return false;
    }
    const int parent = parentFd.get();
    const std::string leaf = LeafOf(item.relative);
    struct stat st;
    const bool exists = fstatat(parent, leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
    bool ok = false;
    if (item.kind != 'F') {
      if (exists && S_ISDIR(st.st_mode)) {
        ok = true;
      } else if (exists) {
        error = S_ISLNK(st.st_mode) ? "path runs through a symlink" : "a file is in the way of a folder";
      } else if (mkdirat(parent, leaf.c_str(), 0755) != 0) {
        error = std::string("cannot create folder: ") + strerror(errno);
      } else {
        ok = true;
      }
    } else if (!Exists(AT_FDCWD, m_stage + "/new/" + item.relative)) {
      ok = true;  // placed before an interruption
    } else if (exists && S_ISDIR(st.st_mode)) {
      error = "a folder is in the way of a file";
    } else {
      // A file (or a symlink, which is replaced, not followed) already
      // there is kept aside until the whole package is in place.
      const std::string backup = std::to_string(i);
      const nq::UniqueFd oldFd(open((m_stage + "/old").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
      if (!oldFd.valid()) {
        error = std::string("cannot open the staging folder: ") + strerror(errno);
      } else if (exists && !Exists(oldFd.get(), backup) &&
                 renameat(parent, leaf.c_str(), oldFd.get(), backup.c_str()) != 0) {
        error = std::string("cannot move the old file aside: ") + strerror(errno);
      } else if (renameat(AT_FDCWD, (m_stage + "/new/" + item.relative).c_str(), parent, leaf.c_str()) != 0) {
        error = std::string("cannot rename into place: ") + strerror(errno);
      } else {
        ok = true;
      }
    }
    return ok;
  }

  // Best effort, last entry first, from what is on disk: the old files
  // return, new files and the folders this install made go.
  void Undo(const std::vector<Staged>& items) {
    const nq::UniqueFd oldFd(open((m_stage + "/old").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    for (size_t i = items.size(); i-- > 0;) {
      const Staged& item = items[i];
      if (item.kind == 'K') continue;
      const nq::UniqueFd parentFd = OpenFolderBelow(m_rootFd.get(), ParentOf(item.relative));
      if (!parentFd.valid()) continue;
      const int parent = parentFd.get();
      const std::string leaf = LeafOf(item.relative);
      const std::string backup = std::to_string(i);
      if (item.kind == 'N') {
        unlinkat(parent, leaf.c_str(), AT_REMOVEDIR);
      } else if (oldFd.valid() && Exists(oldFd.get(), backup)) {
        if (renameat(oldFd.get(), backup.c_str(), parent, leaf.c_str()) != 0)
          wxLogError("Cannot restore '%s' in '%s'", wxString::FromUTF8(item.relative), m_folder);
      } else if (!Exists(AT_FDCWD, m_stage + "/new/" + item.relative)) {
        unlinkat(parent, leaf.c_str(), 0);
      }
    }
    if (m_rootFd.valid()) fsync(m_rootFd.get());
  }

  wxString m_folder;
  std::string m_stage;
  nq::UniqueFd m_rootFd;
};

// Offers every entry of a removal package to the callback, which deletes the
// file the entry names below the executable folder and declines the entry.
// The archive is walked against an empty folder of its own inside the pass's
// scratch folder: NqaCore::Unzip would refuse the whole package for an entry
// whose path runs through a symlink in the executable folder, although
// nothing is written; such an entry is passed over with a warning by the
// deletion instead, and the others are still removed.
bool WalkRemovalPackage(const wxFileName& package, const std::string& stage, NqaCore::UnzipCallback callback,
                        void* context) {
  const std::string scratch = stage + "/walk";
  if (mkdir(scratch.c_str(), 0700) != 0 && errno != EEXIST) {
    wxLogWarning("Plugin file '%s' not processed: cannot create a scratch folder in '%s': %s",
                 package.GetFullPath(), wxString::FromUTF8(stage), strerror(errno));
    return false;
  }
  const bool ok = NqaCore::Unzip(package, wxFileName::DirName(wxString::FromUTF8(scratch)), callback, context);
  RemoveTree(scratch);
  return ok;
}

// The package's scratch folder with its journal, or empty (with a warning).
std::string StartJournal(const wxString& folder, const char* kind, const wxFileName& package,
                         const NqaCore::CAgentEvent& event) {
  std::string stage = MakeScratchFolder(folder, kind);
  const Journal journal{kind, event.m_timeMillis, package.GetFullName().utf8_string()};
  if (stage.empty() ||
      (std::string(kind) == "remove" && !WriteDurably(stage, "journal", FormatJournal(journal)))) {
    wxLogWarning("Plugin file '%s' not processed: cannot create a scratch folder in '%s': %s",
                 package.GetFullPath(), folder, strerror(errno));
    if (!stage.empty()) RemoveTree(stage);
    return std::string();
  }
  return stage;
}

// Extracts and places one package; false when any of it failed (logged). On
// success the scratch folder stays until the package is marked done.
bool InstallPackage(const wxFileName& package, const wxString& folder, const std::string& stage,
                    const NqaCore::CAgentEvent& event, NqaCore::UnzipCallback callback, void* context) {
  const wxString path = package.GetFullPath();
  StagedInstall staged(folder, stage);
  std::string what, error;
  if (!staged.Prepare({"install", event.m_timeMillis, package.GetFullName().utf8_string()}, error)) {
    wxLogWarning("Plugin file '%s' not installed: %s in '%s'", path, error, folder);
    return false;
  }
  // NqaCore::Unzip logs its own reasons.
  if (!NqaCore::Unzip(package, staged.Destination(), callback, context)) return false;
  if (!staged.Commit(what, error)) {
    if (what.empty())
      wxLogWarning("Plugin file '%s' not installed: %s", path, error);
    else
      wxLogWarning("Plugin file '%s' not installed: cannot put '%s' in place: %s", path, wxString::FromUTF8(what),
                   error);
    return false;
  }
  return true;
}

// The end of an installed package: its event, then its new name, durable.
// The event goes first and is looked up when resuming, so that it is stored
// once whichever step an interruption fell on.
void MarkInstalled(NqaCore::CDom& dom, NqaCore::CAgentEvent& event, const wxString& path, bool resuming) {
  event.m_eventNumber = kEventPluginInstalled;
  if (!resuming || !EventRecorded(dom, event))
    ConcludeEvent(dom, event, true, kEventPluginInstalled, kEventPluginNotInstalled);
  NQA_TRACE("Successfully extracted files for plugin '%s'. Deleting '%s'", wxFileName(path).GetName(), path);
  // The package is kept as "<name>.done" (replacing an older one) so that it
  // is not installed again. rename(2) rather than wxRenameFile: its copying
  // fallback would write through a symlink at the target.
  const wxString done = path + ".done";
  struct stat st;
  if (resuming && lstat(path.fn_str(), &st) != 0) return;  // renamed before the interruption
  // "Unable to delete" for the failed rename: kept as log readers see it.
  if (rename(path.fn_str(), done.fn_str()) != 0) wxLogSysError(errno, "Unable to delete %s", path);
  SyncPath(wxFileName(path).GetPath(wxPATH_GET_VOLUME).utf8_string());
}

void MarkRemoved(NqaCore::CDom& dom, NqaCore::CAgentEvent& event, const wxString& path, bool resuming) {
  event.m_eventNumber = kEventPluginRemoved;
  if (!resuming || !EventRecorded(dom, event))
    ConcludeEvent(dom, event, true, kEventPluginRemoved, kEventPluginNotRemoved);
  struct stat st;
  if (resuming && lstat(path.fn_str(), &st) != 0) return;
  if (unlink(path.fn_str()) != 0) wxLogSysError(errno, "Unable to delete %s", path);
  SyncPath(wxFileName(path).GetPath(wxPATH_GET_VOLUME).utf8_string());
}

}  // namespace

bool PackageVersionMatches(const wxFileName& package, const Release& release) {
  wxString name = package.GetName();
  const size_t dot = name.rfind('.');
  if (dot == wxString::npos) return true;
  name.erase(dot);
  const size_t build = name.rfind('-');
  if (build == wxString::npos) return true;
  name.erase(build);
  const size_t version = name.rfind('-');
  if (version == wxString::npos || version + 1 == name.length()) return true;
  return name.substr(version + 1) == release.Text();
}

namespace {

using FileId = std::pair<dev_t, ino_t>;

FileId IdOf(const struct stat& st) { return {st.st_dev, st.st_ino}; }

// Libraries of the agent tree in the "lib" folder, by name: those loaded
// later (the update module and the relay library it links) as well as those
// the program links.
constexpr const char* kAgentLibraries[] = {"libnqa_core.so*", "libslb.so*", "update.so", "libzourelay.so*"};

// The agent's own files, which no removal package may delete: the running
// program, every object loaded into this process and the agent's libraries in
// "lib" beside the program. Judged by file identity, so that another name for
// the same file (a hard link) is caught as well. The folders that hold them
// need no guard: a removal deletes plain files only.
class AgentFiles {
 public:
  explicit AgentFiles(const wxString& bin) {
    struct stat st;
    if (stat("/proc/self/exe", &st) == 0) m_files.insert(IdOf(st));
    dl_iterate_phdr(
        [](struct dl_phdr_info* info, size_t, void* self) {
          struct stat object;
          if (info->dlpi_name != nullptr && info->dlpi_name[0] != '\0' && stat(info->dlpi_name, &object) == 0)
            static_cast<AgentFiles*>(self)->m_files.insert(IdOf(object));
          return 0;
        },
        this);
    const std::string libPath = bin.utf8_string() + "/lib";
    if (DIR* lib = opendir(libPath.c_str())) {
      while (const dirent* e = readdir(lib)) {
        bool ours = false;
        for (const char* pattern : kAgentLibraries) ours = ours || fnmatch(pattern, e->d_name, 0) == 0;
        if (ours && stat((libPath + "/" + e->d_name).c_str(), &st) == 0) m_files.insert(IdOf(st));
      }
      closedir(lib);
    }
  }

  // Whether `st` (not followed when a symlink) is one of them.
  bool Holds(const struct stat& st) const { return S_ISREG(st.st_mode) && m_files.count(IdOf(st)) != 0; }

 private:
  std::set<FileId> m_files;
};

// Made once per removal pass rather than for each of a package's entries.
const AgentFiles* g_agentFiles = nullptr;

}  // namespace

void RemovePluginPackages(NqaCore::CDom& dom, NqaCore::UnzipCallback callback, void* context) {
  NqaCore::CAgentEvent event;
  const wxString folder = dom.GetWxString("app.path.bin");
  const wxArrayString packages = ListPackages(folder, "*.nqu");
  if (packages.empty()) return;
  const AgentFiles agentFiles(DestinationOf(folder).GetPath(wxPATH_GET_VOLUME));
  g_agentFiles = &agentFiles;
  struct Forget {
    ~Forget() { g_agentFiles = nullptr; }
  } forget;

  for (const wxString& path : packages) {
    const wxFileName package(path);
    StartEvent(event, package);
    bool removed = false;
    if (!IsReadablePackage(path)) {
      wxLogWarning("Plugin file '%s' isn't readable", path);
    } else {
      NQA_TRACE("Removing files from %s", path);
      // The journal lets the next start finish a removal cut short.
      const std::string stage = StartJournal(folder, "remove", package, event);
      if (!stage.empty() && WalkRemovalPackage(package, stage, callback, context)) {
        NQA_TRACE("Successfully removed files for plugin '%s'. Deleting '%s'", package.GetName(), path);
        MarkRemoved(dom, event, path, false);
        removed = true;
      }
      if (!stage.empty()) RemoveTree(stage);
    }
    if (!removed) ConcludeEvent(dom, event, false, kEventPluginRemoved, kEventPluginNotRemoved);
  }
  dom.Set(kHeartbeatKey, true);
}

void InstallPluginPackages(NqaCore::CDom& dom, const Release& release, NqaCore::UnzipCallback callback,
                           void* context) {
  NqaCore::CAgentEvent event;
  const wxString folder = dom.GetWxString("app.path.bin");

  // Left-overs of core updates go, whatever their suffix.
  for (const wxString& stale : ListPackages(folder, "Agent-Core*")) unlink(stale.fn_str());

  const wxArrayString packages = ListPackages(folder, "*.nqp");
  if (packages.empty()) return;

  for (const wxString& path : packages) {
    const wxFileName package(path);
    StartEvent(event, package);
    bool installed = false;
    if (!PackageVersionMatches(package, release)) {
      wxLogWarning("Plugin file '%s' does not match NQA core version, not installing", path);
    } else if (!IsReadablePackage(path)) {
      wxLogWarning("Plugin file '%s' isn't readable", path);
    } else {
      NQA_TRACE("Extracting files from %s", path);
      const std::string stage = StartJournal(folder, "install", package, event);
      if (!stage.empty() && InstallPackage(package, folder, stage, event, callback, context)) {
        MarkInstalled(dom, event, path, false);
        installed = true;
      }
      if (!stage.empty()) RemoveTree(stage);
    }
    if (!installed) ConcludeEvent(dom, event, false, kEventPluginInstalled, kEventPluginNotInstalled);
  }
  dom.Set(kHeartbeatKey, true);
}

void RecoverPluginPasses(NqaCore::CDom& dom, NqaCore::UnzipCallback removeCallback, void* context) {
  const wxString folder = dom.GetWxString("app.path.bin");
  if (folder.empty()) return;
  std::string root = DestinationOf(folder).GetPath(wxPATH_GET_VOLUME).utf8_string();
  if (root.empty()) root = ".";
  DIR* dir = opendir(root.c_str());
  if (dir == nullptr) return;
  std::vector<std::string> stages;
  while (const dirent* e = readdir(dir)) {
    const std::string name = e->d_name;
    if (name.rfind(".nqa-install-", 0) == 0 || name.rfind(".nqa-remove-", 0) == 0) stages.push_back(name);
  }
  closedir(dir);
  std::sort(stages.begin(), stages.end());

  for (const std::string& name : stages) {
    const std::string stage = root + "/" + name;
    struct stat st;
    if (lstat(stage.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != geteuid()) continue;
    std::string text;
    Journal journal;
    const bool known = ReadWhole(stage + "/journal", text) && ParseJournal(text, journal);
    const wxString path = wxFileName(folder, wxString::FromUTF8(journal.leaf)).GetFullPath();
    NqaCore::CAgentEvent event;
    if (known) {
      StartEvent(event, wxFileName(path));
      event.m_timeMillis = journal.millis;
      event.m_timeSeconds = static_cast<int32_t>(journal.millis / 1000);
    }
    if (known && journal.kind == "install") {
      StagedInstall staged(folder, stage);
      std::string what, error;
      if (staged.Resume(what, error) == 1) {
        MarkInstalled(dom, event, path, true);
        wxLogInfo("Finished the interrupted installation of '%s'", path);
      } else {
        if (!error.empty())
          wxLogWarning("Cannot finish the interrupted installation of '%s' (%s%s%s): undone", path,
                       wxString::FromUTF8(what), what.empty() ? "" : ": ", error);
        wxLogInfo("Rolled back the interrupted installation of '%s'; it stays to be installed", path);
      }
    } else if (known && journal.kind == "remove") {
      struct stat pst;
      bool walked = lstat(path.fn_str(), &pst) != 0 ||
                    WalkRemovalPackage(wxFileName(path), stage, removeCallback, context);
      if (walked) {
        MarkRemoved(dom, event, path, true);
        wxLogInfo("Finished the interrupted removal of '%s'", path);
      } else {
        ConcludeEvent(dom, event, false, kEventPluginRemoved, kEventPluginNotRemoved);
      }
    } else {
      // Interrupted before its journal was whole: nothing had changed yet.
      wxLogInfo("Removed the scratch folder '%s' of a plugin pass interrupted before it began",
                wxString::FromUTF8(stage));
    }
    RemoveTree(stage);
  }
}

bool AcceptPluginEntry(const wxZipEntry* entry) {
  if (entry == nullptr) return true;
  NQA_TRACE("  extracting: %s (%lu bytes)", entry->GetInternalName(),
            static_cast<unsigned long>(entry->GetSize()));
  return true;
}

namespace {

// Deletes folder/relative when it is a plain file. Every folder on the way is
// opened without following symlinks, and the last component is judged and
// unlinked relative to its folder's descriptor, so a symlink planted anywhere
// on the path can neither redirect the deletion nor be deleted itself. A path
// through a symlinked folder is reported; missing files and folders are not.
void RemovePlainFileBelow(const wxString& folder, const wxString& relative) {
  // Paths are encoded as NqaCore::Unzip encodes them when it writes.
  std::vector<std::string> parts;
  if (!nq::SplitRelativePath(relative.utf8_string(), parts)) return;

  nq::UniqueFd rootFd(open(folder.utf8_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!rootFd.valid()) return;
  const nq::UniqueFd dirFd(nq::OpenFolderBelow(rootFd.get(), parts, parts.size() - 1));
  rootFd.reset();
  if (!dirFd.valid()) {
    if (errno == ELOOP) wxLogWarning("Not removing '%s/%s': its path runs through a symlink", folder, relative);
    return;
  }
  const char* last = parts.back().c_str();
  struct stat st;
  if (fstatat(dirFd.get(), last, &st, AT_SYMLINK_NOFOLLOW) == 0) {
    std::unique_ptr<AgentFiles> made;
    const AgentFiles* agent = g_agentFiles;
    if (agent == nullptr) agent = (made = std::make_unique<AgentFiles>(folder)).get();
    if (agent->Holds(st))
      wxLogWarning("Not removing '%s/%s': it is part of the agent itself", folder, relative);
    else if (S_ISREG(st.st_mode))
      unlinkat(dirFd.get(), last, 0);
  }
}

}  // namespace

bool RemovePluginEntry(const wxString& folder, const wxZipEntry* entry, const wxString* /*destination*/) {
  if (entry == nullptr) return true;
  NQA_TRACE("  removing: %s (%lu bytes)", entry->GetInternalName(), static_cast<unsigned long>(entry->GetSize()));
  // The entry's internal name is its normalised path below the folder that
  // an installation would have written it to; folder entries end in "/" and
  // are never deleted.
  wxString root = DestinationOf(folder).GetPath(wxPATH_GET_VOLUME);
  if (root.empty()) root = ".";
  RemovePlainFileBelow(root, entry->GetInternalName());
  return false;
}

}  // namespace nqa
