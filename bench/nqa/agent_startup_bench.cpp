// Start-up cost of nq_agent, in two comparisons run in one interleaved loop:
//  - against a bare wxBase console program that starts OpenSSL the same way
//    and parses the same command line. The agent is asked for background mode
//    with a pid file that this benchmark holds live, so its run step ends at
//    once (status 1) right after OnInit: what is measured is exec, start-up
//    and exit, whatever work later gives the run step;
//  - running an application module whose init, main and shutdown return 0,
//    against the same bare program plus one Lua 5.2 state that requires the
//    module and calls the three functions.
//
// Prints "ratio: X.XX" lines for wall time, minor page faults and peak RSS
// (medians, agent over baseline).
#include <sys/resource.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "nq_test_process.h"
#include "nq_test_temp.h"

namespace {

struct Sample {
  double millis;
  long minorFaults;
  long maxRssKb;
};

struct Series {
  std::vector<double> millis, faults, rss;
  void Add(const Sample& s) {
    millis.push_back(s.millis);
    faults.push_back(static_cast<double>(s.minorFaults));
    rss.push_back(static_cast<double>(s.maxRssKb));
  }
};

double Median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

Sample Run(const std::string& program, const std::vector<std::string>& args, int expected = 0) {
  nq_test::ChildSetup quiet;
  quiet.out = quiet.err = "/dev/null";
  const auto start = std::chrono::steady_clock::now();
  const pid_t pid = nq_test::StartProgram(program, args, quiet);
  int status = 0;
  struct rusage usage {};
  wait4(pid, &status, 0, &usage);
  const auto end = std::chrono::steady_clock::now();
  if (!WIFEXITED(status) || WEXITSTATUS(status) != expected) {
    fprintf(stderr, "%s ended with status %d\n", program.c_str(), status);
    exit(1);
  }
  return Sample{std::chrono::duration<double, std::milli>(end - start).count(), usage.ru_minflt, usage.ru_maxrss};
}

Series g_agent, g_baseline, g_agentModule, g_luaBaseline;

// A pid file that this process holds, as a running supervisor would.
std::string HoldPidFile(const std::string& dir) {
  const std::string path = dir + "/live.pid";
  const int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  const std::string text = std::to_string(getpid()) + "\n";
  struct flock fl {};
  fl.l_type = F_WRLCK;
  fl.l_whence = SEEK_SET;
  if (fd < 0 || write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size()) ||
      fcntl(fd, F_OFD_SETLK, &fl) != 0) {
    perror("pid file");
    exit(1);
  }
  return path;  // the descriptor stays open, and the lock with it, until exit
}

void BM_AgentStartupVsBaseline(benchmark::State& state) {
  const std::string dir = nq_test::MakeTempDir("nqa_bench");
  if (dir.empty()) abort();
  // The application module of both runs. Without --background, init, main
  // and shutdown run in turn and the agent ends with status 0.
  std::ofstream(dir + "/nq_agent.lua") << "local M = {}\n"
                                          "function M.init() return 0 end\n"
                                          "function M.main() return 0 end\n"
                                          "function M.shutdown() return 0 end\n"
                                          "return M\n";
  const std::vector<std::string> moduleArgs = {"-w", dir + "/work", "-a", "nq_agent", "-l", dir + "/?.lua"};
  std::vector<std::string> startArgs = moduleArgs;
  startArgs.push_back("--background");
  setenv("NQ_AGENT_PIDFILE", HoldPidFile(dir).c_str(), 1);
  for (auto _ : state) {
    g_baseline.Add(Run(NQ_BASELINE_PATH, startArgs));
    g_agent.Add(Run(NQ_AGENT_PATH, startArgs, 1));  // "... present, exiting"
    g_luaBaseline.Add(Run(NQ_LUA_BASELINE_PATH, moduleArgs));
    g_agentModule.Add(Run(NQ_AGENT_PATH, moduleArgs));
  }
  state.counters["agent_ms"] = Median(g_agent.millis);
  state.counters["baseline_ms"] = Median(g_baseline.millis);
  state.counters["agent_module_ms"] = Median(g_agentModule.millis);
  state.counters["lua_baseline_ms"] = Median(g_luaBaseline.millis);
  state.counters["agent_module_rss_kb"] = Median(g_agentModule.rss);
  state.counters["lua_baseline_rss_kb"] = Median(g_luaBaseline.rss);
  nq_test::RemoveTree(dir);
}
BENCHMARK(BM_AgentStartupVsBaseline)->Iterations(120)->Unit(benchmark::kMillisecond);

void PrintRatios(const char* title, const Series& project, const Series& baseline) {
  printf("%s\n", title);
  printf("  time    %7.2f ms vs %7.2f ms  ratio: %.2f\n", Median(project.millis), Median(baseline.millis),
         Median(project.millis) / Median(baseline.millis));
  printf("  faults  %7.0f    vs %7.0f     ratio: %.2f\n", Median(project.faults), Median(baseline.faults),
         Median(project.faults) / Median(baseline.faults));
  printf("  RSS     %7.0f kB vs %7.0f kB  ratio: %.2f\n", Median(project.rss), Median(baseline.rss),
         Median(project.rss) / Median(baseline.rss));
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  PrintRatios("start-up, agent vs bare wxBase program:", g_agent, g_baseline);
  PrintRatios("module init/main/shutdown, agent vs wxBase program with one Lua state:", g_agentModule,
              g_luaBaseline);
  return 0;
}
