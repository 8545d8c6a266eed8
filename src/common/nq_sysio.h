// nq_sysio.h: the system calls every deliverable makes on files, in one
// place: the owner of a file descriptor, reads and writes that retry on EINTR
// and short transfers, and folder walks below a descriptor that never follow
// a symbolic link.
//
// Internal to the project: the sources are compiled into each deliverable
// that uses them (CMake target nq_sysio), so no library of ours is shared
// between them and nothing here is exported.
#pragma once

#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <string>
#include <utility>
#include <vector>

namespace nq {

// Owns one file descriptor (or none, -1) and closes it when it goes or takes
// another; moved, never copied. Closing on the way out keeps errno, so a
// function that fails after opening still answers with the reason of the
// failure, not that of the close. Not thread-safe: one owner at a time.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : m_fd(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : m_fd(other.release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    reset(other.release());
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { reset(); }

  int get() const { return m_fd; }
  bool valid() const { return m_fd >= 0; }
  // Gives the descriptor up without closing it.
  int release() {
    const int fd = m_fd;
    m_fd = -1;
    return fd;
  }
  // Closes the one held, keeping errno, and holds fd in its place.
  void reset(int fd = -1) {
    if (m_fd >= 0) {
      const int saved = errno;
      ::close(m_fd);
      errno = saved;
    }
    m_fd = fd;
  }
  // Closes now, for a caller that must know: false, with errno set, when
  // close(2) reports an error (a write the kernel had delayed failed). True
  // when nothing was held.
  bool close() {
    const int fd = release();
    return fd < 0 || ::close(fd) == 0;
  }

 private:
  int m_fd = -1;
};

// open(2), retried while a signal interrupts it.
int OpenRetry(const char* path, int flags, mode_t mode = 0);

// One read(2) of at most len bytes, retried while a signal interrupts it:
// the byte count (0 at the end of the file) or -1 with errno set.
ssize_t ReadSome(int fd, void* buf, size_t len);

// Reads until len bytes are in or the file ends: the byte count, fewer than
// len only at the end of the file, or -1 with errno set on an error.
ssize_t ReadFull(int fd, void* buf, size_t len);
// The same at a file offset, leaving the descriptor's own offset alone.
ssize_t PReadFull(int fd, void* buf, size_t len, off_t offset);

// Writes all len bytes, through short writes and interruptions; false with
// errno set on an error (a write of no bytes counts as one, errno EIO).
bool WriteAll(int fd, const void* buf, size_t len);
// The same at a file offset.
bool PWriteAll(int fd, const void* buf, size_t len, off_t offset);

// One component of a relative path below a folder: not empty, not "." or
// "..", no slash and no NUL byte.
inline bool IsPlainName(const std::string& part) {
  return !part.empty() && part != "." && part != ".." &&
         part.find_first_of(std::string("/\0", 2)) == std::string::npos;
}

// The rule for a relative path below a folder: components separated by
// single slashes, each a plain name. An empty path, a leading slash, an empty
// component (from "//" or a trailing slash) and a "." or ".." component are
// refused (false, errno EINVAL), so that a path names exactly one place and
// cannot leave the folder. Inline, so that a library which never splits a
// path does not emit (and export) the vector's out-of-line growth code.
inline bool SplitRelativePath(const std::string& path, std::vector<std::string>& parts) {
  parts.clear();
  size_t start = 0;
  for (;;) {
    const size_t slash = path.find('/', start);
    std::string part = path.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
    if (!IsPlainName(part)) {
      parts.clear();
      errno = EINVAL;
      return false;
    }
    parts.push_back(std::move(part));
    if (slash == std::string::npos) return true;
    start = slash + 1;
  }
}

// Opens folder parts[0..count) below dirFd, one component at a time, never
// following a symbolic link; count 0 answers a duplicate of dirFd. With
// create, each missing folder is made first, mode 0755 except the last,
// which gets lastMode. Answers a new close-on-exec descriptor, or -1 with
// errno: EINVAL for a component that breaks the rule above, ELOOP when a
// component is a symbolic link (to anything), ENOTDIR when it is another
// kind of file, else the system's reason.
int OpenFolderBelow(int dirFd, const std::vector<std::string>& parts, size_t count, bool create = false,
                    mode_t lastMode = 0755);

}  // namespace nq
