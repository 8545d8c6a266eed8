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

// In a cross build the kernel cannot start a program built for the target CPU
// (no binfmt_misc): such a program, known by an ELF header naming the machine
// of this test program's own, starts through NQ_TARGET_EXEC, the emulator.
// The host's programs (signify, logrotate) and scripts start as they are.
inline bool BuiltForTarget(const std::string& program) {
  if (std::string(NQ_TARGET_EXEC).empty()) return false;
  const auto header = [](const std::string& path) {
    char h[20] = {};
    std::ifstream in(path, std::ios::binary);
    return in.read(h, sizeof h) ? std::string(h, sizeof h) : std::string();
  };
  const std::string mine = header("/proc/self/exe"), theirs = header(program);
  return !theirs.empty() && theirs.compare(0, 4, "\x7f" "ELF") == 0 && theirs[5] == mine[5] &&
         theirs.compare(18, 2, mine, 18, 2) == 0;
}

// Starts program in place of the calling process (after a fork), through the
// emulator where BuiltForTarget says so; returns only when that failed.
inline void ExecProgram(const std::string& program, const std::vector<std::string>& args) {
  std::vector<char*> argv;
  if (BuiltForTarget(program)) argv.push_back(const_cast<char*>(NQ_TARGET_EXEC));
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  execv(argv[0], argv.data());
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
  char outTmpl[] = "/tmp/nqa_out_XXXXXX";
  char errTmpl[] = "/tmp/nqa_err_XXXXXX";
  const int outFd = mkstemp(outTmpl);
  const int errFd = mkstemp(errTmpl);
  const pid_t pid = fork();
  if (pid == 0) {
    dup2(outFd, 1);
    dup2(errFd, 2);
    int devnull = open("/dev/null", O_RDONLY);
    dup2(devnull, 0);
    if (!cwd.empty() && chdir(cwd.c_str()) != 0) _exit(126);
    for (const std::string& e : env) putenv(const_cast<char*>(e.c_str()));
    if (inChild) inChild();
    ExecProgram(program, args);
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
  r.out = Slurp(outTmpl);
  r.err = Slurp(errTmpl);
  unlink(outTmpl);
  unlink(errTmpl);
  return r;
}

}  // namespace nqa::test
