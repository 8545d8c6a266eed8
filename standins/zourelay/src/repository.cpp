/*
 * Keeps a repository folder: reads and rewrites its server.ini, gives new package files their
 * names, and checks files on disk against the size and SHA-256 in their description. A new file
 * passes from openUnnamed to publish, which share the string temp: empty means the file has no
 * name yet, otherwise it holds the path to rename, or to unlink after a failure. recordPackages
 * merges finished packages into server.ini while it holds a lock on the folder. Success is a
 * status above zero.
 */
#include "repository.h"

#include "files.h"
#include "sha256.h"
#include "source.h"

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace zourelay {

ZOURELAY_Status loadRepositoryDescription(const std::string &repository, Description &out) {
  std::string text, error;
  out.products.clear();
  // No server.ini means an empty repository, so the first recordPackages can create one. The other
  // failures are errors, because treating them as empty would let a later rewrite drop the
  // products already listed.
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

int openUnnamed(int folderFd, const std::string &folder, const std::string &name, std::string &temp) {
  // An unnamed file can always be named through /proc; without it, only
  // with a capability, so then the temporary name is used.
  static const bool canName = access("/proc/self/fd", X_OK) == 0;
  temp.clear();
  // O_TMPFILE creates a file without a name in the folder, which vanishes on close if it was not
  // linked. Where it can't be opened, the named file below takes over.
  int fd = canName ? openat(folderFd, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, 0644) : -1;
  if (fd >= 0) return fd;
  temp = tempName(folder, name);
  return open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
}

// linkat doesn't replace an existing name, but rename does, in one step. So when the name is
// taken, the file is first linked under a temporary name and then renamed over the old one.
bool publish(int fd, int folderFd, const std::string &folder, const std::string &name, std::string &temp) {
  std::string to = folder + "/" + name;
  if (temp.empty()) {
    // Linking the descriptor itself needs CAP_DAC_READ_SEARCH; /proc does not.
    if (linkat(fd, "", folderFd, name.c_str(), AT_EMPTY_PATH) == 0) return true;
    char proc[64];
    snprintf(proc, sizeof proc, "/proc/self/fd/%d", fd);
    if (errno != EEXIST && linkat(AT_FDCWD, proc, folderFd, name.c_str(), AT_SYMLINK_FOLLOW) == 0) return true;
    if (errno != EEXIST) return false;
    temp = tempName(folder, name);
    if (linkat(AT_FDCWD, proc, AT_FDCWD, temp.c_str(), AT_SYMLINK_FOLLOW) != 0) {
      // The link was not made, so the caller must not find a path here to unlink.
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
    // A read error counts as a missing package. The checks after the loop need a positive status,
    // so the first failure is the one returned.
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

// The index holds pointers into repo, so repo must outlive it and its component lists must not
// change meanwhile.
PresentIndex::PresentIndex(const Description &repo) {
  for (const Product &p : repo.products)
    for (const Component &have : p.components) byFile_.emplace(have.file, &have);
}

bool PresentIndex::present(const std::string &packages, const Component &c) const {
  // Several components may name the same file. Item and digest are compared before the file is
  // read, so it is hashed once at most.
  auto range = byFile_.equal_range(c.file);
  for (auto it = range.first; it != range.second; ++it)
    if (sameItem(it->second->item, c.item) && it->second->sha256 == c.sha256)
      return verifyPackage(packages + "/" + c.file, c) > 0;
  return false;
}

ZOURELAY_Status recordPackages(const std::string &repository, const std::vector<Recorded> &done,
                               std::vector<std::string> &unused) {
  int dirFd = open(repository.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dirFd < 0) return ZOURELAY_E_NO_REPOSITORY;
  while (flock(dirFd, LOCK_EX) != 0 && errno == EINTR) {
  }
  Description repo;
  // Read after the lock is taken, so that changes written by another holder of the lock are merged
  // and not lost.
  ZOURELAY_Status status = loadRepositoryDescription(repository, repo);
  std::vector<std::string> replaced;
  if (status > 0) {
    for (const Recorded &r : done) {
      Product *product = nullptr;
      for (Product &p : repo.products)
        if (sameIdentity(p.item, r.product)) product = &p;
      if (!product) {
        repo.products.push_back(Product{r.product, {}});
        // Taken after push_back, which may move the products; each record searches anew for the
        // same reason.
        product = &repo.products.back();
      }
      product->item = r.product;
      bool placed = false;
      for (Component &c : product->components) {
        if (!sameIdentity(c.item, r.component.item)) continue;
        // If a.zip gives way to b.zip, a.zip becomes a candidate for unused; the same file name
        // means nothing is left over.
        if (c.file != r.component.file) replaced.push_back(c.file);
        c = r.component;
        placed = true;
      }
      if (!placed) product->components.push_back(r.component);
    }
    std::string text = formatDescription(repo);
    std::string temp = tempName(repository, "server.ini");
    int fd = open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    // The data must reach the disk before the rename, or a crash could leave server.ini
    // incomplete.
    bool ok = fd >= 0 && nq::WriteAll(fd, text.data(), text.size()) &&
              fsync(fd) == 0;
    if (fd >= 0 && close(fd) != 0) ok = false;
    if (ok) ok = rename(temp.c_str(), (repository + "/server.ini").c_str()) == 0;
    if (!ok) {
      unlink(temp.c_str());
      status = ZOURELAY_E_WRITE;
    }
  }
  // On failure unused stays as it was, since the server.ini on disk may still list those files. On
  // success a replaced file is reported if no component in the merged description names it.
  if (status > 0) {
    for (const std::string &file : replaced) {
      bool used = false;
      for (const Product &p : repo.products)
        for (const Component &c : p.components) used = used || c.file == file;
      if (!used) unused.push_back(file);
    }
  }
  flock(dirFd, LOCK_UN);
  close(dirFd);
  return status;
}

}  // namespace zourelay
