#include "repository.h"

#include "edition.h"

#include "files.h"
#include "sha256.h"
#include "source.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <ctime>
#include <cstdio>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace zourelay {

ZOURELAY_Status loadRepositoryDescription(const std::string &repository, Description &out) {
  std::string text, error;
  out.products.clear();
  switch (readFile(AT_FDCWD, repository + "/server.ini", kMaxDescriptionBytes, text)) {
    case ReadResult::kOk: break;
    case ReadResult::kMissing: return ZOURELAY_OK;
    case ReadResult::kUnreadable:
    case ReadResult::kNotRegular:
    case ReadResult::kTooBig:
    case ReadResult::kError: return ZOURELAY_E_BAD_DESCRIPTION;
  }
  return parseDescription(text, out, &error) ? ZOURELAY_OK : ZOURELAY_E_BAD_DESCRIPTION;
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

ZOURELAY_Status verifyPackage(const std::string &path, const Component &c) {
  int fd = -1;
  if (openRegular(AT_FDCWD, path, fd) != Opened::kOk) return ZOURELAY_E_PACKAGE_MISSING;
  Sha256 sha;
  uint64_t size = 0;
  std::vector<unsigned char> buffer(1 << 16);
  ZOURELAY_Status status = ZOURELAY_OK;
  for (;;) {
    ssize_t n = nq::ReadSome(fd, buffer.data(), buffer.size());
    if (n < 0) status = ZOURELAY_E_PACKAGE_MISSING;
    if (n <= 0) break;
    size += uint64_t(n);
    sha.update(buffer.data(), size_t(n));
  }
  close(fd);
  if (status > 0 && size != c.size) status = ZOURELAY_E_SIZE_MISMATCH;
  if (status > 0 && sha.hex() != c.sha256) status = ZOURELAY_E_DIGEST_MISMATCH;
  return status;
}

PresentIndex::PresentIndex(const Description &repo) {
  for (const Product &p : repo.products)
    for (const Component &have : p.components) byFile_.emplace(have.file, &have);
}

bool PresentIndex::present(const std::string &packages, const Component &c) const {
  auto range = byFile_.equal_range(c.file);
  for (auto it = range.first; it != range.second; ++it)
    if (sameItem(it->second->item, c.item) && it->second->sha256 == c.sha256)
      return verifyPackage(packages + "/" + c.file, c) > 0;
  return false;
}

bool needsRenewal(const Description &repo) {
  return !repo.hasSerial || !repo.hasExpires || repo.expires < uint64_t(time(nullptr)) + kServedRenewal;
}

namespace {

// Puts r into the product: in place of the record of the same version (whose
// patches it keeps unless it brings its own), or beside the other versions of
// that component, of which keepCount stay besides it. Files of dropped
// records go to dropped.
void place(Product &product, const Recorded &r, uint64_t keepCount,
           const std::function<bool(const Component &)> &mayDrop, std::vector<std::string> &dropped) {
  std::vector<Component> others;
  Component now = r.component;
  size_t at = SIZE_MAX;
  std::vector<Component> rest;
  for (Component &c : product.components) {
    if (!sameIdentity(c.item, now.item)) {
      rest.push_back(std::move(c));
      continue;
    }
    if (at == SIZE_MAX) at = rest.size();
    if (compareVersions(c.item.version, now.item.version) != 0) {
      others.push_back(std::move(c));
      continue;
    }
    // The same version again: its patches stay, and a file it no longer uses goes.
    for (const Patch &p : c.patches) {
      bool mine = false;
      for (const Patch &q : now.patches) mine = mine || compareVersions(q.from, p.from) == 0;
      if (!mine) now.patches.push_back(p);
      else if (std::find_if(now.patches.begin(), now.patches.end(), [&](const Patch &q) {
                 return q.file == p.file;
               }) == now.patches.end())
        dropped.push_back(p.file);
    }
    if (c.file != now.file) dropped.push_back(c.file);
  }
  if (at > rest.size()) at = rest.size();
  std::sort(others.begin(), others.end(), [](const Component &a, const Component &b) {
    return compareVersions(a.item.version, b.item.version) > 0;
  });
  std::vector<Component> group;
  for (size_t i = 0; i < others.size(); ++i) {
    if (i < keepCount || (mayDrop && !mayDrop(others[i]))) {
      group.push_back(std::move(others[i]));
      continue;
    }
    // A version goes with its patches.
    dropped.push_back(others[i].file);
    for (const Patch &p : others[i].patches) dropped.push_back(p.file);
  }
  // Oldest first, so that a reader that takes the last of a kind takes the newest.
  group.push_back(std::move(now));
  std::sort(group.begin(), group.end(), [](const Component &a, const Component &b) {
    return compareVersions(a.item.version, b.item.version) < 0;
  });
  rest.insert(rest.begin() + std::ptrdiff_t(at), std::make_move_iterator(group.begin()),
              std::make_move_iterator(group.end()));
  product.components = std::move(rest);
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
    for (const Recorded &r : done) {
      Product *product = nullptr;
      for (Product &p : repo.products)
        if (sameIdentity(p.item, r.product)) product = &p;
      if (!product) {
        repo.products.push_back(Product{r.product, {}});
        product = &repo.products.back();
      }
      product->item = r.product;
      place(*product, r, keepCount, mayDrop, replaced);
    }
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
  }
  if (written) {
    for (const std::string &file : replaced) {
      bool used = false;
      for (const Product &p : repo.products)
        for (const Component &c : p.components) {
          used = used || c.file == file;
          for (const Patch &q : c.patches) used = used || q.file == file;
        }
      if (!used && std::find(unused.begin(), unused.end(), file) == unused.end()) unused.push_back(file);
    }
  }
  return status;
}

}  // namespace zourelay
