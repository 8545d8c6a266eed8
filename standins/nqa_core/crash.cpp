// The crash handler runs in a broken process: it uses only async-signal-safe
// calls (open, fstat, write, close, raise, sigaction) on buffers prepared at
// installation, and none that can wait. backtrace() is called once at
// installation so that its library is already loaded when the handler needs it.
#include <execinfo.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>

#include "dom_internal.h"
#include "nqa_core/system.h"
#include "nq_sysio.h"

namespace NqaCore {

namespace detail {
__attribute__((visibility("hidden"))) void RemoveHeldPidFileAfterCrash();  // system.cpp
}  // namespace detail

namespace {

constexpr int kSignals[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT};
char g_dumpPath[4096];
char g_appName[256];
char g_logPath[4096];  // the log file, for a word when no dump can be written
bool g_fullDump = false;
char g_altStack[64 * 1024];

// Only async-signal-safe calls from here on: nq::WriteAll is write(2) alone.
void Put(int fd, const char* s) { nq::WriteAll(fd, s, strlen(s)); }

void PutNumber(int fd, unsigned long long v, unsigned base) {
  char buf[32];
  char* p = buf + sizeof buf;
  *--p = '\0';
  do {
    *--p = "0123456789abcdef"[v % base];
    v /= base;
  } while (v != 0);
  if (base == 16) {
    *--p = 'x';
    *--p = '0';
  }
  Put(fd, p);
}

const char* SignalName(int sig) {
  switch (sig) {
    case SIGSEGV: return "SIGSEGV";
    case SIGBUS: return "SIGBUS";
    case SIGILL: return "SIGILL";
    case SIGFPE: return "SIGFPE";
    case SIGABRT: return "SIGABRT";
    default: return "signal";
  }
}

void CopyFile(int out, const char* path) {
  int in = open(path, O_RDONLY | O_CLOEXEC);
  if (in < 0) return;
  char buf[4096];
  ssize_t n;
  while ((n = nq::ReadSome(in, buf, sizeof buf)) > 0)
    if (!nq::WriteAll(out, buf, static_cast<size_t>(n))) break;
  close(in);
}

// The dump goes only into a new file of its own (O_EXCL): never through a
// symlink, never into a FIFO (which would keep the broken process waiting),
// never into another name of some other file (a hard link). An earlier dump,
// a plain file with no other name, is replaced.
int OpenDump() {
  constexpr int kFlags = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;
  int fd = open(g_dumpPath, kFlags, 0600);
  struct stat st;
  if (fd < 0 && errno == EEXIST && lstat(g_dumpPath, &st) == 0 && S_ISREG(st.st_mode) && st.st_nlink == 1 &&
      unlink(g_dumpPath) == 0)
    fd = open(g_dumpPath, kFlags, 0600);
  return fd;
}

// Says where the dump could not go, on standard error and in the log file
// (opened as the log target opens it: appending, never through a symlink,
// never waiting, a regular file only).
void ReportNoDump(int sig) {
  int log = g_logPath[0] != '\0' ? open(g_logPath, O_WRONLY | O_APPEND | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC) : -1;
  struct stat st;
  if (log >= 0 && (fstat(log, &st) != 0 || !S_ISREG(st.st_mode))) {
    close(log);
    log = -1;
  }
  for (int fd : {2, log}) {
    if (fd < 0) continue;
    Put(fd, g_appName);
    Put(fd, " crashed (signal ");
    PutNumber(fd, static_cast<unsigned>(sig), 10);
    Put(fd, "); no crash dump: '");
    Put(fd, g_dumpPath);
    Put(fd, "' cannot be created as a new file\n");
  }
  if (log >= 0) close(log);
}

void OnCrash(int sig, siginfo_t* info, void*) {
  const int saved = errno;
  const int fd = OpenDump();
  if (fd < 0) ReportNoDump(sig);
  if (fd >= 0) {
    Put(fd, g_appName);
    Put(fd, " crashed\nsignal: ");
    PutNumber(fd, static_cast<unsigned>(sig), 10);
    Put(fd, " (");
    Put(fd, SignalName(sig));
    Put(fd, ")\ncode: ");
    PutNumber(fd, static_cast<unsigned>(info != nullptr ? info->si_code : 0), 10);
    Put(fd, "\naddress: ");
    PutNumber(fd, reinterpret_cast<uintptr_t>(info != nullptr ? info->si_addr : nullptr), 16);
    Put(fd, "\npid: ");
    PutNumber(fd, static_cast<unsigned>(getpid()), 10);
    Put(fd, "\nbacktrace:\n");
    void* frames[64];
    const int n = backtrace(frames, 64);
    backtrace_symbols_fd(frames, n, fd);
    if (g_fullDump) {
      Put(fd, "memory map:\n");
      CopyFile(fd, "/proc/self/maps");
    }
    close(fd);
  }
  detail::RemoveHeldPidFileAfterCrash();
  errno = saved;
  // The handler was reset to the default on entry (SA_RESETHAND): raising
  // again ends the process with the signal's own action (and core dump).
  raise(sig);
}

}  // namespace

bool InitCrashHandler(const wxString& dumpPath, const wxString& appName, bool fullDump) {
  const wxScopedCharBuffer path = dumpPath.utf8_str();
  const wxScopedCharBuffer name = appName.utf8_str();
  if (path.length() == 0 || path.length() >= sizeof g_dumpPath) return false;
  memcpy(g_dumpPath, path.data(), path.length() + 1);
  const size_t nameLen = std::min(name.length(), sizeof g_appName - 1);
  memcpy(g_appName, name.data(), nameLen);
  g_appName[nameLen] = '\0';
  g_fullDump = fullDump;
  // The log target's file: <app.path.work>/<app.name>.log.
  g_logPath[0] = '\0';
  if (auto tree = dom_detail::ProcessTree()) {
    const std::string work = dom_detail::LookupString(*tree, "app.path.work").value_or(std::string());
    std::string logName = dom_detail::LookupString(*tree, "app.name").value_or(std::string());
    if (logName.empty() || logName.find('/') != std::string::npos) logName = "nq_agent";
    const std::string log = work + "/" + logName + ".log";
    if (!work.empty() && log.size() < sizeof g_logPath) memcpy(g_logPath, log.c_str(), log.size() + 1);
  }

  void* warm[1];
  backtrace(warm, 1);

  stack_t ss{};
  ss.ss_sp = g_altStack;
  ss.ss_size = sizeof g_altStack;
  // A stack overflow on this thread can still be reported; every CRunnable
  // thread sets up its own.
  sigaltstack(&ss, nullptr);

  struct sigaction sa {};
  sa.sa_sigaction = OnCrash;
  sa.sa_flags = SA_SIGINFO | SA_RESETHAND | SA_NODEFER | SA_ONSTACK;
  sigemptyset(&sa.sa_mask);
  bool ok = true;
  for (int sig : kSignals) ok &= sigaction(sig, &sa, nullptr) == 0;
  return ok;
}

}  // namespace NqaCore
