/*
 * Unpacks the highest version of a matching component into a folder, by way of a staging folder
 * inside it. exportComponent picks and verifies the package; extractPackage plans all entries,
 * writes them below the stage's "new" and has StagedTree move them into place. The order is fixed:
 * prepare(), then the writer, then commit() once. place() records each move in done_, and undo()
 * walks that record backwards.
 */
#include "extract.h"

#include "description.h"
#include "files.h"
#include "offer.h"
#include "repository.h"

#include "nq_sysio.h"
#include "nq_zip.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <ftw.h>
#include <sys/stat.h>
#include <tuple>
#include <unistd.h>
#include <vector>

namespace zourelay {
namespace {

// FTW_DEPTH visits a folder's contents before the folder, which remove() needs to find empty.
// FTW_PHYS keeps the walk from following links, so a link is removed and its target stays.
void removeTree(const std::string &path) {
  nftw(
      path.c_str(), [](const char *p, const struct stat *, int, struct FTW *) { return remove(p); }, 16,
      FTW_DEPTH | FTW_PHYS);
}

std::string parentOf(const std::string &relative) {
  size_t slash = relative.rfind('/');
  return slash == std::string::npos ? std::string() : relative.substr(0, slash);
}

std::string leafOf(const std::string &relative) {
  size_t slash = relative.rfind('/');
  return slash == std::string::npos ? relative : relative.substr(slash + 1);
}

// An empty path stands for the root itself and skips the split. The caller owns the descriptor; a
// path that SplitRelativePath refuses gives -1.
int openBelow(int rootFd, const std::string &relative) {
  std::vector<std::string> parts;
  if (!relative.empty() && !nq::SplitRelativePath(relative, parts)) return -1;
  return nq::OpenFolderBelow(rootFd, parts, parts.size());
}

// A package is extracted all or nothing: into a private folder inside the
// destination (so that every move is a rename within one file system), and
// only when every entry came out whole are its files renamed into place,
// each file they replace first moved aside. A failure on the way undoes the
// moves made so far, so the destination is left as it was.
class StagedTree {
 public:
  // destFd is borrowed and must stay open as long as this object lives.
  explicit StagedTree(int destFd, std::string destination)
      : destFd_(destFd), destination_(std::move(destination)) {}
  ~StagedTree() {
    if (!stage_.empty()) removeTree(stage_);
  }
  StagedTree(const StagedTree &) = delete;
  StagedTree &operator=(const StagedTree &) = delete;

  bool prepare() {
    stage_ = destination_ + "/.zourelay-extract-XXXXXX";
    if (!mkdtemp(&stage_[0])) {
      // Cleared so that the destructor does not try to remove a folder that was never made. If a
      // mkdir below fails, stage_ stays set and the destructor cleans up.
      stage_.clear();
      return false;
    }
    return mkdir((stage_ + "/new").c_str(), 0700) == 0 && mkdir((stage_ + "/old").c_str(), 0700) == 0;
  }
  std::string newFolder() const { return stage_ + "/new"; }

  bool commit() {
    std::vector<Staged> items;
    // The whole tree is listed before the first move, because the moves empty the folders being
    // read.
    if (!list("", items)) return false;
    for (const Staged &item : items)
      if (!place(item)) {
        undo();
        return false;
      }
    // Folders made here get their own modes and times once they hold
    // everything, deepest first.
    for (auto it = done_.rbegin(); it != done_.rend(); ++it) {
      if (it->change != Change::createdFolder) continue;
      const nq::UniqueFd fd(openBelow(destFd_, it->relative));
      if (!fd.valid()) continue;
      // The final mode may lack search permission, and a parent given it too early could keep its
      // children from being opened. Failures in this loop are passed over: the files are already
      // in place.
      fchmod(fd.get(), it->mode);
      const struct timespec times[2] = {it->mtime, it->mtime};
      futimens(fd.get(), times);
    }
    return true;
  }

 private:
  struct Staged {
    std::string relative;
    bool isDir;
    mode_t mode;
    struct timespec mtime;
  };
  enum class Change { createdFolder, createdFile, replacedFile };
  struct Done {
    Change change;
    std::string relative;
    // Name of the old file inside "old"; empty unless the change is replacedFile.
    std::string backup;
    mode_t mode;
    struct timespec mtime;
  };

  // Lists parents before their children, such as "a", "a/x", "b", so place() finds each parent
  // folder present. The folder is closed before descending, which keeps one directory stream open
  // at a time. Anything but a folder or regular file fails the listing.
  bool list(const std::string &relative, std::vector<Staged> &items) {
    std::string path = newFolder() + (relative.empty() ? "" : "/" + relative);
    DIR *dir = opendir(path.c_str());
    if (!dir) return false;
    std::vector<std::string> names;
    while (const dirent *e = readdir(dir))
      if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0) names.emplace_back(e->d_name);
    closedir(dir);
    std::sort(names.begin(), names.end());
    for (const std::string &name : names) {
      std::string child = relative.empty() ? name : relative + "/" + name;
      struct stat st;
      if (lstat((newFolder() + "/" + child).c_str(), &st) != 0 || !(S_ISDIR(st.st_mode) || S_ISREG(st.st_mode)))
        return false;
      items.push_back({child, S_ISDIR(st.st_mode), mode_t(st.st_mode & 07777), st.st_mtim});
      if (S_ISDIR(st.st_mode) && !list(child, items)) return false;
    }
    return true;
  }

  bool place(const Staged &item) {
    const nq::UniqueFd parentFd(openBelow(destFd_, parentOf(item.relative)));
    if (!parentFd.valid()) return false;
    const int parent = parentFd.get();
    std::string leaf = leafOf(item.relative);
    struct stat st;
    bool exists = fstatat(parent, leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
    bool ok = false;
    if (item.isDir) {
      if (exists) {
        // An existing folder is merged into and keeps its own mode and times; a file or link of
        // that name fails the whole commit.
        ok = S_ISDIR(st.st_mode);
      } else if (mkdirat(parent, leaf.c_str(), item.mode | 0700) == 0) {
        done_.push_back({Change::createdFolder, item.relative, {}, item.mode, item.mtime});
        ok = true;
      }
    } else if (!exists || !S_ISDIR(st.st_mode)) {
      std::string backup;
      const nq::UniqueFd oldFd(open((stage_ + "/old").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
      if (exists) {
        // The count of recorded moves serves as a unique name, since a successful replacement adds
        // a record: after three moves the next backup is "3".
        backup = std::to_string(done_.size());
        if (!oldFd.valid() || renameat(parent, leaf.c_str(), oldFd.get(), backup.c_str()) != 0) return false;
      }
      if (renameat(AT_FDCWD, (newFolder() + "/" + item.relative).c_str(), parent, leaf.c_str()) != 0) {
        // This move is not in done_ yet, so undo() would not know of it; the old file is put back
        // here.
        if (exists) renameat(oldFd.get(), backup.c_str(), parent, leaf.c_str());
      } else {
        done_.push_back({exists ? Change::replacedFile : Change::createdFile, item.relative, backup, 0, {}});
        ok = true;
      }
    }
    return ok;
  }

  // Newest first, so a folder made here has lost its new files before it is removed. A replaced
  // file comes back by a rename over the new one.
  void undo() {
    const nq::UniqueFd oldFd(open((stage_ + "/old").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    for (auto it = done_.rbegin(); it != done_.rend(); ++it) {
      const nq::UniqueFd parent(openBelow(destFd_, parentOf(it->relative)));
      if (!parent.valid()) continue;
      std::string leaf = leafOf(it->relative);
      if (it->change == Change::replacedFile) {
        if (oldFd.valid()) renameat(oldFd.get(), it->backup.c_str(), parent.get(), leaf.c_str());
      } else {
        unlinkat(parent.get(), leaf.c_str(), it->change == Change::createdFolder ? AT_REMOVEDIR : 0);
      }
    }
    done_.clear();
  }

  int destFd_;
  std::string destination_;
  std::string stage_;
  std::vector<Done> done_;
};

// Extracts the package at path into destination by the rules of nq_zip.
ZOURELAY_Status extractPackage(const std::string &path, const std::string &destination, std::string *detail) {
  nq::ZipArchive archive;
  std::string error;
  if (!archive.Open(path, error)) {
    *detail = error;
    return ZOURELAY_E_BAD_PACKAGE;
  }
  std::vector<nq::ZipPlan> plans;
  std::vector<nq::ZipRefusal> refusals;
  // Every entry is judged before anything is written.
  if (!nq::PlanZipEntries(archive, plans, refusals)) {
    *detail = "entry '" + refusals.front().name + "': " + refusals.front().reason;
    if (refusals.size() > 1) *detail += " (and " + std::to_string(refusals.size() - 1) + " more)";
    return ZOURELAY_E_UNSAFE_ENTRY;
  }

  bool created = mkdir(destination.c_str(), 0755) == 0;
  // EEXIST also covers something that is not a folder; the O_DIRECTORY open below turns that away.
  if (!created && errno != EEXIST) return ZOURELAY_E_EXTRACT;
  const nq::UniqueFd destFd(open(destination.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!destFd.valid()) {
    if (created) rmdir(destination.c_str());
    return ZOURELAY_E_EXTRACT;
  }
  ZOURELAY_Status status = ZOURELAY_OK;
  {
    // This scope ends before the rmdir below, so the destructor has removed the stage and a folder
    // made here can be empty again.
    StagedTree staged(destFd.get(), destination);
    nq::UniqueFd stageFd;
    if (staged.prepare()) stageFd.reset(open(staged.newFolder().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!stageFd.valid()) {
      status = ZOURELAY_E_EXTRACT;
    } else {
      nq::ZipTreeWriter writer(stageFd.get());
      for (const nq::ZipPlan &plan : plans) {
        if (writer.Write(archive, plan, error)) continue;
        // Damage found in the data, or the staging folder could not be written.
        bool writing = error.rfind("cannot ", 0) == 0 || error.rfind("write failed", 0) == 0 ||
                       error.rfind("path runs", 0) == 0;
        // The status depends on how the error text begins: "cannot ..." gives ZOURELAY_E_EXTRACT,
        // an unlisted beginning ZOURELAY_E_BAD_PACKAGE. Rewording those messages changes what
        // callers receive.
        status = writing ? ZOURELAY_E_EXTRACT : ZOURELAY_E_BAD_PACKAGE;
        *detail = error;
        break;
      }
      writer.Finish();
      stageFd.reset();
      // Nothing reaches its final place unless every plan was written.
      if (status > 0 && !staged.commit()) status = ZOURELAY_E_EXTRACT;
    }
  }
  if (status <= 0 && created) rmdir(destination.c_str());
  return status;
}

}  // namespace

// detail must point to a string; it is left untouched when the call fails before extractPackage.
ZOURELAY_Status exportComponent(const std::string &repository, const ZOURELAY_EntityItem &component,
                                const std::string &destination, std::string *detail) {
  const ZOURELAY_EntityItem *item = &component;
  Description repo;
  ZOURELAY_Status status = loadRepositoryDescription(repository, repo);
  if (status <= 0) return status;
  // Points into repo.products, so repo must outlive it.
  const Component *best = nullptr;
  for (const Product &p : repo.products)
    for (const Component &c : p.components) {
      if (!itemMatches(*item, c.item, true)) continue;
      const ZOU_Version &a = c.item.version;
      if (best) {
        const ZOU_Version &b = best->item.version;
        if (std::tie(a.major, a.minor, a.build, a.revision) <= std::tie(b.major, b.minor, b.build, b.revision))
          continue;
      }
      best = &c;
    }
  if (!best) return ZOURELAY_E_NO_COMPONENT;
  std::string path = repository + "/packages/" + best->file;
  status = verifyPackage(path, *best);
  if (status <= 0) return status;

  return extractPackage(path, destination, detail);
}

}  // namespace zourelay
