// relay_test_support.h: what the relay's tests share: small file and text
// helpers, products to ask for, duplicating from sources, and the fixture of
// a repository with a context on it in a temporary folder.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>

#include <zourelay/zourelay.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "description.h"
#include "nq_test_files.h"
#include "nq_test_process.h"
#include "nq_test_temp.h"

namespace testing_support {

inline std::string readText(const std::string &path) { return nq_test::Slurp(path); }

inline void writeText(const std::string &path, const std::string &text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

// The names in a folder, without "." and ".."; none when it cannot be read.
inline std::vector<std::string> listFolder(const std::string &path) { return nq_test::ListFolder(path); }

inline std::vector<std::string> lines(const std::string &text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

inline std::set<std::string> folderNames(const std::string &path) {
  const std::vector<std::string> names = listFolder(path);
  return std::set<std::string>(names.begin(), names.end());
}

// The relay's interface takes wide texts; the tests' paths are ASCII.
inline std::wstring wide(const std::string &s) { return std::wstring(s.begin(), s.end()); }

// Runs argv[0] (a path) with the rest of argv; its exit status (see
// nq_test::RunProgram). What it writes to standard error is passed on.
inline int runProgram(std::vector<std::string> argv) {
  const std::string program = argv.front();
  argv.erase(argv.begin());
  const nq_test::ProgramResult r = nq_test::RunProgram(program, argv);
  fputs(r.err.c_str(), stderr);
  return r.status;
}

// Debian's signify with the arguments; its exit status.
inline int runSignify(std::vector<std::string> args) {
  args.insert(args.begin(), NQ_SIGNIFY);
  return runProgram(std::move(args));
}

// Every edition, platform, region and OEM of one class and type.
inline ZOURELAY_Product product(int32_t klass, int32_t type) {
  ZOURELAY_Product p;
  memset(&p, 0, sizeof p);
  p.item = zourelay::blankItem();
  p.item.klass = klass;
  p.item.type = type;
  return p;
}

// Duplicates p into ctx's repository from the sources; the status.
// *informed, when given, tells whether information came back.
inline ZOURELAY_Status duplicateWith(ZOURELAY_Context *ctx, ZOURELAY_Product p, ZOURELAY_Source *sources,
                                     size_t count, bool *informed = nullptr) {
  ZOURELAY_Information *info = nullptr;
  ZOURELAY_Status status = ZOURELAY_Duplicate(ctx, &p, 1, sources, count, &info);
  if (informed != nullptr) *informed = info != nullptr;
  ZOURELAY_DestroyData(info);
  return status;
}

// The same from folders or URLs, each through proxy when one is given.
inline ZOURELAY_Status duplicateFrom(ZOURELAY_Context *ctx, ZOURELAY_Product p,
                                     const std::vector<std::string> &from, ZOURELAY_Proxy *proxy = nullptr,
                                     bool *informed = nullptr) {
  std::vector<std::wstring> urls;
  for (const std::string &f : from) urls.push_back(wide(f));
  std::vector<ZOURELAY_Source> sources;
  for (std::wstring &u : urls) sources.push_back(ZOURELAY_Source{&u[0], 0, 0, proxy});
  return duplicateWith(ctx, p, sources.data(), sources.size(), informed);
}

// A fresh temporary folder root_ (named after prefix) holding the empty
// repository repo_ = root_/repo, with the context ctx_ on it; the folder
// goes with the test.
class RepositoryTest : public ::testing::Test {
 protected:
  explicit RepositoryTest(std::string prefix) : prefix_(std::move(prefix)) {}

  void SetUp() override {
    ASSERT_GT(ZOURELAY_Startup(0), 0);
    root_ = nq_test::MakeTempDir(prefix_);
    ASSERT_FALSE(root_.empty());
    repo_ = root_ + "/repo";
    ASSERT_EQ(mkdir(repo_.c_str(), 0755), 0);
    ASSERT_GT(ZOURELAY_CreateContext(&ctx_, wide(repo_).c_str()), 0);
  }
  void TearDown() override {
    ZOURELAY_DestroyContext(ctx_);
    EXPECT_TRUE(nq_test::RemoveTree(root_));
  }

  // Checks that information comes back exactly when the status is a success.
  ZOURELAY_Status duplicate(const std::vector<std::string> &from, ZOURELAY_Product p = product(1, 2),
                            ZOURELAY_Proxy *proxy = nullptr) {
    bool informed = false;
    const ZOURELAY_Status status = duplicateFrom(ctx_, p, from, proxy, &informed);
    EXPECT_EQ(status > 0, informed);
    return status;
  }

  std::string root_, repo_;
  ZOURELAY_Context *ctx_ = nullptr;

 private:
  std::string prefix_;
};

// Bytes this process has read so far through read(2) and its kin.
inline unsigned long long bytesRead() {
  for (const std::string &line : lines(readText("/proc/self/io")))
    if (line.rfind("rchar: ", 0) == 0) return strtoull(line.c_str() + 7, nullptr, 10);
  return 0;
}

// Flips one byte in the middle of a file and puts its access and modification
// times back: the same size and mtime, other bytes (ctime still moves).
inline bool changeInPlaceKeepingTimes(const std::string &path) {
  struct stat st;
  if (stat(path.c_str(), &st) != 0) return false;
  std::string bytes = readText(path);
  if (bytes.empty()) return false;
  bytes[bytes.size() / 2] ^= 1;
  writeText(path, bytes);
  struct timespec times[2] = {st.st_atim, st.st_mtim};
  return utimensat(AT_FDCWD, path.c_str(), times, 0) == 0;
}

// Counts into *count the downloads that ctx starts from now on.
inline void countDownloads(ZOURELAY_Context *ctx, int *count) {
  ZOURELAY_SubscribeEvent(
      ctx, ZOURELAY_EVENT_DOWNLOAD,
      [](ZOURELAY_EventType, const ZOURELAY_EventMessage *, void *user) {
        ++*static_cast<int *>(user);
        return 1;
      },
      count);
}

}  // namespace testing_support
