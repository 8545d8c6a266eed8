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
  const int fd = open(path.fn_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat st;
  const bool regular = fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
  close(fd);
  return regular;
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
  nftw(path.c_str(), [](const char* p, const struct stat*, int, struct FTW*) { return remove(p); }, 16,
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
int OpenFolderBelow(int rootFd, const std::string& relative) {
  std::vector<std::string> parts;
  if (!relative.empty() && !nq::SplitRelativePath(relative, parts)) return -1;
  return nq::OpenFolderBelow(rootFd, parts, parts.size());
}

std::string ParentOf(const std::string& relative) {
  const size_t slash = relative.rfind('/');
  return slash == std::string::npos ? std::string() : relative.substr(0, slash);
}

std::string LeafOf(const std::string& relative) {
  const size_t slash = relative.rfind('/');
  return slash == std::string::npos ? relative : relative.substr(slash + 1);
}

// A package is installed all or nothing: NqaCore::Unzip extracts it into a
// private folder inside the executable folder (so that every move is a rename
// within one file system), and only when the whole archive came out whole are
// its files renamed into place, each file it replaces first moved aside. Any
// failure on the way undoes the moves made so far, so a package that fails
// leaves the folder as it was.
class StagedInstall {
 public:
  explicit StagedInstall(const wxString& folder) : m_folder(folder) {}
  ~StagedInstall() {
    if (m_rootFd >= 0) close(m_rootFd);
    if (!m_stage.empty()) RemoveTree(m_stage);
  }
  StagedInstall(const StagedInstall&) = delete;
  StagedInstall& operator=(const StagedInstall&) = delete;

  // Makes the staging folder; false (with the reason) when it cannot.
  bool Prepare(std::string& error) {
    m_stage = MakeScratchFolder(m_folder, "install");
    if (m_stage.empty()) {
      error = std::string("cannot create a staging folder: ") + strerror(errno);
      return false;
    }
    if (mkdir((m_stage + "/new").c_str(), 0700) != 0 || mkdir((m_stage + "/old").c_str(), 0700) != 0) {
      error = std::string("cannot create a staging folder: ") + strerror(errno);
      return false;
    }
    return true;
  }

  // Where NqaCore::Unzip is to extract the package.
  wxFileName Destination() const { return wxFileName::DirName(wxString::FromUTF8(m_stage + "/new")); }

  // Moves everything extracted into the folder; on failure every change is
  // undone and `what` names the entry that could not be put in place.
  bool Commit(std::string& what, std::string& error) {
    std::vector<Staged> items;
    if (!List("", items, error)) return false;
    m_rootFd = open(DestinationOf(m_folder).GetPath(wxPATH_GET_VOLUME).utf8_string().c_str(),
                    O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (m_rootFd < 0) {
      error = std::string("cannot open the folder: ") + strerror(errno);
      return false;
    }
    for (const Staged& item : items) {
      if (!Place(item, error)) {
        what = item.relative;
        Undo();
        return false;
      }
    }
    return true;
  }

 private:
  struct Staged {
    std::string relative;
    bool isDir;
    mode_t mode;
  };
  enum class Change { kCreatedFolder, kCreatedFile, kReplacedFile };
  struct Done {
    Change change;
    std::string relative;
    std::string backup;  // name in old/ of the file replaced
  };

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
      items.push_back({child, S_ISDIR(st.st_mode), st.st_mode & 07777});
      if (S_ISDIR(st.st_mode) && !List(child, items, error)) return false;
    }
    return true;
  }

  bool Place(const Staged& item, std::string& error) {
    const int parent = OpenFolderBelow(m_rootFd, ParentOf(item.relative));
    if (parent < 0) {
      error = errno == ELOOP || errno == ENOTDIR ? "path runs through a symlink or a file"
                                                 : std::string("cannot open folder: ") + strerror(errno);
      return false;
    }
    const std::string leaf = LeafOf(item.relative);
    struct stat st;
    const bool exists = fstatat(parent, leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
    bool ok = false;
    if (item.isDir) {
      if (exists && S_ISDIR(st.st_mode)) {
        ok = true;
      } else if (exists) {
        error = S_ISLNK(st.st_mode) ? "path runs through a symlink" : "a file is in the way of a folder";
      } else if (mkdirat(parent, leaf.c_str(), item.mode) != 0) {
        error = std::string("cannot create folder: ") + strerror(errno);
      } else {
        m_done.push_back({Change::kCreatedFolder, item.relative, {}});
        ok = true;
      }
    } else if (exists && S_ISDIR(st.st_mode)) {
      error = "a folder is in the way of a file";
    } else {
      // A file (or a symlink, which is replaced, not followed) already
      // there is kept aside until the whole package is in place.
      std::string backup;
      const int oldFd = open((m_stage + "/old").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      if (exists) {
        backup = std::to_string(m_done.size());
        if (oldFd < 0 || renameat(parent, leaf.c_str(), oldFd, backup.c_str()) != 0) {
          error = std::string("cannot move the old file aside: ") + strerror(errno);
          if (oldFd >= 0) close(oldFd);
          close(parent);
          return false;
        }
      }
      const std::string staged = m_stage + "/new/" + item.relative;
      if (renameat(AT_FDCWD, staged.c_str(), parent, leaf.c_str()) != 0) {
        error = std::string("cannot rename into place: ") + strerror(errno);
        if (exists) renameat(oldFd, backup.c_str(), parent, leaf.c_str());
      } else {
        m_done.push_back({exists ? Change::kReplacedFile : Change::kCreatedFile, item.relative, backup});
        ok = true;
      }
      if (oldFd >= 0) close(oldFd);
    }
    close(parent);
    return ok;
  }

  // Best effort, newest change first: the old files return, new files and
  // folders go.
  void Undo() {
    const int oldFd = open((m_stage + "/old").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    for (auto it = m_done.rbegin(); it != m_done.rend(); ++it) {
      const int parent = OpenFolderBelow(m_rootFd, ParentOf(it->relative));
      if (parent < 0) continue;
      const std::string leaf = LeafOf(it->relative);
      switch (it->change) {
        case Change::kReplacedFile:
          if (oldFd < 0 || renameat(oldFd, it->backup.c_str(), parent, leaf.c_str()) != 0)
            wxLogError("Cannot restore '%s' in '%s'", wxString::FromUTF8(it->relative), m_folder);
          break;
        case Change::kCreatedFile:
          unlinkat(parent, leaf.c_str(), 0);
          break;
        case Change::kCreatedFolder:
          unlinkat(parent, leaf.c_str(), AT_REMOVEDIR);
          break;
      }
      close(parent);
    }
    if (oldFd >= 0) close(oldFd);
    m_done.clear();
  }

  wxString m_folder;
  std::string m_stage;
  int m_rootFd = -1;
  std::vector<Done> m_done;
};

// Offers every entry of a removal package to the callback, which deletes the
// file the entry names below the executable folder and declines the entry.
// The archive is walked against an empty folder of its own: NqaCore::Unzip
// would refuse the whole package for an entry whose path runs through a
// symlink in the executable folder, although nothing is written; such an
// entry is passed over with a warning by the deletion instead, and the others
// are still removed. As nothing is written, the system's temporary folder
// serves, and a removal needs no right to create files anywhere else.
bool WalkRemovalPackage(const wxFileName& package, NqaCore::UnzipCallback callback, void* context) {
  const wxString temp = wxFileName::GetTempDir();
  const std::string scratch = MakeScratchFolder(temp, "remove");
  if (scratch.empty()) {
    wxLogWarning("Plugin file '%s' not processed: cannot create a scratch folder in '%s': %s",
                 package.GetFullPath(), temp, strerror(errno));
    return false;
  }
  const bool ok = NqaCore::Unzip(package, wxFileName::DirName(wxString::FromUTF8(scratch)), callback, context);
  RemoveTree(scratch);
  return ok;
}

// Extracts and places one package; false when any of it failed (logged).
bool InstallPackage(const wxFileName& package, const wxString& folder, NqaCore::UnzipCallback callback,
                    void* context) {
  const wxString path = package.GetFullPath();
  StagedInstall staged(folder);
  std::string what, error;
  if (!staged.Prepare(error)) {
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
      if (WalkRemovalPackage(package, callback, context)) {
        NQA_TRACE("Successfully removed files for plugin '%s'. Deleting '%s'", package.GetName(), path);
        if (unlink(path.fn_str()) != 0) wxLogSysError(errno, "Unable to delete %s", path);
        removed = true;
      }
    }
    ConcludeEvent(dom, event, removed, kEventPluginRemoved, kEventPluginNotRemoved);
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
      if (InstallPackage(package, folder, callback, context)) {
        NQA_TRACE("Successfully extracted files for plugin '%s'. Deleting '%s'", package.GetName(), path);
        // The package is kept as "<name>.done" (replacing an older one) so
        // that it is not installed again. rename(2) rather than wxRenameFile:
        // its copying fallback would write through a symlink at the target.
        const wxString done = path + ".done";
        // "Unable to delete" for the failed rename: kept as log readers see it.
        if (rename(path.fn_str(), done.fn_str()) != 0) wxLogSysError(errno, "Unable to delete %s", path);
        installed = true;
      }
    }
    ConcludeEvent(dom, event, installed, kEventPluginInstalled, kEventPluginNotInstalled);
  }
  dom.Set(kHeartbeatKey, true);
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

  const int rootFd = open(folder.utf8_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (rootFd < 0) return;
  const int dirFd = nq::OpenFolderBelow(rootFd, parts, parts.size() - 1);
  const int err = errno;
  close(rootFd);
  if (dirFd < 0) {
    if (err == ELOOP) wxLogWarning("Not removing '%s/%s': its path runs through a symlink", folder, relative);
    return;
  }
  const char* last = parts.back().c_str();
  struct stat st;
  if (fstatat(dirFd, last, &st, AT_SYMLINK_NOFOLLOW) == 0) {
    std::unique_ptr<AgentFiles> made;
    const AgentFiles* agent = g_agentFiles;
    if (agent == nullptr) agent = (made = std::make_unique<AgentFiles>(folder)).get();
    if (agent->Holds(st))
      wxLogWarning("Not removing '%s/%s': it is part of the agent itself", folder, relative);
    else if (S_ISREG(st.st_mode))
      unlinkat(dirFd, last, 0);
  }
  close(dirFd);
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
