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

// A new private folder below $TMPDIR (else /tmp) named prefix.XXXXXX; empty
// when it cannot be made.
inline std::string MakeTempDir(const std::string& prefix) {
  const char* base = getenv("TMPDIR");
  std::string path = std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/" + prefix + ".XXXXXX";
  return mkdtemp(path.data()) != nullptr ? path : std::string();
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
