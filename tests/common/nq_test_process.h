// nq_test_process.h: running a built program from a test or benchmark and
// collecting how it ended and what it wrote. Never through a shell: the
// arguments reach the program as they are.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "nq_test_files.h"
#include "nq_test_temp.h"

// The emulator that starts a program built for another CPU, in a cross
// build's tests (set for them by the build); empty in a native build.
#ifndef NQ_TARGET_EXEC
#define NQ_TARGET_EXEC ""
#endif

namespace nq_test {

// In a cross build the kernel cannot start a program built for the target CPU
// (there is no binfmt_misc): such a program, known by an ELF header naming the
// machine of this test program's own, starts through NQ_TARGET_EXEC. The
// host's programs (signify, logrotate) and scripts start as they are.
inline bool BuiltForTarget(const std::string& program) {
  if (std::string(NQ_TARGET_EXEC).empty()) return false;
  const auto header = [](const std::string& path) {
    char h[20] = {};
    std::ifstream in(path, std::ios::binary);
    return in.read(h, sizeof h) ? std::string(h, sizeof h) : std::string();
  };
  const std::string mine = header("/proc/self/exe"), theirs = header(program);
  return !theirs.empty() &&
         theirs.compare(0, 4,
                        "\x7f"
                        "ELF") == 0 &&
         theirs[5] == mine[5] && theirs.compare(18, 2, mine, 18, 2) == 0;
}

struct ProgramResult {
  int status = -1;  // exit status, or 128 + signal; 127 when it could not start
  std::string out;  // standard output
  std::string err;  // standard error
};

// How a started program's process is set up before the program runs.
struct ChildSetup {
  std::string cwd;                // folder to run in; empty: the current one
  std::vector<std::string> env;   // extra "NAME=value" entries
  std::string out, err;           // files standard output and error go to (made
                                  // or emptied); empty: the test's own
  std::function<void()> inChild;  // runs last, just before the program (setrlimit, say)
};

// Starts program (a path: no PATH search) with args, its standard input on
// /dev/null, and returns at once: the child's pid, or -1. The child ends
// with 126 when it cannot be set up and 127 when the program cannot start.
inline pid_t StartProgram(const std::string& program, const std::vector<std::string>& args,
                          const ChildSetup& setup = {}) {
  const pid_t pid = fork();
  if (pid != 0) return pid;
  const int devnull = open("/dev/null", O_RDONLY);
  if (devnull < 0 || dup2(devnull, 0) < 0) _exit(126);
  const std::pair<int, const std::string*> redirects[] = {{1, &setup.out}, {2, &setup.err}};
  for (const auto& [fd, path] : redirects) {
    if (path->empty()) continue;
    const int file = open(path->c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (file < 0 || dup2(file, fd) < 0) _exit(126);
  }
  if (!setup.cwd.empty() && chdir(setup.cwd.c_str()) != 0) _exit(126);
  for (const std::string& e : setup.env) putenv(const_cast<char*>(e.c_str()));
  if (setup.inChild) setup.inChild();
  std::vector<char*> argv;
  if (BuiltForTarget(program)) argv.push_back(const_cast<char*>(NQ_TARGET_EXEC));
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  execv(argv[0], argv.data());
  _exit(127);
}

// Runs program as StartProgram does and waits for it, collecting its output.
// cwd, env and inChild: see ChildSetup; timeoutSeconds: when not 0, a
// program still running after that long is killed (status 128 + SIGKILL).
inline ProgramResult RunProgram(const std::string& program, const std::vector<std::string>& args,
                                const std::string& cwd = "", const std::vector<std::string>& env = {},
                                int timeoutSeconds = 0, const std::function<void()>& inChild = {}) {
  ChildSetup setup;
  setup.cwd = cwd;
  setup.env = env;
  setup.inChild = inChild;
  const int outFd = MakeTempFile("nq_out", &setup.out);
  const int errFd = MakeTempFile("nq_err", &setup.err);
  close(outFd);
  close(errFd);
  const pid_t pid = StartProgram(program, args, setup);
  ProgramResult r;
  if (pid < 0) {
    unlink(setup.out.c_str());
    unlink(setup.err.c_str());
    return r;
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
  r.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
  r.out = Slurp(setup.out);
  r.err = Slurp(setup.err);
  unlink(setup.out.c_str());
  unlink(setup.err.c_str());
  return r;
}

}  // namespace nq_test
