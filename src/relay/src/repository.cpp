#include "repository.h"

#include "edition.h"

#include "files.h"
#include "lock.h"
#include "sha256.h"
#include "source.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <ctime>
#include <cstdio>
#include <fcntl.h>
#include <memory>
#include <set>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace zourelay {

namespace {

// The parsed form of the repository's description, beside its lock.
std::string parsedPath(const std::string &repository) {
  return repository + "/" + kStateFolder + "/server.ini.parsed";
}

// What the parsed form was made from: the description file's stat data.
std::string statTag(const struct stat &st) {
  return std::to_string(uint64_t(st.st_dev)) + " " + std::to_string(uint64_t(st.st_ino)) + " " +
         std::to_string(uint64_t(st.st_size)) + " " + std::to_string(st.st_mtim.tv_sec) + "." +
         std::to_string(st.st_mtim.tv_nsec) + " " + std::to_string(st.st_ctim.tv_sec) + "." +
         std::to_string(st.st_ctim.tv_nsec);
}

bool before(const struct timespec &a, const struct timespec &b) {
  return a.tv_sec < b.tv_sec || (a.tv_sec == b.tv_sec && a.tv_nsec < b.tv_nsec);
}

void keepParsed(const std::string &repository, const Description &d, const struct stat &st) {
  std::string path = parsedPath(repository), temp = tempName(repository + "/" + kStateFolder, "server.ini.parsed");
  std::string bytes = writeParsed(d, statTag(st));
  int fd = open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) return;
  bool ok = nq::WriteAll(fd, bytes.data(), bytes.size());
  if (close(fd) != 0) ok = false;
  if (!ok || rename(temp.c_str(), path.c_str()) != 0) unlink(temp.c_str());
}

}  // namespace

ZOURELAY_Status loadRepositoryDescription(const std::string &repository, Description &out, bool keep) {
  std::string text, error;
  out = Description();
  int fd = -1;
  switch (openRegular(AT_FDCWD, repository + "/server.ini", fd)) {
    case Opened::kOk: break;
    case Opened::kMissing: return ZOURELAY_OK;
    case Opened::kUnreadable:
    case Opened::kNotRegular: return ZOURELAY_E_BAD_DESCRIPTION;
  }
  nq::UniqueFd guard(fd);
  struct stat st;
  if (fstat(fd, &st) != 0 || uint64_t(st.st_size) > kMaxDescriptionBytes) return ZOURELAY_E_BAD_DESCRIPTION;
  // The parsed form serves while the file's stat data are those it was made
  // from, and the file was not changed within the timestamp granularity of
  // the form's own write (as the digest cache's entries).
  struct stat parsedSt;
  std::string bytes;
  if (stat(parsedPath(repository).c_str(), &parsedSt) == 0 && before(st.st_mtim, parsedSt.st_mtim) &&
      before(st.st_ctim, parsedSt.st_mtim) &&
      readFile(AT_FDCWD, parsedPath(repository), 2 * kMaxDescriptionBytes, bytes) == ReadResult::kOk &&
      readParsed(bytes, statTag(st), out))
    return ZOURELAY_OK;
  char buffer[65536];
  for (;;) {
    ssize_t n = nq::ReadSome(fd, buffer, sizeof buffer);
    if (n < 0) return ZOURELAY_E_BAD_DESCRIPTION;
    if (n == 0) break;
    text.append(buffer, size_t(n));
    if (text.size() > kMaxDescriptionBytes) return ZOURELAY_E_BAD_DESCRIPTION;
  }
  if (!parseDescription(text, out, &error)) return ZOURELAY_E_BAD_DESCRIPTION;
  if (keep) keepParsed(repository, out, st);
  return ZOURELAY_OK;
}

int openUnnamed(int folderFd, const std::string &folder, const std::string &name, std::string &temp,
                bool readable) {
  int mode = readable ? O_RDWR : O_WRONLY;
  // An unnamed file can always be named through /proc; without it, only
  // with a capability, so then the temporary name is used.
  static const bool canName = access("/proc/self/fd", X_OK) == 0;
  temp.clear();
  int fd = canName ? openat(folderFd, ".", O_TMPFILE | mode | O_CLOEXEC, 0644) : -1;
  if (fd >= 0) return fd;
  temp = stagingName(folder.substr(0, folder.rfind('/')), name);
  if (temp.empty()) return -1;
  return open(temp.c_str(), mode | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
}

bool publish(int fd, int folderFd, const std::string &folder, const std::string &name, std::string &temp) {
  std::string to = folder + "/" + name;
  if (temp.empty()) {
    // Linking the descriptor itself needs CAP_DAC_READ_SEARCH; /proc does not.
    if (linkat(fd, "", folderFd, name.c_str(), AT_EMPTY_PATH) == 0) return true;
    char proc[64];
    snprintf(proc, sizeof proc, "/proc/self/fd/%d", fd);
    if (errno != EEXIST && linkat(AT_FDCWD, proc, folderFd, name.c_str(), AT_SYMLINK_FOLLOW) == 0) return true;
    if (errno != EEXIST) return false;
    temp = stagingName(folder.substr(0, folder.rfind('/')), name);
    if (temp.empty() || linkat(AT_FDCWD, proc, AT_FDCWD, temp.c_str(), AT_SYMLINK_FOLLOW) != 0) {
      temp.clear();
      return false;
    }
  }
  return rename(temp.c_str(), to.c_str()) == 0;
}

ZOURELAY_Status verifyFile(int dirFd, const std::string &name, uint64_t expectedSize, const std::string &sha256,
                           struct stat *st) {
  int fd = -1;
  if (openRegular(dirFd, name, fd) != Opened::kOk) return ZOURELAY_E_PACKAGE_MISSING;
  nq::UniqueFd guard(fd);
  if (st && fstat(fd, st) != 0) return ZOURELAY_E_PACKAGE_MISSING;
  Sha256 sha;
  uint64_t size = 0;
  std::vector<unsigned char> buffer(1 << 16);
  for (;;) {
    ssize_t n = nq::ReadSome(fd, buffer.data(), buffer.size());
    if (n < 0) return ZOURELAY_E_PACKAGE_MISSING;
    if (n == 0) break;
    size += uint64_t(n);
    if (size > expectedSize) return ZOURELAY_E_SIZE_MISMATCH;
    sha.update(buffer.data(), size_t(n));
  }
  if (size != expectedSize) return ZOURELAY_E_SIZE_MISMATCH;
  if (sha.hex() != sha256) return ZOURELAY_E_DIGEST_MISMATCH;
  return ZOURELAY_OK;
}

ZOURELAY_Status verifyPackage(const std::string &path, const Component &c) {
  return verifyFile(AT_FDCWD, path, c.size, c.sha256);
}

PresentIndex::PresentIndex(const Description &repo, int packagesFd, DigestCache &cache)
    : packagesFd_(packagesFd), cache_(cache) {
  for (const Product &p : repo.products)
    for (const Component &have : p.components) byFile_.emplace(have.file, &have);
}

bool PresentIndex::present(const Component &c) const {
  auto range = byFile_.equal_range(c.file);
  for (auto it = range.first; it != range.second; ++it) {
    if (!sameItem(it->second->item, c.item) || it->second->sha256 != c.sha256) continue;
    struct stat st;
    if (fstatat(packagesFd_, c.file.c_str(), &st, 0) != 0 || !S_ISREG(st.st_mode)) return false;
    if (uint64_t(st.st_size) == c.size && cache_.knows(c.file, st, c.sha256)) return true;
    if (verifyFile(packagesFd_, c.file, c.size, c.sha256, &st) <= 0) {
      cache_.forget(c.file);
      return false;
    }
    cache_.remember(c.file, st, c.sha256);
    return true;
  }
  return false;
}

bool needsRenewal(const Description &repo) {
  return !repo.hasSerial || !repo.hasExpires || repo.expires < uint64_t(time(nullptr)) + kServedRenewal;
}

namespace {

// A product's components grouped by identity, in the order in which each
// identity first appears, so that recording a package touches its own group
// only and a whole download stays linear in the number of components.
class Groups {
 public:
  explicit Groups(std::vector<Component> &&components) {
    for (Component &c : components) at(c.item).push_back(std::move(c));
  }
  std::vector<Component> &at(const ZOURELAY_EntityItem &item) {
    auto it = index_.emplace(identityKey(item), groups_.size());
    if (it.second) groups_.emplace_back();
    return groups_[it.first->second];
  }
  std::vector<Component> flatten() {
    std::vector<Component> out;
    for (std::vector<Component> &g : groups_)
      out.insert(out.end(), std::make_move_iterator(g.begin()), std::make_move_iterator(g.end()));
    return out;
  }

 private:
  std::vector<std::vector<Component>> groups_;
  std::map<IdentityKey, size_t> index_;
};

// Puts r into the group of its component: in place of the record of the same
// version (whose patches it keeps unless it brings its own), or beside the
// other versions, of which keepCount stay besides it. Files of dropped
// records go to dropped.
void place(std::vector<Component> &group, const Recorded &r, uint64_t keepCount,
           const std::function<bool(const Component &)> &mayDrop, std::vector<std::string> &dropped) {
  std::vector<Component> others;
  Component now = r.component;
  for (Component &c : group) {
    if (compareVersions(c.item.version, now.item.version) != 0) {
      others.push_back(std::move(c));
      continue;
    }
    // The same version again: its patches stay, and a file it no longer uses goes.
    for (const Patch &p : c.patches) {
      bool mine = false;
      for (const Patch &q : now.patches) mine = mine || compareVersions(q.from, p.from) == 0;
      if (!mine)
        now.patches.push_back(p);
      else if (std::find_if(now.patches.begin(), now.patches.end(),
                            [&](const Patch &q) { return q.file == p.file; }) == now.patches.end())
        dropped.push_back(p.file);
    }
    if (c.file != now.file) dropped.push_back(c.file);
  }
  std::sort(others.begin(), others.end(), [](const Component &a, const Component &b) {
    return compareVersions(a.item.version, b.item.version) > 0;
  });
  std::vector<Component> kept;
  for (size_t i = 0; i < others.size(); ++i) {
    if (i < keepCount || (mayDrop && !mayDrop(others[i]))) {
      kept.push_back(std::move(others[i]));
      continue;
    }
    // A version goes with its patches.
    dropped.push_back(others[i].file);
    for (const Patch &p : others[i].patches) dropped.push_back(p.file);
  }
  // Oldest first, so that a reader that takes the last of a kind takes the newest.
  kept.push_back(std::move(now));
  std::sort(kept.begin(), kept.end(), [](const Component &a, const Component &b) {
    return compareVersions(a.item.version, b.item.version) < 0;
  });
  group = std::move(kept);
}

}  // namespace

ZOURELAY_Status recordPackages(const std::string &repository, const std::vector<Recorded> &done,
                               uint64_t keepCount, const std::function<bool(const Component &)> &mayDrop,
                               std::vector<std::string> &unused) {
  // The caller's context holds the repository's own lock (".relay/lock"),
  // which only the owner can take; a lock on the folder itself could be held
  // for ever by any user who may read it.
  if (!isDirectory(repository)) return ZOURELAY_E_NO_REPOSITORY;
  Description repo;
  ZOURELAY_Status status = loadRepositoryDescription(repository, repo);
  std::vector<std::string> replaced;
  bool written = false;
  if (status > 0) {
    // Each product's components are regrouped once, whatever the number of
    // packages recorded.
    std::map<IdentityKey, size_t> products;
    for (size_t i = 0; i < repo.products.size(); ++i) products.emplace(identityKey(repo.products[i].item), i);
    std::vector<std::unique_ptr<Groups>> groups(repo.products.size());
    for (const Recorded &r : done) {
      auto at = products.emplace(identityKey(r.product), repo.products.size());
      if (at.second) {
        repo.products.push_back(Product{r.product, {}});
        groups.emplace_back();
      }
      size_t i = at.first->second;
      repo.products[i].item = r.product;
      if (!groups[i]) groups[i].reset(new Groups(std::move(repo.products[i].components)));
      place(groups[i]->at(r.component.item), r, keepCount, mayDrop, replaced);
    }
    for (size_t i = 0; i < groups.size(); ++i)
      if (groups[i]) repo.products[i].components = groups[i]->flatten();
    // An edition of its own, for the agents this repository serves.
    uint64_t now = uint64_t(time(nullptr));
    repo.serial = std::max<uint64_t>(repo.hasSerial ? repo.serial + 1 : 0, now);
    repo.hasSerial = repo.hasExpires = true;
    repo.expires = now + kServedValidity;
    // The packages it names are not synced, neither one by one nor with the
    // file system (syncfs here made a 1,000-package download 1.3 times
    // curl's time instead of 0.9): each is checked by its size and digest
    // whenever it is used (the next call's presence check, every reader
    // below), so one that a power cut left short is refused and fetched
    // again, never served as good. The description and its signature,
    // which nothing checks that way, are synced (edition.h).
    status = publishEdition(repository, formatDescription(repo), &written);
    struct stat st;
    if (written && stat((repository + "/server.ini").c_str(), &st) == 0) keepParsed(repository, repo, st);
  }
  if (written && !replaced.empty()) {
    std::set<std::string> used(unused.begin(), unused.end());
    for (const Product &p : repo.products)
      for (const Component &c : p.components) {
        used.insert(c.file);
        for (const Patch &q : c.patches) used.insert(q.file);
      }
    for (const std::string &file : replaced)
      if (used.insert(file).second) unused.push_back(file);
  }
  return status;
}

}  // namespace zourelay
