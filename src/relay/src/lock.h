// lock.h: the repository lock. A context holds flock() on the repository's
// lock file ".relay/lock" from creation to destruction, so that processes
// working on one repository take turns; the kernel lets go of it when the
// holder ends, however it ends. Contexts of one process share the hold.
//
// Thread safety: the per-process table of held locks is guarded by one mutex
// inside lock.cpp; the calls may come from any thread.
#pragma once

#include <zourelay/zourelay.h>

#include <string>
#include <sys/types.h>

namespace zourelay {

// The relay's own folder in a repository: the lock, and what it keeps per source.
constexpr const char *kStateFolder = ".relay";

struct RepositoryLock {
  dev_t device = 0;
  ino_t inode = 0;
  bool held = false;
};

// Waits up to 30 s for the lock. A lock file that is not a regular file of
// the caller's own (or in a folder others may write) gives ZOURELAY_E_BUSY at
// once: another user could hold it for ever. A caller who may not write the
// repository gets no lock (lock.held stays false) and needs none.
ZOURELAY_Status acquireLock(const std::string &repository, RepositoryLock &lock);
void releaseLock(RepositoryLock &lock);

}  // namespace zourelay
