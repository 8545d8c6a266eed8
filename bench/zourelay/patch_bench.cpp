// Binary patches between two versions of the sample series (a 10 MiB pattern
// package, 2% of it changed), each against its baseline in the same run:
//
//  bytes  the v1->v2 patch over the full v2 package: what a patched update
//         moves instead of the whole package (target at most 0.1).
//  time   reading the patch and the old package, applying it into a new
//         file and taking the SHA-256 of the result, against copying the
//         full v2 package into a new file with its SHA-256 (what a full
//         download from a folder source does), wall time.
//
// Prints "ratio: X.XX" lines at the end.
#include "patch.h"
#include "nq_test_temp.h"
#include "samples.h"
#include "sha256.h"

#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

struct Fixture {
  std::string root, v1, v2, patch, out;
  uint64_t fullSize = 0, patchSize = 0;
  std::string sha256;  // of v2
};

Fixture &fixture() {
  static Fixture f = [] {
    Fixture x;
    x.root = nq_test::MakeTempDir("patch_bench");
    if (x.root.empty()) abort();
    zourelay::samples::SeriesOptions series;
    series.versions = 2;
    std::string error;
    if (!zourelay::samples::writeVersionSeries(x.root + "/series", series, &error)) {
      fprintf(stderr, "%s\n", error.c_str());
      abort();
    }
    x.v1 = x.root + "/v1.zip";
    x.v2 = x.root + "/v2.zip";
    std::string move = "mv '" + x.root + "/series/v1/packages/'*.zip '" + x.v1 + "' && mv '" + x.root +
                       "/series/v2/packages/'*.zip '" + x.v2 + "'";
    if (system(move.c_str()) != 0) abort();
    x.patch = x.root + "/v1-v2.patch";
    x.out = x.root + "/out.zip";
    x.sha256 = zourelay::samples::sha256OfFile(x.v2);
    zourelay::PatchResult built = zourelay::buildPatch(x.v1, x.v2, x.patch);
    if (!built.ok()) {
      fprintf(stderr, "%s\n", built.message.c_str());
      abort();
    }
    x.patchSize = built.size;
    FILE *v2 = fopen(x.v2.c_str(), "rb");
    if (!v2 || fseek(v2, 0, SEEK_END) != 0) abort();
    x.fullSize = uint64_t(ftell(v2));
    fclose(v2);
    return x;
  }();
  return f;
}

// The full download's own work from a folder source: read, write, hash.
std::string copyWithSha256(const std::string &from, const std::string &to) {
  int in = open(from.c_str(), O_RDONLY | O_CLOEXEC);
  int out = open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (in < 0 || out < 0) abort();
  zourelay::Sha256 sha;
  std::vector<char> buffer(128 * 1024);
  for (;;) {
    ssize_t n = read(in, buffer.data(), buffer.size());
    if (n < 0) abort();
    if (n == 0) break;
    if (write(out, buffer.data(), size_t(n)) != n) abort();
    sha.update(buffer.data(), size_t(n));
  }
  close(in);
  if (close(out) != 0) abort();
  return sha.hex();
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

double cpuSeconds() {
  struct rusage u;
  getrusage(RUSAGE_SELF, &u);
  return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) + double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

std::vector<double> g_applyWall, g_applyCpu, g_copyWall, g_copyCpu;

// Each iteration applies the patch (timed) and, right after, copies the full
// package (timed apart), so that both sides see the same load; the ratio uses
// the medians.
void BM_ApplyAgainstFullCopy(benchmark::State &state) {
  Fixture &f = fixture();
  for (auto _ : state) {
    unlink(f.out.c_str());
    auto t0 = Clock::now();
    double c0 = cpuSeconds();
    zourelay::PatchResult r = zourelay::applyPatch(f.v1, f.patch, f.out, f.fullSize);
    g_applyCpu.push_back(cpuSeconds() - c0);
    g_applyWall.push_back(std::chrono::duration<double>(Clock::now() - t0).count());
    if (!r.ok() || r.sha256 != f.sha256) abort();

    state.PauseTiming();
    unlink(f.out.c_str());
    t0 = Clock::now();
    c0 = cpuSeconds();
    std::string sha = copyWithSha256(f.v2, f.out);
    g_copyCpu.push_back(cpuSeconds() - c0);
    g_copyWall.push_back(std::chrono::duration<double>(Clock::now() - t0).count());
    if (sha != f.sha256) abort();
    state.ResumeTiming();
  }
}

BENCHMARK(BM_ApplyAgainstFullCopy)->Unit(benchmark::kMillisecond)->Iterations(21);

}  // namespace

int main(int argc, char **argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  Fixture &f = fixture();
  printf("v1->v2 patch: %llu bytes, full v2 package: %llu bytes\n", (unsigned long long)f.patchSize,
         (unsigned long long)f.fullSize);
  printf("ratio: %.3f  (bytes: patch / full package, target <= 0.1)\n", double(f.patchSize) / double(f.fullSize));
  if (!g_applyWall.empty()) {
    double aw = median(g_applyWall), ac = median(g_applyCpu), cw = median(g_copyWall), cc = median(g_copyCpu);
    printf(
        "apply (read patch and old package, apply, SHA-256, write): %.2f ms wall (%.2f ms CPU); "
        "full copy with SHA-256: %.2f ms wall (%.2f ms CPU), medians\n",
        aw * 1e3, ac * 1e3, cw * 1e3, cc * 1e3);
    printf("ratio: %.2f  (time: patch applied / full package copied, wall)\n", aw / cw);
  }
  if (!nq_test::RemoveTree(f.root)) return 1;
  return 0;
}
