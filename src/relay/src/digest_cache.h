// digest_cache.h: the SHA-256 of each package file the repository holds,
// remembered with the file's stat data (device, inode, size, and mtime and
// ctime to the nanosecond), so that a poll that finds a file unchanged trusts
// it after one stat instead of reading it whole. Kept in ".relay/digests".
//
// An entry is trusted only while the file's stat data are those recorded
// and the file was last changed before the cache itself was written: a file
// changed within the timestamp granularity of that write could carry the
// same stat data as before with other bytes ("racily clean"), so it is
// hashed again. Anything that changes a file's bytes in place changes its
// ctime, which no one can set back; a full check (verify) hashes everything
// all the same.
//
// One context uses a cache at a time (under the repository lock); it is not
// shared between threads.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <string>
#include <unordered_map>

namespace zourelay {

class DigestCache {
 public:
  explicit DigestCache(const std::string &repository);
  // A missing or damaged cache reads as empty: every file is then hashed.
  void load();
  // The file, with these stat data, is known to have this digest.
  bool knows(const std::string &file, const struct stat &st, const std::string &sha256) const;
  void remember(const std::string &file, const struct stat &st, const std::string &sha256);
  void forget(const std::string &file);
  // Writes the cache when it changed (whole, through a temporary name).
  bool save();

 private:
  struct Entry {
    uint64_t device = 0, inode = 0, size = 0;
    int64_t mtimeNs = 0, ctimeNs = 0;
    std::string sha256;
  };
  static Entry entryOf(const struct stat &st);

  std::string path_;
  std::unordered_map<std::string, Entry> entries_;
  // When the cache was last written (its own mtime); entries changed at or
  // after it are not trusted.
  int64_t writtenNs_ = INT64_MIN;
  bool changed_ = false;
};

}  // namespace zourelay
