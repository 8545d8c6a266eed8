// Process helpers: OpenSSL steps, owner-only permissions, pid files, running
// programs, the clock.
//
// The pid file is its own lock: TakePidFile opens (or creates) the file at
// its path and takes an open-file-description write lock (F_OFD_SETLK) on it,
// so of several starts only one can hold it, and a file nobody holds is stale
// whatever pid it names. The descriptor is kept open: the lock lasts while any
// process sharing that open file description lives, which lets the daemon's
// start-up forks hand it down to the supervisor; a child that must not keep it
// calls ClosePidFile. The file is never replaced by rename, which would let a
// second start lock a new file while the first still holds the old one.
#include "nqa_core/system.h"

#include <fcntl.h>
#include <ftw.h>
#include <poll.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <csignal>
#include <cstring>
#include <string>
#include <vector>

#include <wx/log.h>

#include "nq_sysio.h"

extern char** environ;

namespace NqaCore {

namespace {

std::atomic<bool> g_openSslReady{false};

wxString FromBytes(const std::string& bytes) {
  wxString s = wxString::FromUTF8(bytes.data(), bytes.size());
  if (s.empty() && !bytes.empty()) s = wxString(bytes.data(), wxConvISO8859_1, bytes.size());
  return s;
}

// --- permissions ---

bool SecureOne(const char* path, const struct stat& st) {
  if (S_ISLNK(st.st_mode)) return true;
  if (!S_ISDIR(st.st_mode) && !S_ISREG(st.st_mode)) return true;
  const mode_t wanted = S_ISDIR(st.st_mode) ? 0700 : 0600;
  if ((st.st_mode & 07777) == wanted) return true;
  const nq::UniqueFd fd(open(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd.valid()) return false;
  struct stat now;
  // Change only what was inspected, not something swapped in since.
  return fstat(fd.get(), &now) == 0 && now.st_ino == st.st_ino && now.st_dev == st.st_dev &&
         fchmod(fd.get(), wanted) == 0;
}

thread_local bool t_secureOk;

int SecureVisit(const char* path, const struct stat* st, int type, struct FTW*) {
  if (type == FTW_NS || type == FTW_DNR) {
    t_secureOk = false;
    return 0;
  }
  if (!SecureOne(path, *st)) t_secureOk = false;
  return 0;
}

// --- pid file ---

int g_pidFd = -1;      // the taken pid file, locked; -1 when none
char g_pidPath[4096];  // its path, for the crash handler

bool LockPidFd(int fd) {
  struct flock fl {};
  fl.l_type = F_WRLCK;
  fl.l_whence = SEEK_SET;
  return fcntl(fd, F_OFD_SETLK, &fl) == 0;
}

// True when some open file description holds a write lock on fd's file.
bool IsLocked(int fd) {
  struct flock fl {};
  fl.l_type = F_WRLCK;
  fl.l_whence = SEEK_SET;
  if (fcntl(fd, F_OFD_GETLK, &fl) != 0) {
    fl = {};
    fl.l_type = F_WRLCK;
    fl.l_whence = SEEK_SET;
    if (fcntl(fd, F_GETLK, &fl) != 0) return false;
  }
  return fl.l_type != F_UNLCK;
}

// The pid in a pid file's text, 0 when the text is not exactly one.
pid_t ParsePid(const char* text) {
  char* end = nullptr;
  errno = 0;
  long pid = strtol(text, &end, 10);
  if (errno != 0 || end == text || pid <= 0 || pid > INT_MAX) return 0;
  while (*end == '\n' || *end == ' ' || *end == '\r') ++end;
  return *end == '\0' ? static_cast<pid_t>(pid) : 0;
}

pid_t PidInFile(int fd) {
  char buf[32];
  const ssize_t n = nq::PReadFull(fd, buf, sizeof buf - 1, 0);
  if (n <= 0) return 0;
  buf[n] = '\0';
  return ParsePid(buf);
}

bool SameFile(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

// True when `path` names the file open as fd.
bool Names(int fd, const std::string& path) {
  struct stat held, named;
  return fd >= 0 && fstat(fd, &held) == 0 && lstat(path.c_str(), &named) == 0 && SameFile(held, named);
}

// True when `path` names the file this process holds.
bool HoldsPidFile(const std::string& path) { return Names(g_pidFd, path); }

int g_instanceFd = -1;  // the working folder's lock file, locked; -1 when none

}  // namespace

PidFileTake TakePidFile(const wxString& path, pid_t& pid) {
  pid = 0;
  const std::string p = path.utf8_string();
  if (HoldsPidFile(p)) return PidFileTake::kTaken;
  // A holder may remove the file between our open and our lock; the lock is
  // then on a file no longer at the path, so look again.
  for (int attempt = 0; attempt < 16; ++attempt) {
    nq::UniqueFd fd(open(p.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0644));
    if (!fd.valid()) {
      wxLogSysError("Cannot open the pid file '%s'", path);
      return PidFileTake::kFailed;
    }
    struct stat st, named;
    if (fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != geteuid()) {
      wxLogError("The pid file '%s' is not a regular file of this user", path);
      return PidFileTake::kFailed;
    }
    if (!LockPidFd(fd.get())) {
      const int err = errno;
      if (err == EAGAIN || err == EACCES) {
        pid = PidInFile(fd.get());
        return PidFileTake::kHeld;
      }
      wxLogSysError(err, "Cannot lock the pid file '%s'", path);
      return PidFileTake::kFailed;
    }
    if (lstat(p.c_str(), &named) != 0 || !SameFile(st, named)) continue;
    // Until the new owner writes its pid the file names nobody, so that the
    // stale pid (perhaps reused by now) is never taken for the agent's.
    pid = PidInFile(fd.get());
    if (ftruncate(fd.get(), 0) != 0 || fchmod(fd.get(), 0644) != 0) {
      wxLogSysError("Cannot write the pid file '%s'", path);
      return PidFileTake::kFailed;
    }
    ClosePidFile();
    g_pidFd = fd.release();
    if (p.size() < sizeof g_pidPath) memcpy(g_pidPath, p.c_str(), p.size() + 1);
    return PidFileTake::kTaken;
  }
  wxLogError("The pid file '%s' keeps being replaced", path);
  return PidFileTake::kFailed;
}

void ClosePidFile() {
  if (g_pidFd >= 0) close(g_pidFd);
  g_pidFd = -1;
}

bool HoldsPidFile(const wxString& path) { return HoldsPidFile(path.utf8_string()); }

namespace detail {

// Async-signal-safe (fstat, lstat, unlink): the pid file goes with a
// process that dies holding it, so that it never names a dead process.
__attribute__((visibility("hidden"))) void RemoveHeldPidFileAfterCrash() {
  struct stat held, named;
  if (g_pidFd >= 0 && g_pidPath[0] != '\0' && fstat(g_pidFd, &held) == 0 && lstat(g_pidPath, &named) == 0 &&
      SameFile(held, named))
    unlink(g_pidPath);
}

}  // namespace detail

PidFileTake TakeInstanceLock(const wxString& path) {
  const std::string p = path.utf8_string();
  if (Names(g_instanceFd, p)) return PidFileTake::kTaken;
  // The file may be replaced between our open and our lock; the lock must be
  // on the file that the path names afterwards.
  for (int attempt = 0; attempt < 16; ++attempt) {
    nq::UniqueFd fd(open(p.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600));
    if (!fd.valid()) {
      wxLogSysError("Cannot open the lock file '%s'", path);
      return PidFileTake::kFailed;
    }
    struct stat st;
    if (fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != geteuid()) {
      wxLogError("The lock file '%s' is not a regular file of this user", path);
      return PidFileTake::kFailed;
    }
    if (!LockPidFd(fd.get())) {
      const int err = errno;
      if (err == EAGAIN || err == EACCES) return PidFileTake::kHeld;
      wxLogSysError(err, "Cannot lock the lock file '%s'", path);
      return PidFileTake::kFailed;
    }
    if (!Names(fd.get(), p)) continue;
    if (g_instanceFd >= 0) close(g_instanceFd);
    g_instanceFd = fd.release();
    return PidFileTake::kTaken;
  }
  wxLogError("The lock file '%s' keeps being replaced", path);
  return PidFileTake::kFailed;
}

void OpenSSLThreadSetup() { g_openSslReady.store(true); }

void OpenSSLThreadShutdown() { g_openSslReady.store(false); }

bool SecureFileOrDirectory(const wxString& path, bool recursive) {
  const std::string p = path.utf8_string();
  struct stat st;
  if (lstat(p.c_str(), &st) != 0) return false;
  if (!recursive || !S_ISDIR(st.st_mode)) return SecureOne(p.c_str(), st);
  t_secureOk = true;
  if (nftw(p.c_str(), SecureVisit, 16, FTW_PHYS) != 0) return false;
  return t_secureOk;
}

pid_t ReadPidFile(const wxString& path) {
  const std::string p = path.utf8_string();
  const nq::UniqueFd fd(open(p.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd.valid()) return 0;
  struct stat st;
  pid_t pid = 0;
  if (fstat(fd.get(), &st) == 0 && S_ISREG(st.st_mode)) pid = PidInFile(fd.get());
  return pid != 0 && IsLocked(fd.get()) ? pid : 0;
}

bool WritePidFile(const wxString& path) {
  const std::string p = path.utf8_string();
  if (!HoldsPidFile(p)) {
    pid_t owner = 0;
    const PidFileTake taken = TakePidFile(path, owner);
    if (taken == PidFileTake::kHeld)
      wxLogError("Pid file '%s' is held by the running process %d", path, static_cast<int>(owner));
    if (taken != PidFileTake::kTaken) return false;
  }
  const std::string text = std::to_string(getpid()) + "\n";
  if (ftruncate(g_pidFd, 0) != 0 || !nq::PWriteAll(g_pidFd, text.data(), text.size(), 0) || fsync(g_pidFd) != 0) {
    wxLogSysError("Cannot write the pid file '%s'", path);
    return false;
  }
  // The file may be new: its name is durable once its folder is.
  const size_t slash = p.rfind('/');
  const std::string folder = slash == std::string::npos ? "." : slash == 0 ? "/" : p.substr(0, slash);
  const nq::UniqueFd dirFd(open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dirFd.valid()) fsync(dirFd.get());
  return true;
}

bool RemovePidFile(const wxString& path) {
  const std::string p = path.utf8_string();
  // While the lock is ours nobody else can take this file, so the path still
  // names it when it is unlinked.
  if (!HoldsPidFile(p)) return false;
  const bool removed = unlink(p.c_str()) == 0;
  ClosePidFile();
  return removed;
}

bool Execute(const wxString& program, const wxArrayString& arguments, wxString& output, int& exitStatus,
             wxString& errorText) {
  output.clear();
  errorText.clear();
  exitStatus = -1;
  const std::string prog = program.utf8_string();
  std::vector<std::string> args{prog};
  for (const wxString& a : arguments) args.push_back(a.utf8_string());
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  int pipefd[2];
  if (pipe2(pipefd, O_CLOEXEC) != 0) {
    errorText = wxString::Format("cannot run %s: %s", program, strerror(errno));
    return false;
  }
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  posix_spawn_file_actions_init(&actions);
  posix_spawnattr_init(&attr);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, pipefd[1], 1);
  posix_spawn_file_actions_adddup2(&actions, pipefd[1], 2);
  // The caller's threads may block or catch signals; the program starts clean.
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  pid_t pid = 0;
  int rc = posix_spawn(&pid, prog.c_str(), &actions, &attr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  close(pipefd[1]);
  if (rc != 0) {
    close(pipefd[0]);
    errorText = wxString::Format("cannot run %s: %s", program, strerror(rc));
    return false;
  }
  std::string captured;
  char buf[4096];
  ssize_t n;
  while ((n = nq::ReadSome(pipefd[0], buf, sizeof buf)) > 0) captured.append(buf, static_cast<size_t>(n));
  close(pipefd[0]);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) {
      errorText = wxString::Format("cannot wait for %s: %s", program, strerror(errno));
      output = FromBytes(captured);
      return false;
    }
  }
  output = FromBytes(captured);
  if (WIFEXITED(status)) {
    exitStatus = WEXITSTATUS(status);
    if (exitStatus == 0) return true;
    errorText = wxString::Format("%s exited with status %d", program, exitStatus);
  } else {
    const int sig = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
    exitStatus = 128 + sig;
    errorText = wxString::Format("%s killed by signal %d", program, sig);
  }
  return false;
}

int64_t TimeNowMillis() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

}  // namespace NqaCore
