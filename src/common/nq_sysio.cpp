/*
 * Wraps the raw open, read and write calls so that callers see either a complete transfer or a
 * failure, not an interruption or a partial count. The looping functions keep their own progress
 * counter and go on from where the last call stopped, while errno carries the reason of a failure
 * out to the caller. The folder walk below moves from descriptor to descriptor, so each step is
 * resolved against a folder already open instead of a path string.
 */
#include "nq_sysio.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace nq {

int OpenRetry(const char* path, int flags, mode_t mode) {
  int fd;
  do {
    fd = ::open(path, flags, mode);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

ssize_t ReadSome(int fd, void* buf, size_t len) {
  ssize_t n;
  do {
    n = ::read(fd, buf, len);
  } while (n < 0 && errno == EINTR);
  return n;
}

ssize_t ReadFull(int fd, void* buf, size_t len) {
  char* p = static_cast<char*>(buf);
  size_t got = 0;
  while (got < len) {
    const ssize_t n = ReadSome(fd, p + got, len - got);
    if (n < 0) return -1;
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  return static_cast<ssize_t>(got);
}

ssize_t PReadFull(int fd, void* buf, size_t len, off_t offset) {
  char* p = static_cast<char*>(buf);
  size_t got = 0;
  while (got < len) {
    // Both the buffer position and the file offset move by `got`: with 100 bytes wanted at offset
    // 40 and 30 received, the next call asks for 70 bytes at 70.
    const ssize_t n = ::pread(fd, p + got, len - got, offset + static_cast<off_t>(got));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return -1;
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  return static_cast<ssize_t>(got);
}

bool WriteAll(int fd, const void* buf, size_t len) {
  const char* p = static_cast<const char*>(buf);
  while (len > 0) {
    const ssize_t n = ::write(fd, p, len);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // A write of 0 bytes sets no errno, so without this the caller would report a stale reason.
      if (n == 0) errno = EIO;
      return false;
    }
    p += n;
    len -= static_cast<size_t>(n);
  }
  return true;
}

bool PWriteAll(int fd, const void* buf, size_t len, off_t offset) {
  const char* p = static_cast<const char*>(buf);
  size_t done = 0;
  while (done < len) {
    const ssize_t n = ::pwrite(fd, p + done, len - done, offset + static_cast<off_t>(done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      if (n == 0) errno = EIO;
      return false;
    }
    done += static_cast<size_t>(n);
  }
  return true;
}

int OpenFolderBelow(int dirFd, const std::vector<std::string>& parts, size_t count, bool create, mode_t lastMode) {
  // All names are checked before the first mkdirat, so a bad component leaves no folders behind.
  for (size_t i = 0; i < count; ++i) {
    if (!IsPlainName(parts[i])) {
      errno = EINVAL;
      return -1;
    }
  }
  // Works on a duplicate because the loop closes each parent in turn, and the caller's dirFd must
  // stay open.
  UniqueFd fd(fcntl(dirFd, F_DUPFD_CLOEXEC, 0));
  for (size_t i = 0; fd.valid() && i < count; ++i) {
    const char* name = parts[i].c_str();
    if (create && mkdirat(fd.get(), name, i + 1 == count ? lastMode : 0755) != 0 && errno != EEXIST) return -1;
    const int next = openat(fd.get(), name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    int err = errno;
    // Linux answers ENOTDIR or ELOOP for a symlink depending on the flags;
    // callers tell a planted symlink from a file in the way by ELOOP alone.
    struct stat st;
    if (next < 0 && fstatat(fd.get(), name, &st, AT_SYMLINK_NOFOLLOW) == 0)
      err = S_ISLNK(st.st_mode) ? ELOOP : S_ISDIR(st.st_mode) ? err : ENOTDIR;
    fd.reset(next);
    // fstatat may have changed errno, so the reason is put back; a failed open leaves fd invalid
    // and ends the loop.
    errno = err;
  }
  return fd.release();
}

}  // namespace nq
