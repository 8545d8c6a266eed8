#include "lock.h"

#include <cerrno>
#include <chrono>
#include <fcntl.h>
#include <mutex>
#include <sys/file.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace zourelay {
namespace {

constexpr int kLockWaitSeconds = 30;
constexpr auto kLockPollInterval = std::chrono::milliseconds(50);

struct HeldLock {
  dev_t device;
  ino_t inode;
  int fd;
  int count;  // contexts of this process holding it
};

std::mutex g_lockMutex;
std::vector<HeldLock> g_held;  // guarded by g_lockMutex

// Opens (creating when needed) the repository's lock file.
ZOURELAY_Status openLockFile(const std::string &repository, int &fd) {
  fd = -1;
  std::string state = repository + "/" + kStateFolder;
  if (mkdir(state.c_str(), 0755) != 0 && errno != EEXIST) return ZOURELAY_E_WRITE;
  int stateFd = open(state.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (stateFd < 0) return ZOURELAY_E_WRITE;
  struct stat st;
  bool ours = fstat(stateFd, &st) == 0 && st.st_uid == geteuid() && !(st.st_mode & (S_IWGRP | S_IWOTH));
  if (ours) {
    fd = openat(stateFd, "lock", O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0600);
    ours = fd >= 0 && fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == geteuid();
    // Whoever can open the file can flock it: a lock file left readable by
    // others (an older relay made it 0644) is closed to them.
    if (ours && (st.st_mode & 077)) ours = fchmod(fd, 0600) == 0;
  }
  close(stateFd);
  if (!ours) {
    if (fd >= 0) close(fd);
    fd = -1;
    return ZOURELAY_E_BUSY;
  }
  return ZOURELAY_OK;
}

}  // namespace

ZOURELAY_Status acquireLock(const std::string &repository, RepositoryLock &lock) {
  // A caller who may not write the repository can change nothing in it: it
  // reads without the lock (descriptions and packages are replaced whole, so
  // a reader never sees half of one) and can't hold up the writers.
  if (faccessat(AT_FDCWD, repository.c_str(), W_OK, AT_EACCESS) != 0 && (errno == EACCES || errno == EROFS))
    return ZOURELAY_OK;
  int fd = -1;
  ZOURELAY_Status status = openLockFile(repository, fd);
  if (status <= 0) return status;
  struct stat st;
  if (fstat(fd, &st) != 0) {
    close(fd);
    return ZOURELAY_E_BUSY;
  }
  lock.device = st.st_dev;
  lock.inode = st.st_ino;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(kLockWaitSeconds);
  for (;;) {
    {
      std::lock_guard<std::mutex> guard(g_lockMutex);
      for (HeldLock &h : g_held)
        if (h.device == lock.device && h.inode == lock.inode) {
          ++h.count;
          close(fd);
          lock.held = true;
          return ZOURELAY_OK;
        }
      if (flock(fd, LOCK_EX | LOCK_NB) == 0) {
        g_held.push_back({lock.device, lock.inode, fd, 1});
        lock.held = true;
        return ZOURELAY_OK;
      }
      if (errno != EWOULDBLOCK && errno != EINTR) break;
    }
    if (std::chrono::steady_clock::now() >= deadline) break;
    std::this_thread::sleep_for(kLockPollInterval);
  }
  close(fd);
  return ZOURELAY_E_BUSY;
}

void releaseLock(RepositoryLock &lock) {
  if (!lock.held) return;
  lock.held = false;
  std::lock_guard<std::mutex> guard(g_lockMutex);
  for (size_t i = 0; i < g_held.size(); ++i) {
    HeldLock &h = g_held[i];
    if (h.device != lock.device || h.inode != lock.inode) continue;
    if (--h.count == 0) {
      close(h.fd);
      g_held.erase(g_held.begin() + long(i));
    }
    return;
  }
}

}  // namespace zourelay
