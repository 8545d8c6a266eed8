/*
 * Keeps the SHA-256 of files in a text file together with their stat data, so that a digest can be
 * recognised as long as that data is unchanged. load fills the map and notes when the cache file
 * was written; knows compares against both, remember and forget alter the map, and save writes it
 * back if something changed. Entries are trusted only when their file's times lie before that
 * write time.
 */
#include "digest_cache.h"

#include "files.h"
#include "lock.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

namespace zourelay {
namespace {

// A line per file: digest, device, inode, size, mtime and ctime in
// nanoseconds, then the name (a plain name: no newline in it).
constexpr const char *kHeader = "; zourelay digests 1\n";
constexpr size_t kMaxCacheBytes = 256u << 20;

int64_t nanoseconds(const struct timespec &t) { return int64_t(t.tv_sec) * 1000000000 + t.tv_nsec; }

bool number(const char *&p, const char *end, uint64_t &out) {
  char *stop = nullptr;
  // strtoull would accept leading white space and a sign, so the first character must be a digit.
  if (p >= end || *p < '0' || *p > '9') return false;
  errno = 0;
  out = strtoull(p, &stop, 10);
  // The number must end in a space before the end of the line; p then moves past that space to the
  // next field.
  if (errno != 0 || stop >= end || *stop != ' ') return false;
  p = stop + 1;
  return true;
}

}  // namespace

DigestCache::DigestCache(const std::string &repository) : path_(repository + "/" + kStateFolder + "/digests") {}

DigestCache::Entry DigestCache::entryOf(const struct stat &st) {
  Entry e;
  e.device = uint64_t(st.st_dev);
  e.inode = uint64_t(st.st_ino);
  e.size = uint64_t(st.st_size);
  e.mtimeNs = nanoseconds(st.st_mtim);
  e.ctimeNs = nanoseconds(st.st_ctim);
  return e;
}

void DigestCache::load() {
  entries_.clear();
  changed_ = false;
  // With this value knows answers false for everything, which is the state after an absent,
  // oversized or foreign cache file.
  writtenNs_ = INT64_MIN;
  int fd = -1;
  if (openRegular(AT_FDCWD, path_, fd) != Opened::kOk) return;
  nq::UniqueFd guard(fd);
  struct stat st;
  if (fstat(fd, &st) != 0 || uint64_t(st.st_size) > kMaxCacheBytes) return;
  std::string text;
  if (readFile(AT_FDCWD, path_, kMaxCacheBytes, text) != ReadResult::kOk) return;
  if (text.compare(0, strlen(kHeader), kHeader) != 0) return;
  writtenNs_ = nanoseconds(st.st_mtim);
  const char *p = text.data() + strlen(kHeader), *end = text.data() + text.size();
  while (p < end) {
    const char *nl = static_cast<const char *>(memchr(p, '\n', size_t(end - p)));
    // A last line without its newline is taken as cut off and dropped.
    if (!nl) break;
    Entry e;
    uint64_t mtime = 0, ctime = 0;
    // 64 characters of digest, a space and at least one more character.
    bool ok = nl - p > 65 && p[64] == ' ';
    if (ok) {
      e.sha256.assign(p, 64);
      p += 65;
      ok = number(p, nl, e.device) && number(p, nl, e.inode) && number(p, nl, e.size) && number(p, nl, mtime) &&
           number(p, nl, ctime) && p < nl;
    }
    if (ok) {
      e.mtimeNs = int64_t(mtime);
      e.ctimeNs = int64_t(ctime);
      entries_[std::string(p, size_t(nl - p))] = std::move(e);
    }
    // Starts from nl, not p, so a malformed line is skipped wherever its reading stopped.
    p = nl + 1;
  }
}

bool DigestCache::knows(const std::string &file, const struct stat &st, const std::string &sha256) const {
  auto it = entries_.find(file);
  if (it == entries_.end()) return false;
  const Entry &e = it->second, now = entryOf(st);
  // The times must be strictly earlier: a file changed again within the same clock tick as the
  // cache write could show the same stamps. With a write time of 1000, an mtime of 999 counts and
  // 1000 does not.
  return e.sha256 == sha256 && e.device == now.device && e.inode == now.inode && e.size == now.size &&
         e.mtimeNs == now.mtimeNs && e.ctimeNs == now.ctimeNs && e.mtimeNs < writtenNs_ && e.ctimeNs < writtenNs_;
}

void DigestCache::remember(const std::string &file, const struct stat &st, const std::string &sha256) {
  Entry e = entryOf(st);
  e.sha256 = sha256;
  Entry &at = entries_[file];
  if (at.sha256 == e.sha256 && at.device == e.device && at.inode == e.inode && at.size == e.size &&
      at.mtimeNs == e.mtimeNs && at.ctimeNs == e.ctimeNs && e.mtimeNs < writtenNs_ && e.ctimeNs < writtenNs_)
    return;
  // A racily clean entry is written again too, so that the new write time
  // makes it trusted.
  at = std::move(e);
  changed_ = true;
}

// erase stands first so that it runs even when changed_ is already true.
void DigestCache::forget(const std::string &file) { changed_ = entries_.erase(file) > 0 || changed_; }

bool DigestCache::save() {
  if (!changed_) return true;
  std::string text = kHeader;
  text.reserve(entries_.size() * 160);
  char line[160];
  for (const auto &f : entries_) {
    const Entry &e = f.second;
    // Five numbers of at most 20 characters and six spaces make 106, which fits the buffer.
    snprintf(line, sizeof line, " %llu %llu %llu %lld %lld ", (unsigned long long)e.device,
             (unsigned long long)e.inode, (unsigned long long)e.size, (long long)e.mtimeNs, (long long)e.ctimeNs);
    text += e.sha256;
    text += line;
    text += f.first;
    text += '\n';
  }
  std::string folder = path_.substr(0, path_.rfind('/'));
  // The temporary file lies in the same folder, so that rename can replace the old cache in one
  // step.
  std::string temp = tempName(folder, "digests");
  int fd = open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  bool ok = nq::WriteAll(fd, text.data(), text.size());
  if (close(fd) != 0) ok = false;
  if (ok) ok = rename(temp.c_str(), path_.c_str()) == 0;
  if (!ok) unlink(temp.c_str());
  // After a failure changed_ stays true, so a later save tries again.
  if (ok) changed_ = false;
  return ok;
}

}  // namespace zourelay
