// Small helpers for tests that run programs and look at the files they write.
#pragma once

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "relay_test_files.h"

extern char **environ;

namespace testing_support {

// Runs argv[0] (a path) with its standard input and output on /dev/null;
// its exit status, or -1 when it could not run or died by a signal.
inline int runProgram(std::vector<std::string> args) {
  std::vector<char *> argv;
  for (std::string &a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  int rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return -1;
  int status = 0;
  if (waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Debian's signify with the arguments; its exit status.
inline int runSignify(std::vector<std::string> args) {
  args.insert(args.begin(), NQ_SIGNIFY);
  return runProgram(std::move(args));
}

}  // namespace testing_support
