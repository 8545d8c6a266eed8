// Cost of a check pass against the bare system calls it stands on: creating
// one thread per service with default attributes and joining them all. Both
// run the same check functions, first ones that return at once and then ones
// that block for 1 ms. Also the cost of one DoHealthCheck() request as the
// host sees it, against the pass it starts: a request must not wait for it.
#include <benchmark/benchmark.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "hc_host.h"
#include "healthcheck/hc_c_iface.h"
#include "healthcheck/hc_engine.h"
#include "nq_test_temp.h"

namespace {

hc_srv_data_t* recordOf(void* arg) {
  return reinterpret_cast<hc_srv_data_t*>(static_cast<char*>(arg) - offsetof(hc_srv_data_t, service));
}

void* checkAtOnce(void* arg) {
  recordOf(arg)->healthy = true;
  return nullptr;
}

void* checkBlocking(void* arg) {
  timespec ms{0, 1000000};
  nanosleep(&ms, nullptr);
  recordOf(arg)->healthy = true;
  return nullptr;
}

using CheckFn = void* (*)(void*);
CheckFn checkOf(int64_t kind) { return kind == 0 ? checkAtOnce : checkBlocking; }

std::vector<hc_srv_data_t> makeRecords(size_t n, CheckFn fn) {
  std::vector<hc_srv_data_t> records(n);
  for (size_t i = 0; i < n; ++i)
    records[i] = hc_srv_data_t{fn, static_cast<uint32_t>(i), 0, false, nullptr, nullptr};
  return records;
}

using Clock = std::chrono::steady_clock;

double secondsSince(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// The bare system calls: one thread per service, default attributes, all
// joined.
void bareThreads(std::vector<hc_srv_data_t>& records, std::vector<pthread_t>& threads) {
  for (size_t i = 0; i < records.size(); ++i)
    pthread_create(&threads[i], nullptr, records[i].thread_start, &records[i].service);
  for (size_t i = 0; i < records.size(); ++i) pthread_join(threads[i], nullptr);
}

// Each iteration times one engine pass and one bare loop, in alternating
// order, so that drift in the machine's load falls on both alike. The
// reported time is the pass; the counters carry the baseline and the ratio.
void BM_PassVsBare(benchmark::State& state) {
  size_t n = static_cast<size_t>(state.range(0));
  std::vector<hc_srv_data_t> records = makeRecords(n, checkOf(state.range(1)));
  std::vector<hc_srv_data_t> bareRecords = makeRecords(n, checkOf(state.range(1)));
  std::vector<pthread_t> threads(n);
  HCEngine engine;
  // A category holds one service per bit; past 32 the records are placed
  // directly, which is all the pass looks at.
  for (hc_srv_data_t& r : records) {
    engine.m_common.m_services.push_back(&r);
    engine.m_common.m_registered |= 1u << (r.service % 32);
  }
  engine.DoHealthCheck();  // the first judgement writes the state file once
  double passTotal = 0, bareTotal = 0;
  bool passFirst = true;
  for (auto _ : state) {
    double pass, bare;
    if (passFirst) {
      auto t = Clock::now();
      engine.DoHealthCheck();
      pass = secondsSince(t);
      t = Clock::now();
      bareThreads(bareRecords, threads);
      bare = secondsSince(t);
    } else {
      auto t = Clock::now();
      bareThreads(bareRecords, threads);
      bare = secondsSince(t);
      t = Clock::now();
      engine.DoHealthCheck();
      pass = secondsSince(t);
    }
    passFirst = !passFirst;
    passTotal += pass;
    bareTotal += bare;
    state.SetIterationTime(pass);
  }
  state.counters["bare_us"] = benchmark::Counter(bareTotal * 1e6, benchmark::Counter::kAvgIterations);
  state.counters["ratio"] = bareTotal > 0 ? passTotal / bareTotal : 0;
  state.SetLabel("check pass, " + std::to_string(n) + " services, " +
                 (state.range(1) ? "1 ms checks" : "instant checks") +
                 " (pass / bare create+join, target <= 1.10)");
}
BENCHMARK(BM_PassVsBare)
    ->ArgsProduct({{1, 8, 64}, {0, 1}})
    ->ArgNames({"n", "blocking"})
    ->UseManualTime()
    ->MinTime(0.5)
    ->Unit(benchmark::kMicrosecond);

std::atomic<int> blockingRuns{0};
void* checkBlockingCounted(void* arg) {
  checkBlocking(arg);
  ++blockingRuns;
  return nullptr;
}

// One request as the host makes it, with the check thread idle, against the
// pass it starts (8 services blocking 1 ms), timed from the request to the
// pass's end.
void BM_Request(benchmark::State& state) {
  static std::vector<hc_srv_data_t> records = makeRecords(8, checkBlockingCounted);
  HCEngine& engine = Singleton<HCEngine>::GetInstance();
  static bool registered = false;
  if (!registered) {
    for (hc_srv_data_t& r : records) engine.RegisterSrv(&r);
    registered = true;
  }
  InitHCEngine();
  double requestTotal = 0, passTotal = 0;
  for (auto _ : state) {
    int before = blockingRuns;
    auto t = Clock::now();
    DoHealthCheck();
    double request = secondsSince(t);
    while (blockingRuns < before + 8 || engine.IsDoHCThreadDoing()) {
      if (secondsSince(t) > 1) break;  // no pass ran
      std::this_thread::sleep_for(std::chrono::microseconds(20));
    }
    passTotal += secondsSince(t);
    requestTotal += request;
    state.SetIterationTime(request);
  }
  FiniHCEngine();
  state.counters["pass_us"] = benchmark::Counter(passTotal * 1e6, benchmark::Counter::kAvgIterations);
  state.counters["ratio"] = passTotal > 0 ? requestTotal / passTotal : 0;
  state.SetLabel("DoHealthCheck() request (request / the pass it starts, must be far below 1)");
}
BENCHMARK(BM_Request)->UseManualTime()->Iterations(300)->Unit(benchmark::kMicrosecond);

// Prints a ratio line for every run.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& run : runs) {
      auto ratio = run.counters.find("ratio");
      if (ratio == run.counters.end()) continue;
      lines.push_back(run.report_label + ": ratio: " + format(ratio->second.value));
    }
  }
  static std::string format(double v) {
    char buf[32];
    snprintf(buf, sizeof buf, "%.2f", v);
    return buf;
  }
  std::vector<std::string> lines;
};

}  // namespace

int main(int argc, char** argv) {
  const std::string dir = nq_test::MakeTempDir("hc_bench");
  if (dir.empty() || chdir(dir.c_str()) != 0) return 1;
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);

  printf("\n");
  for (const std::string& line : reporter.lines) printf("%s\n", line.c_str());
  unlink("health_state");
  if (chdir("/") != 0) return 1;
  rmdir(dir.c_str());
  return 0;
}
