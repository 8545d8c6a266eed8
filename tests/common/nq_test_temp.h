// nq_test_temp.h: temporary folders for the tests, made with mkdtemp and
// removed with std::filesystem, never through a shell.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <string>
#include <system_error>

namespace nq_test {

// Removes path and everything below it without following symlinks; a
// missing path is no error. True when nothing is left.
inline bool RemoveTree(const std::string& path) {
  if (path.empty()) return true;
  std::error_code ec;
  std::filesystem::remove_all(path, ec);
  return !ec;
}

// The folder scratch space goes below: $TMPDIR, else /tmp.
inline std::string TempBase() {
  const char* base = getenv("TMPDIR");
  return base != nullptr && *base != '\0' ? base : "/tmp";
}

// A new private folder below TempBase() named prefix.XXXXXX; empty when it
// cannot be made.
inline std::string MakeTempDir(const std::string& prefix) {
  std::string path = TempBase() + "/" + prefix + ".XXXXXX";
  return mkdtemp(path.data()) != nullptr ? path : std::string();
}

// A new empty file below TempBase() named prefix.XXXXXX, open for reading
// and writing; *path is set to its name. -1 when it cannot be made.
inline int MakeTempFile(const std::string& prefix, std::string* path) {
  std::string name = TempBase() + "/" + prefix + ".XXXXXX";
  const int fd = mkstemp(name.data());
  if (fd >= 0) *path = name;
  return fd;
}

// A temporary folder that lives as long as the object.
class TempDir {
 public:
  explicit TempDir(const std::string& prefix = "nq_test") : path_(MakeTempDir(prefix)) {}
  ~TempDir() { RemoveTree(path_); }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

}  // namespace nq_test
