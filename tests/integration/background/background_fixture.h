// Runs nq_agent in background mode on a fixture application module and
// follows its processes.
//
// The test process is made a child subreaper, so the supervisor and the first
// child, orphaned when their parents exit, become its children: their exit
// statuses can be collected like any other.
//
// The fixture module "bgfix" appends one line per event to FIX_DIR/events:
// "main <worker pid> <supervisor pid>" when main runs, then "shutdown" or
// "shutdown-begin". FIX_PLAN lists what main does at each start (the last
// entry repeats): "wait" returns 0 and so waits for SIGTERM, "ret:N" returns N,
// "kill:S" sends signal S to the worker itself. FIX_SHUTDOWN is shutdown's
// result; FIX_SHUTDOWN_SLEEP makes shutdown take that many seconds.
#pragma once

#include <dirent.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "nq_test_process.h"
#include "nq_test_temp.h"

namespace nqa::test {

using nq_test::ProgramResult;
using nq_test::RunProgram;
using nq_test::Slurp;

const std::string kAgent = NQ_AGENT_PATH;

constexpr char kFixtureModule[] = R"(
local dir = os.getenv('FIX_DIR')
local function record(line)
  local f = assert(io.open(dir .. '/events', 'a'))
  f:write(line, '\n')
  f:close()
end
local function starts()
  local n = 0
  local f = io.open(dir .. '/events')
  if f then
    for line in f:lines() do if line:match('^main ') then n = n + 1 end end
    f:close()
  end
  return n
end
local function selfAndParent()
  local f = assert(io.open('/proc/self/stat'))
  local stat = f:read('*l')
  f:close()
  local pid = stat:match('^(%d+)')
  local ppid = stat:match('%) %a+ (%d+)')
  return pid, ppid
end
local M = {}
function M.main()
  local n = starts() + 1
  local pid, ppid = selfAndParent()
  record('main ' .. pid .. ' ' .. ppid)
  local plan = {}
  for step in (os.getenv('FIX_PLAN') or 'wait'):gmatch('[^,]+') do plan[#plan + 1] = step end
  local kind, arg = plan[math.min(n, #plan)]:match('^(%a+):?(%d*)$')
  if kind == 'ret' then return tonumber(arg) end
  if kind == 'kill' then os.execute('kill -' .. arg .. ' ' .. pid) end
  return 0
end
function M.shutdown()
  local seconds = tonumber(os.getenv('FIX_SHUTDOWN_SLEEP') or '0')
  if seconds > 0 then
    record('shutdown-begin')
    -- Deaf to the group's SIGTERM, as a slow stop would be.
    os.execute("trap '' TERM; sleep " .. seconds)
  end
  record('shutdown')
  return tonumber(os.getenv('FIX_SHUTDOWN') or '0')
end
return M
)";

struct Start {
  pid_t worker = 0;
  pid_t supervisor = 0;
};

class BackgroundAgent : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { ASSERT_EQ(prctl(PR_SET_CHILD_SUBREAPER, 1), 0); }

  void SetUp() override {
    dir_ = nq_test::MakeTempDir("nqa_bg");
    ASSERT_FALSE(dir_.empty());
    std::ofstream(dir_ + "/bgfix.lua") << kFixtureModule;
    pidFile_ = dir_ + "/run/bgfix.pid";
    mkdir((dir_ + "/run").c_str(), 0755);
  }

  void TearDown() override {
    // Whatever a failed test left running, then every orphan it adopted: a
    // supervisor is adopted by this process (a subreaper) and leads its own
    // process group with its worker, even when no start was ever seen.
    for (pid_t pid : Pids()) kill(pid, SIGKILL);
    for (pid_t pid : Children()) {
      kill(-pid, SIGKILL);
      kill(pid, SIGKILL);
    }
    while (waitpid(-1, nullptr, WNOHANG) > 0) {
    }
    nq_test::RemoveTree(dir_);
  }

  // Starts the agent in the background; answers the starting process's status.
  int StartAgent(const std::string& plan, const std::vector<std::string>& moreEnv = {}) {
    return Launch(plan, moreEnv).status;
  }
  // The same, with the starting process's output; `limit` runs in its
  // process before the agent starts (resource limits).
  ProgramResult Launch(const std::string& plan, const std::vector<std::string>& moreEnv = {},
                       const std::function<void()>& limit = {}) {
    std::vector<std::string> env = {"FIX_DIR=" + dir_, "FIX_PLAN=" + plan, "NQ_AGENT_PIDFILE=" + pidFile_};
    env.insert(env.end(), moreEnv.begin(), moreEnv.end());
    return RunProgram(kAgent, {"-b", "-w", dir_ + "/work", "-l", dir_ + "/?.lua", "-a", "bgfix"}, dir_, env, 0,
                      limit);
  }

  std::vector<std::string> Events() {
    std::vector<std::string> lines;
    std::ifstream in(dir_ + "/events");
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }

  // Waits until main has run `count` times; answers the processes of that start.
  Start WaitForStart(int count, int seconds = 30) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (std::chrono::steady_clock::now() < deadline) {
      int seen = 0;
      for (const std::string& line : Events()) {
        if (line.rfind("main ", 0) != 0) continue;
        if (++seen == count) {
          Start s;
          std::istringstream(line.substr(5)) >> s.worker >> s.supervisor;
          Remember(s.worker);
          Remember(s.supervisor);
          return s;
        }
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ADD_FAILURE() << "start " << count << " did not happen";
    return {};
  }

  bool WaitForEvent(const std::string& event, int seconds = 30) {
    return WaitUntil(
        [&] {
          for (const std::string& line : Events())
            if (line == event) return true;
          return false;
        },
        seconds);
  }

  static bool WaitUntil(const std::function<bool()>& done, int seconds) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (!done()) {
      if (std::chrono::steady_clock::now() >= deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
  }

  // Collects adopted processes until `pid` has ended; answers its exit status
  // (128 + signal when a signal ended it, -1 on time-out). Everything else
  // reaped on the way is kept in reaped_, including what had already ended
  // when `pid` was found: which of two ended children the kernel hands over
  // first depends on the order they were adopted in, a race of their parents.
  // A process found that way earlier is answered from there.
  int WaitForEnd(pid_t pid, int seconds = 60) {
    if (const auto early = reaped_.find(pid); early != reaped_.end()) {
      const int code = early->second;
      reaped_.erase(early);
      return code;
    }
    int result = -1;
    WaitUntil(
        [&] {
          int status = 0;
          for (pid_t r; (r = waitpid(-1, &status, WNOHANG)) > 0;) {
            const int code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            if (r == pid)
              result = code;
            else
              reaped_[r] = code;
          }
          return result != -1;
        },
        seconds);
    return result;
  }

  bool Exists(const std::string& path) { return access(path.c_str(), F_OK) == 0; }
  std::string Log() { return Slurp(dir_ + "/work/" + logName_); }
  bool LogHas(const std::string& text) { return Log().find(text) != std::string::npos; }

  // This process's children (the orphans it adopted among them), by /proc.
  static std::vector<pid_t> Children() {
    std::vector<pid_t> children;
    const std::string self = std::to_string(getpid());
    if (DIR* proc = opendir("/proc")) {
      while (const dirent* e = readdir(proc)) {
        const std::string stat = Slurp(std::string("/proc/") + e->d_name + "/stat");
        const size_t close = stat.rfind(')');
        if (close == std::string::npos) continue;
        std::istringstream fields(stat.substr(close + 1));
        std::string state, ppid;
        fields >> state >> ppid;
        if (ppid == self) children.push_back(static_cast<pid_t>(std::atoi(e->d_name)));
      }
      closedir(proc);
    }
    return children;
  }

  void Remember(pid_t pid) {
    if (pid > 0) pids_.push_back(pid);
  }
  std::vector<pid_t> Pids() const { return pids_; }

  std::string dir_, pidFile_;
  std::string logName_ = "bgfix.log";
  std::map<pid_t, int> reaped_;
  std::vector<pid_t> pids_;
};

}  // namespace nqa::test
