/*
 * Opens and reads regular files up to a size limit, makes temporary names, syncs folders and
 * converts strings. The naming functions share one counter and create no file; opening the name is
 * left to the caller.
 */
#include "files.h"

#include <atomic>
#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace zourelay {

Opened openRegular(int dirFd, const std::string &name, int &fd) {
  fd = -1;
  // O_NONBLOCK keeps a FIFO without a writer from blocking the open. The type is then checked on
  // the descriptor, so the file judged is the one that gets read.
  nq::UniqueFd opened(openat(dirFd, name.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!opened.valid()) return errno == ENOENT ? Opened::kMissing : Opened::kUnreadable;
  struct stat st;
  if (fstat(opened.get(), &st) != 0 || !S_ISREG(st.st_mode)) return Opened::kNotRegular;
  fd = opened.release();
  return Opened::kOk;
}

// Only kOk promises the whole file in out; a later failure may leave part of it there.
ReadResult readFile(int dirFd, const std::string &name, size_t limit, std::string &out) {
  out.clear();
  int fd = -1;
  switch (openRegular(dirFd, name, fd)) {
    case Opened::kOk: break;
    case Opened::kMissing: return ReadResult::kMissing;
    case Opened::kUnreadable: return ReadResult::kUnreadable;
    case Opened::kNotRegular: return ReadResult::kNotRegular;
  }
  nq::UniqueFd guard(fd);
  struct stat st;
  if (fstat(fd, &st) != 0) return ReadResult::kError;
  if (uint64_t(st.st_size) > limit) return ReadResult::kTooBig;
  char buffer[65536];
  for (;;) {
    ssize_t n = nq::ReadSome(fd, buffer, sizeof buffer);
    if (n < 0) return ReadResult::kError;
    if (n == 0) return ReadResult::kOk;
    out.append(buffer, size_t(n));
    // Checked again because the file can grow after fstat. A file of exactly limit bytes passes.
    if (out.size() > limit) return ReadResult::kTooBig;
  }
}

namespace {
std::atomic<unsigned> g_tempCounter{0};
}

// The process id separates processes and the atomic counter separates calls within one: "a" in
// process 812 first gives ".a.812.0.part".
std::string tempLeaf(const std::string &name) {
  return "." + name + "." + std::to_string(getpid()) + "." + std::to_string(g_tempCounter++) + ".part";
}

std::string tempName(const std::string &folder, const std::string &name) { return folder + "/" + tempLeaf(name); }

// Creates both folders when missing, the outer one first. An empty result means failure and must
// be tested before use.
std::string stagingName(const std::string &repository, const std::string &name) {
  std::string relay = repository + "/.relay", staging = repository + "/" + kStagingFolder;
  if (mkdir(relay.c_str(), 0755) != 0 && errno != EEXIST) return {};
  if (mkdir(staging.c_str(), 0700) != 0 && errno != EEXIST) return {};
  return staging + "/" + tempLeaf(name);
}

bool syncFolder(const std::string &path) {
  const nq::UniqueFd fd(open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  return fd.valid() && fsync(fd.get()) == 0;
}

bool isDirectory(const std::string &path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Keeps the low 8 bits of each character; null gives an empty string.
std::string narrow(const wchar_t *w) {
  std::string s;
  if (w)
    for (; *w; ++w) s.push_back(char(uint32_t(*w) & 0xFF));
  return s;
}

// Bytes are sign-extended: 0xE9 becomes -23, and narrow() masks it back to 0xE9, so a round trip
// keeps every byte.
std::wstring widen(const std::string &s) {
  std::wstring w;
  w.reserve(s.size());
  for (char c : s) w.push_back(wchar_t(int32_t(int8_t(c))));
  return w;
}

}  // namespace zourelay
