// Shared pieces of the health-check tests: a fixture that runs each test in
// a fresh temporary working directory with every log severity on and the
// stand-in host reset, services whose results the test sets, a gate that
// holds check functions or probes until the test opens it, and what a child
// process of a death test needs to report back.
#pragma once

#include <dirent.h>
#include <gtest/gtest.h>
#include <stddef.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <functional>
#include <iterator>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "hc_host.h"
#include "healthcheck/hc_engine.h"
#include "nq_test_temp.h"

namespace hctest {

inline hc_srv_data_t* recordOf(void* arg) {
  return reinterpret_cast<hc_srv_data_t*>(static_cast<char*>(arg) - offsetof(hc_srv_data_t, service));
}

// What the next check of service n reports (n < 64).
struct Wanted {
  bool healthy = true;
  const char* text = nullptr;  // copied into errorString when set
};
inline Wanted wanted[64];

// A check function that reports wanted[service]; it drops a text the
// engine left unreported, as a careful host does.
inline void* reportWanted(void* arg) {
  hc_srv_data_t* record = recordOf(arg);
  const Wanted& w = wanted[record->service % 64];
  record->healthy = w.healthy;
  if (w.text) {
    free(record->errorString);
    record->errorString = strdup(w.text);
  }
  return nullptr;
}

// Holds threads until opened; counts who entered and who left.
class Gate {
 public:
  void open() {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_open = true;
    m_cond.notify_all();
  }
  void close() {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_open = false;
  }
  void pass() {
    std::unique_lock<std::mutex> lock(m_mutex);
    ++m_entered;
    m_cond.notify_all();
    m_cond.wait(lock, [this] { return m_open; });
    ++m_left;
    m_cond.notify_all();
  }
  // Waits until `n` threads have entered (false after 10 s).
  bool waitEntered(int n) {
    std::unique_lock<std::mutex> lock(m_mutex);
    return m_cond.wait_for(lock, std::chrono::seconds(10), [&] { return m_entered >= n; });
  }
  bool waitEnteredFor(int n, std::chrono::milliseconds limit) {
    std::unique_lock<std::mutex> lock(m_mutex);
    return m_cond.wait_for(lock, limit, [&] { return m_entered >= n; });
  }
  bool waitLeft(int n) {
    std::unique_lock<std::mutex> lock(m_mutex);
    return m_cond.wait_for(lock, std::chrono::seconds(10), [&] { return m_left >= n; });
  }
  int entered() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_entered;
  }

 private:
  std::mutex m_mutex;
  std::condition_variable m_cond;
  bool m_open = false;
  int m_entered = 0;
  int m_left = 0;
};

// Polls `done` for up to `limit`.
inline bool eventually(const std::function<bool()>& done,
                       std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  for (auto end = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < end;) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return done();
}

// The names in the current directory, sorted.
inline std::vector<std::string> listing() {
  std::vector<std::string> names;
  if (DIR* dir = opendir(".")) {
    while (dirent* entry = readdir(dir))
      if (strcmp(entry->d_name, ".") != 0 && strcmp(entry->d_name, "..") != 0) names.push_back(entry->d_name);
    closedir(dir);
  }
  std::sort(names.begin(), names.end());
  return names;
}

// Threads of this process, counted in /proc.
inline int threadCount() {
  int n = 0;
  if (DIR* dir = opendir("/proc/self/task")) {
    while (dirent* entry = readdir(dir))
      if (entry->d_name[0] != '.') ++n;
    closedir(dir);
  }
  return n;
}

// True once the process has `n` threads. A joined thread can stay listed in
// /proc for a moment after pthread_join returns (the kernel wakes the joiner
// before it unlists the task), so a count right after a join may be one high.
inline bool threadCountSettlesAt(int n) {
  return eventually([n] { return threadCount() == n; }, std::chrono::seconds(5));
}

// In the child of a death test a failed check ends the child with status 1
// and says why on standard error, which the parent shows.
#define HC_CHILD_CHECK(condition)                                             \
  do {                                                                        \
    if (!(condition)) {                                                       \
      fprintf(stderr, "%s:%d: failed: %s\n", __FILE__, __LINE__, #condition); \
      _exit(1);                                                               \
    }                                                                         \
  } while (0)

inline std::string readFile(const char* name) {
  std::ifstream in(name, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline void writeFile(const char* name, const std::string& bytes) {
  std::ofstream(name, std::ios::binary | std::ios::trunc) << bytes;
}

inline size_t countLogged(const std::string& text) {
  size_t n = 0;
  for (const std::string& line : hchost::logLines())
    if (line.find(text) != std::string::npos) ++n;
  return n;
}

inline bool mutexFree(pthread_mutex_t* mutex) {
  if (pthread_mutex_trylock(mutex) != 0) return false;
  pthread_mutex_unlock(mutex);
  return true;
}

inline std::vector<uint8_t> statesOf(HCEngine& engine) {
  pthread_mutex_lock(&engine.m_states_mutex);
  std::vector<uint8_t> states{engine.m_states[0], engine.m_states[1]};
  pthread_mutex_unlock(&engine.m_states_mutex);
  return states;
}

inline uint32_t failopenOf(HCEngine& engine) {
  pthread_mutex_lock(&engine.m_states_mutex);
  uint32_t mask = engine.m_failopen_state;
  pthread_mutex_unlock(&engine.m_states_mutex);
  return mask;
}

// Each test runs in its own empty working directory, with every severity
// logged and captured.
class HcTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Death tests start a fresh copy of the test program: threads may run.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    m_dir = nq_test::MakeTempDir("hc_test");
    ASSERT_FALSE(m_dir.empty());
    // A death test's child inherits the parent's directory here.
    setenv(kParentDirVariable, m_dir.c_str(), 0);
    char cwd[4096];
    ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
    m_oldDir = cwd;
    ASSERT_EQ(chdir(m_dir.c_str()), 0);
    hchost::captureLog();
    hchost::setLogMask(0xFFFFFFFFu);
    hchost::reset();
    for (Wanted& w : wanted) w = Wanted{};
  }
  void TearDown() override {
    unsetenv(kParentDirVariable);
    ASSERT_EQ(chdir(m_oldDir.c_str()), 0);
    ASSERT_TRUE(nq_test::RemoveTree(m_dir));
  }

  // First thing in the child of a death test, which runs the test afresh
  // in a directory of its own: it works in the parent's directory instead, so
  // that the parent sees the files it leaves, and a child that hangs is
  // ended by SIGALRM, which fails the test.
  void enterParentDirAsChild() {
    alarm(20);
    const char* parentDir = getenv(kParentDirVariable);
    if (parentDir == nullptr || rmdir(m_dir.c_str()) != 0 || chdir(parentDir) != 0) _exit(3);
    m_dir = parentDir;
  }

  static constexpr const char* kParentDirVariable = "HC_TEST_PARENT_DIR";
  std::string m_dir;
  std::string m_oldDir;
};

}  // namespace hctest
