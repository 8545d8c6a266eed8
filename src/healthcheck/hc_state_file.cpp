#include "hc_state_file.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <dirent.h>
#include <string.h>
#include <time.h>

#include <algorithm>

#include "nq_sysio.h"

namespace {

void putBe32(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v >> 24);
  p[1] = static_cast<uint8_t>(v >> 16);
  p[2] = static_cast<uint8_t>(v >> 8);
  p[3] = static_cast<uint8_t>(v);
}

uint32_t getBe32(const uint8_t* p) {
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | uint32_t{p[3]};
}

}  // namespace

void packStateFile(const uint8_t states[2], uint32_t failopenMask, uint8_t out[kStateFileSize]) {
  putBe32(out, 2);
  out[4] = states[0];
  out[5] = states[1];
  putBe32(out + 6, failopenMask);
}

int unpackStateFile(const uint8_t* head, size_t headLen, uint64_t fileSize, uint8_t states[2]) {
  if (headLen > fileSize) headLen = static_cast<size_t>(fileSize);
  if (headLen < 4) return -1;
  uint64_t count = getBe32(head);
  // The counted bytes must all be there, though only two are used; the
  // count is checked against the size, never used to reserve memory.
  if (fileSize - 4 < count) return -1;
  size_t used = static_cast<size_t>(std::min<uint64_t>(count, 2));
  if (headLen < 4 + used) return -1;
  for (size_t i = 0; i < used; ++i) states[i] = head[4 + i];
  return static_cast<int>(used);
}

int readStateFile(uint8_t states[2]) {
  // Non-blocking, so that a FIFO left under the name cannot stall the host.
  const nq::UniqueFd fd(open(kStateFileName, O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  if (!fd.valid()) return kStateFileUnreadable;
  int result = kStateFileUnreadable;
  struct stat st;
  if (fstat(fd.get(), &st) == 0 && S_ISREG(st.st_mode)) {
    uint8_t head[kStateFileHeadSize];
    // A read error leaves nothing to judge: the file counts as unreadable.
    const ssize_t n = nq::ReadFull(fd.get(), head, sizeof head);
    const size_t got = n < 0 ? 0 : static_cast<size_t>(n);
    uint64_t size = static_cast<uint64_t>(st.st_size);
    // A file cut short since fstat ends where reading ended.
    if (got < sizeof head) size = got;
    result = unpackStateFile(head, got, size, states);
  }
  return result;
}

namespace {

// After a rename, the folder's entry is what power loss could lose: the
// folder is synced too. The file is written only when a state changes, so
// the two syncs stay off the path of every check pass. A folder that cannot
// be synced (some file systems refuse it) leaves the record published all
// the same.
void syncCurrentFolder() {
  const nq::UniqueFd fd(open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd.valid()) (void)fsync(fd.get());
}

// The data is synced before the rename that publishes it, so the name never
// points at a record that is not on the disk.
int writeByRename(const uint8_t record[kStateFileSize]) {
  // A name no one else would give a file: the next start removes it when a
  // kill left it behind.
  char tmpName[] = "health_state.tmp-XXXXXX";
  nq::UniqueFd fd(mkostemp(tmpName, O_CLOEXEC));
  if (!fd.valid()) return errno;
  int err = 0;
  if (fchmod(fd.get(), 0644) != 0 || !nq::WriteAll(fd.get(), record, kStateFileSize) || fsync(fd.get()) != 0)
    err = errno;
  if (!fd.close() && err == 0) err = errno;
  if (err == 0 && rename(tmpName, kStateFileName) != 0) err = errno;
  if (err != 0) {
    unlink(tmpName);
    return err;
  }
  syncCurrentFolder();
  return 0;
}

// Never through a symlink, never blocking on something that is not a file.
int writeInPlace(const uint8_t record[kStateFileSize]) {
  nq::UniqueFd fd(open(kStateFileName, O_WRONLY | O_CLOEXEC | O_NOCTTY | O_NOFOLLOW | O_NONBLOCK));
  if (!fd.valid()) return errno;
  int err = 0;
  struct stat st;
  if (fstat(fd.get(), &st) != 0)
    err = errno;
  else if (!S_ISREG(st.st_mode))
    err = EINVAL;
  else if (!nq::WriteAll(fd.get(), record, kStateFileSize) || ftruncate(fd.get(), kStateFileSize) != 0 ||
           fsync(fd.get()) != 0)
    err = errno;
  if (!fd.close() && err == 0) err = errno;
  return err;
}

}  // namespace

int writeStateFile(const uint8_t states[2], uint32_t failopenMask) {
  uint8_t record[kStateFileSize];
  packStateFile(states, failopenMask, record);
  int err = writeByRename(record);
  if (err != 0 && writeInPlace(record) == 0) return 0;
  return err;
}

int removeStaleStateTempFiles() {
  constexpr char kPrefix[] = "health_state.tmp-";
  constexpr size_t kPrefixLen = sizeof kPrefix - 1;
  constexpr time_t kLiveWriteSeconds = 60;
  DIR* dir = opendir(".");
  if (dir == nullptr) return 0;
  const time_t now = time(nullptr);
  int removed = 0;
  while (dirent* entry = readdir(dir)) {
    const char* name = entry->d_name;
    if (strncmp(name, kPrefix, kPrefixLen) != 0 || strlen(name) != kPrefixLen + 6) continue;
    struct stat st;
    if (lstat(name, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != geteuid()) continue;
    if (st.st_mtime > now - kLiveWriteSeconds) continue;
    if (unlink(name) == 0) ++removed;
  }
  closedir(dir);
  return removed;
}
