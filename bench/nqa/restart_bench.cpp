// The background supervisor's costs, each against its baseline in one run:
//
//   restart cost  a restart by the supervisor loop (reap the dead worker,
//                 decide, log, fork the next one, which dies at once), with
//                 no delay pending, against a bare fork, _exit and waitpid
//                 from the same process (so a parent of the same size; 64 MiB
//                 of touched memory make fork's page-table copy count);
//   RSS at fork   the real agent's supervisor while it waits for its worker,
//                 against the starting process, whose peak RSS is its size
//                 when OnRun forks (it does nothing else);
//   delays        the real agent, its worker killed as soon as main has run:
//                 time from the kill to the next worker's fork (as the kernel
//                 records it, 10 ms resolution) against 1, 2 and 4 seconds
//                 (the first three delays; the rest only take longer).
//
// Prints "ratio: X.XX" lines.
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "nq_test_process.h"
#include "nq_test_temp.h"
#include "supervisor_loop.h"

namespace {

using Clock = std::chrono::steady_clock;

double Median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

double Micros(Clock::duration d) { return std::chrono::duration<double, std::micro>(d).count(); }

// --- restart cost -----------------------------------------------------------

constexpr int kBatch = 20;
constexpr size_t kBallastBytes = 64u << 20;

// The real process calls, with a clock that moves on by more than the restart
// window between two looks, so that no restart is ever delayed, and a worker
// that dies by a signal (a restart) until the batch is done.
class NoDelayOs : public nqa::RealSupervisorOs {
 public:
  std::int64_t Now() override { return now_ += 1000; }
  void SleepMs(long) override { std::abort(); }
  pid_t ForkWorker(const std::function<void()>& worker) override {
    ++forks_;
    return RealSupervisorOs::ForkWorker(worker);
  }
  int forks() const { return forks_; }

 private:
  std::int64_t now_ = 0;
  int forks_ = 0;
};

// Lines as the agent's log target writes them: time-stamped, flushed each.
class FileLog : public nqa::SupervisorLog {
 public:
  FileLog() : file_(std::fopen("/dev/null", "a")) {}
  ~FileLog() override { std::fclose(file_); }
  void Log(int, const std::string& text) override { Write(text); }
  void LogSysError(const std::string& text, int errnum) override { Write(text + ": " + std::strerror(errnum)); }

 private:
  void Write(const std::string& text) {
    char stamp[32];
    const std::time_t t = std::time(nullptr);
    std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", std::localtime(&t));
    std::fprintf(file_, "%s: %s\n", stamp, text.c_str());
    std::fflush(file_);
  }
  FILE* file_;
};

std::vector<double> g_restartUs, g_bareUs;

void BM_RestartVsBareFork(benchmark::State& state) {
  std::vector<char> ballast(kBallastBytes);
  for (size_t i = 0; i < ballast.size(); i += 4096) ballast[i] = 1;
  benchmark::DoNotOptimize(ballast.data());

  for (auto _ : state) {
    auto t0 = Clock::now();
    for (int i = 0; i < kBatch; ++i) {
      const pid_t pid = fork();
      if (pid == 0) raise(SIGKILL);
      int status;
      waitpid(pid, &status, 0);
    }
    g_bareUs.push_back(Micros(Clock::now() - t0) / kBatch);

    NoDelayOs os;
    FileLog log;
    const std::string missing = "/nonexistent/nqa-bench";
    t0 = Clock::now();
    const int rc = nqa::RunSupervisor({missing + ".pid", missing + ".init"}, os, log, [&os] {
      if (os.forks() <= kBatch) raise(SIGKILL);  // a crash: the supervisor restarts
      _exit(0);                                  // the last one ends the supervisor
    });
    // kBatch restarts follow the first start.
    g_restartUs.push_back(Micros(Clock::now() - t0) / (kBatch + 1));
    if (rc != 0) state.SkipWithError("supervisor ended badly");
  }
  state.counters["restart_us"] = Median(g_restartUs);
  state.counters["bare_fork_us"] = Median(g_bareUs);
}
BENCHMARK(BM_RestartVsBareFork)->Iterations(30)->Unit(benchmark::kMillisecond);

// --- the real agent ---------------------------------------------------------

const char kModule[] = R"lua(
local dir = os.getenv('BENCH_DIR')
return { main = function()
  local f = assert(io.open('/proc/self/stat'))
  local stat = f:read('*l')
  f:close()
  local pid, ppid = stat:match('^(%d+)'), stat:match('%) %a+ (%d+)')
  local out = assert(io.open(dir .. '/events', 'a'))
  out:write('main ', pid, ' ', ppid, '\n')
  out:close()
  return 0  -- and wait for the stop
end }
)lua";

struct Agent {
  std::string dir;
  long startMaxRssKb = 0;

  Agent() {
    dir = nq_test::MakeTempDir("nqa_restart_bench");
    if (dir.empty()) abort();
    std::ofstream(dir + "/bench_bg.lua") << kModule;
  }
  ~Agent() { nq_test::RemoveTree(dir); }

  bool Start() {
    nq_test::ChildSetup setup;
    setup.env = {"BENCH_DIR=" + dir, "NQ_AGENT_PIDFILE=" + dir + "/bench.pid"};
    setup.out = setup.err = "/dev/null";
    const pid_t pid = nq_test::StartProgram(NQ_AGENT_PATH,
                                            {"-b", "-w", dir + "/work", "-l", dir + "/?.lua", "-a", "bench_bg"},
                                            setup);
    if (pid < 0) return false;
    int status = 0;
    struct rusage usage {};
    wait4(pid, &status, 0, &usage);
    startMaxRssKb = usage.ru_maxrss;
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
  }

  // Lines "main <worker> <supervisor>", waiting until there are `count`.
  std::vector<std::vector<long long>> WaitForStarts(size_t count, int seconds) {
    const auto deadline = Clock::now() + std::chrono::seconds(seconds);
    std::vector<std::vector<long long>> starts;
    while (Clock::now() < deadline) {
      starts.clear();
      std::ifstream in(dir + "/events");
      for (std::string line; std::getline(in, line);) {
        std::istringstream fields(line.substr(5));
        std::vector<long long> v(2);
        if (fields >> v[0] >> v[1]) starts.push_back(v);
      }
      if (starts.size() >= count) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return starts;
  }

  // Stops the supervisor and collects everything this run left to adopt.
  static void Stop(pid_t supervisor) {
    kill(supervisor, SIGTERM);
    int status;
    for (int i = 0; i < 1000; ++i) {
      const pid_t r = waitpid(-1, &status, WNOHANG);
      if (r == supervisor) break;
      if (r <= 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    while (waitpid(-1, &status, WNOHANG) > 0) {
    }
  }
};

long StatusKb(pid_t pid, const char* field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);)
    if (line.rfind(field, 0) == 0) return std::atol(line.c_str() + std::strlen(field) + 1);
  return 0;
}

std::vector<double> g_supervisorRssKb, g_startRssKb;

void BM_SupervisorRssVsStart(benchmark::State& state) {
  for (auto _ : state) {
    Agent agent;
    if (!agent.Start()) {
      state.SkipWithError("agent did not start");
      return;
    }
    const auto starts = agent.WaitForStarts(1, 20);
    if (starts.empty()) {
      state.SkipWithError("no worker");
      return;
    }
    const pid_t supervisor = static_cast<pid_t>(starts[0][1]);
    g_supervisorRssKb.push_back(static_cast<double>(StatusKb(supervisor, "VmHWM:")));
    g_startRssKb.push_back(static_cast<double>(agent.startMaxRssKb));
    Agent::Stop(supervisor);
  }
  state.counters["supervisor_peak_kb"] = Median(g_supervisorRssKb);
  state.counters["start_kb"] = Median(g_startRssKb);
}
BENCHMARK(BM_SupervisorRssVsStart)->Iterations(5)->Unit(benchmark::kMillisecond);

double SecondsSinceBoot() {
  timespec now;
  clock_gettime(CLOCK_BOOTTIME, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

// When the process was forked, in seconds since boot (clock-tick resolution).
double StartedAt(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat;
  std::getline(in, stat);
  std::istringstream fields(stat.substr(stat.rfind(')') + 2));
  std::string field;
  for (int i = 3; i <= 22 && fields >> field; ++i) {
  }
  return std::atof(field.c_str()) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

std::vector<double> g_delayRatios;

void BM_RestartDelays(benchmark::State& state) {
  for (auto _ : state) {
    Agent agent;
    if (!agent.Start()) {
      state.SkipWithError("agent did not start");
      return;
    }
    // Each worker is killed as soon as its main has run; the delay is the time
    // from that kill to the next worker's fork, which the kernel records.
    std::vector<double> killedAt, forkedAt;
    std::vector<std::vector<long long>> starts;
    for (size_t n = 1; n <= 4; ++n) {
      starts = agent.WaitForStarts(n, 20);
      if (starts.size() < n) {
        state.SkipWithError("too few restarts");
        if (!starts.empty()) Agent::Stop(static_cast<pid_t>(starts[0][1]));
        return;
      }
      forkedAt.push_back(StartedAt(static_cast<pid_t>(starts[n - 1][0])));
      if (n == 4) break;
      killedAt.push_back(SecondsSinceBoot());
      kill(static_cast<pid_t>(starts[n - 1][0]), SIGKILL);
    }
    Agent::Stop(static_cast<pid_t>(starts[0][1]));
    for (size_t i = 1; i < 4; ++i) {
      const double seconds = forkedAt[i] - killedAt[i - 1];
      const double nominal = static_cast<double>(1 << (i - 1));
      g_delayRatios.push_back(seconds / nominal);
      state.counters["delay" + std::to_string(i) + "_s"] = seconds;
    }
  }
}
BENCHMARK(BM_RestartDelays)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  // Orphans of the agents started here (supervisors, workers) come back to
  // this process, so that they can be measured, stopped and collected.
  prctl(PR_SET_CHILD_SUBREAPER, 1);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  if (!g_bareUs.empty())
    printf("restart vs bare fork/_exit/waitpid   ratio: %.2f\n", Median(g_restartUs) / Median(g_bareUs));
  if (!g_startRssKb.empty())
    printf("supervisor RSS vs RSS at OnRun       ratio: %.2f\n", Median(g_supervisorRssKb) / Median(g_startRssKb));
  for (size_t i = 0; i < g_delayRatios.size(); ++i)
    printf("delay %d s measured vs nominal        ratio: %.2f\n", 1 << i, g_delayRatios[i]);
  return 0;
}
