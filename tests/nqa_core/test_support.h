// Shared test helpers: a temporary folder removed at the end of a test.
#pragma once

#include <ftw.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>

#include "nq_test_temp.h"

namespace testsupport {

class TempDir : public nq_test::TempDir {
 public:
  TempDir() : nq_test::TempDir("nqa_core_test") {}
  std::string operator/(const std::string& name) const { return path() + "/" + name; }
};

inline bool Exists(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0;
}

inline std::string ReadFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::ostringstream s;
  s << f.rdbuf();
  return s.str();
}

inline void WriteText(const std::string& path, const std::string& text) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f << text;
}

// Number of entries below a folder (recursively), the folder itself excluded.
inline int CountEntries(const std::string& dir) {
  static thread_local int count;
  count = 0;
  nftw(
      dir.c_str(),
      [](const char*, const struct stat*, int, struct FTW*) {
        ++count;
        return 0;
      },
      16, FTW_PHYS);
  return count - 1;
}

}  // namespace testsupport
