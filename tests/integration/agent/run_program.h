// Runs a built program with arguments and collects its exit status and output.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "nq_test_temp.h"

namespace nqa::test {

struct ProgramResult {
  int status = -1;      // exit status, or 128 + signal
  std::string out;      // standard output
  std::string err;      // standard error
};

inline std::string Slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// cwd: folder to run in (empty: the current one); env: extra "NAME=value" entries;
// timeoutSeconds: when not 0, a program still running after that long is
// killed (status 128 + SIGKILL); inChild: runs in the child just before the
// program starts (setrlimit, say).
inline ProgramResult RunProgram(const std::string& program, const std::vector<std::string>& args,
                                const std::string& cwd = "",
                                const std::vector<std::string>& env = {},
                                int timeoutSeconds = 0,
                                const std::function<void()>& inChild = {}) {
  std::string outPath, errPath;
  const int outFd = nq_test::MakeTempFile("nqa_out", &outPath);
  const int errFd = nq_test::MakeTempFile("nqa_err", &errPath);
  const pid_t pid = fork();
  if (pid == 0) {
    dup2(outFd, 1);
    dup2(errFd, 2);
    int devnull = open("/dev/null", O_RDONLY);
    dup2(devnull, 0);
    if (!cwd.empty() && chdir(cwd.c_str()) != 0) _exit(126);
    for (const std::string& e : env) putenv(const_cast<char*>(e.c_str()));
    if (inChild) inChild();
    std::vector<char*> argv{const_cast<char*>(program.c_str())};
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execv(program.c_str(), argv.data());
    _exit(127);
  }
  int raw = 0;
  if (timeoutSeconds > 0) {
    for (int waited = 0; waitpid(pid, &raw, WNOHANG) == 0; waited += 10) {
      if (waited >= timeoutSeconds * 1000) {
        kill(pid, SIGKILL);
        waitpid(pid, &raw, 0);
        break;
      }
      usleep(10 * 1000);
    }
  } else {
    waitpid(pid, &raw, 0);
  }
  close(outFd);
  close(errFd);
  ProgramResult r;
  r.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
  r.out = Slurp(outPath);
  r.err = Slurp(errPath);
  unlink(outPath.c_str());
  unlink(errPath.c_str());
  return r;
}

}  // namespace nqa::test
