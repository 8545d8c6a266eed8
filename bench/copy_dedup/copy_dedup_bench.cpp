// query_copy_file calls per second against a bare loop written with the
// fastest sound primitives (low-level SHA-1, a hex table, open/read/close and
// the in-place 16-byte write), on three paths: copy present and recent, copy
// missing, copy present and renewed. Prints "ratio:" lines, project calls per
// second over bare calls per second (1.0 is as fast as the bare loop).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <map>
#include <string>
#include <vector>

#include <fcntl.h>
#include <openssl/sha.h>
#include <unistd.h>

#include "nq_test_temp.h"
#include "qtnthrottle.h"

namespace {

std::string g_dir;
unsigned char g_d1[20], g_d2[20];
const char kLabel[] = "invoice-2026.pdf";
constexpr std::uint32_t kMask = 0x5A3C96E1u;

// The bare loop: what a caller would write by hand with no library.
int bareQuery(const char *dir, unsigned long kind, const char *label, unsigned long window, char *name) {
  unsigned char kind_be[8] = {0, 0, 0, 0, 0, 0, 0, static_cast<unsigned char>(kind)};
  SHA_CTX ctx;
  unsigned char md[20];
  SHA1_Init(&ctx);
  SHA1_Update(&ctx, g_d1, 20);
  SHA1_Update(&ctx, g_d2, 20);
  SHA1_Update(&ctx, kind_be, 8);
  SHA1_Update(&ctx, label, std::strlen(label));
  SHA1_Final(md, &ctx);
  static const char kHex[] = "0123456789ABCDEF";
  for (int i = 0; i < 20; ++i) {
    name[2 * i] = kHex[md[i] >> 4];
    name[2 * i + 1] = kHex[md[i] & 15];
  }
  name[40] = 0;
  char path[4096];
  const size_t n = std::strlen(dir);
  std::memcpy(path, dir, n);
  std::memcpy(path + n, name, 40);
  std::memcpy(path + n + 40, ".qtn", 5);
  bool present = false;
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd >= 0) {
    present = true;
    close(fd);
  }
  std::memcpy(path + n + 40, ".meta", 6);
  const long now = time(nullptr);
  if (present) {
    fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd >= 0) {
      unsigned char r[16];
      const ssize_t got = read(fd, r, 16);
      close(fd);
      if (got == 16) {
        const std::uint32_t check = std::uint32_t(r[0]) << 24 | r[1] << 16 | r[2] << 8 | r[3];
        std::uint64_t ts = 0;
        for (int i = 8; i < 16; ++i) ts = ts << 8 | r[i];
        if (check == (std::uint32_t(ts >> 32) ^ std::uint32_t(ts) ^ kMask) &&
            (now - static_cast<long>(ts)) / 60 <= static_cast<long>(window)) {
          return QCF_S_RECENT;
        }
      }
    }
  }
  unsigned char r[16] = {};
  const std::uint64_t ts = static_cast<std::uint64_t>(now);
  const std::uint32_t check = std::uint32_t(ts >> 32) ^ std::uint32_t(ts) ^ kMask;
  for (int i = 0; i < 4; ++i) r[i] = static_cast<unsigned char>(check >> (24 - 8 * i));
  for (int i = 0; i < 8; ++i) r[8 + i] = static_cast<unsigned char>(ts >> (56 - 8 * i));
  fd = open(path, O_WRONLY | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) return QCF_E_META_WRITE_FAILED;
  const bool ok = pwrite(fd, r, 16, 0) == 16 && ftruncate(fd, 16) == 0;
  close(fd);
  if (!ok) return QCF_E_META_WRITE_FAILED;
  return present ? QCF_S_RENEWED : QCF_E_QTN_MISSING;
}

int projectQuery(const char *dir, unsigned long kind, const char *label, unsigned long window, char *name) {
  unsigned long size = totalCopyNameByteLen;
  return query_copy_file(dir, g_d1, g_d2, kind, label, window, &size, name);
}

using QueryFn = int (*)(const char *, unsigned long, const char *, unsigned long, char *);

// Each path uses its own kind, so each has its own copy name and files.
enum Path { kRecent = 0, kMissing = 1, kRenewed = 2 };

std::string stemFor(unsigned long kind) {
  char name[totalCopyNameByteLen];
  projectQuery(g_dir.c_str(), kind, kLabel, 10, name);
  return g_dir + name;
}

// An hour-old record, so the next query must renew it.
void ageMeta(int fd) {
  const std::uint64_t ts = static_cast<std::uint64_t>(time(nullptr) - 3600);
  const std::uint32_t check = std::uint32_t(ts >> 32) ^ std::uint32_t(ts) ^ kMask;
  unsigned char r[16] = {};
  for (int i = 0; i < 4; ++i) r[i] = static_cast<unsigned char>(check >> (24 - 8 * i));
  for (int i = 0; i < 8; ++i) r[8 + i] = static_cast<unsigned char>(ts >> (56 - 8 * i));
  if (pwrite(fd, r, 16, 0) != 16) std::abort();
}

void runPath(benchmark::State &state, QueryFn fn, Path path, int expected) {
  char name[totalCopyNameByteLen];
  const std::string meta = stemFor(path) + ".meta";
  const int fd = path == kRenewed ? open(meta.c_str(), O_WRONLY) : -1;
  for (auto _ : state) {
    if (fd >= 0) ageMeta(fd);  // the same extra work on both sides
    if (fn(g_dir.c_str(), path, kLabel, 10, name) != expected) {
      state.SkipWithError("unexpected status");
      break;
    }
  }
  if (fd >= 0) close(fd);
}

void BM_Project_Recent(benchmark::State &s) { runPath(s, projectQuery, kRecent, QCF_S_RECENT); }
void BM_Bare_Recent(benchmark::State &s) { runPath(s, bareQuery, kRecent, QCF_S_RECENT); }
void BM_Project_Missing(benchmark::State &s) { runPath(s, projectQuery, kMissing, QCF_E_QTN_MISSING); }
void BM_Bare_Missing(benchmark::State &s) { runPath(s, bareQuery, kMissing, QCF_E_QTN_MISSING); }
void BM_Project_Renewed(benchmark::State &s) { runPath(s, projectQuery, kRenewed, QCF_S_RENEWED); }
void BM_Bare_Renewed(benchmark::State &s) { runPath(s, bareQuery, kRenewed, QCF_S_RENEWED); }

// Repeated (interleaved at run time, see main) and the medians compared.
BENCHMARK(BM_Project_Recent)->Repetitions(9)->MinTime(0.2);
BENCHMARK(BM_Bare_Recent)->Repetitions(9)->MinTime(0.2);
BENCHMARK(BM_Project_Missing)->Repetitions(9)->MinTime(0.2);
BENCHMARK(BM_Bare_Missing)->Repetitions(9)->MinTime(0.2);
BENCHMARK(BM_Project_Renewed)->Repetitions(9)->MinTime(0.2);
BENCHMARK(BM_Bare_Renewed)->Repetitions(9)->MinTime(0.2);

class RatioReporter : public benchmark::ConsoleReporter {
 public:
  // Plain text: the ratio lines follow the table and must not inherit colour codes.
  RatioReporter() : ConsoleReporter(OO_None) {}
  void ReportRuns(const std::vector<Run> &runs) override {
    for (const Run &r : runs) {
      if (r.run_type == Run::RT_Iteration && r.iterations > 0) {
        times_[r.run_name.function_name].push_back(r.GetAdjustedRealTime());
      }
    }
    ConsoleReporter::ReportRuns(runs);
  }
  double median(const std::string &name) {
    auto v = times_[name];
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
  }

 private:
  std::map<std::string, std::vector<double>> times_;
};

}  // namespace

int main(int argc, char **argv) {
  g_dir = nq_test::MakeTempDir("qtn_bench");
  if (g_dir.empty()) return 1;
  g_dir += "/";
  for (int i = 0; i < 20; ++i) {
    g_d1[i] = static_cast<unsigned char>(7 * i);
    g_d2[i] = static_cast<unsigned char>(13 * i + 1);
  }
  // Present copies for the recent and renewed paths; none for the missing one.
  for (Path p : {kRecent, kRenewed}) {
    const std::string stem = stemFor(p);
    close(open((stem + ".qtn").c_str(), O_WRONLY | O_CREAT, 0644));
    char name[totalCopyNameByteLen];
    projectQuery(g_dir.c_str(), p, kLabel, 10, name);  // writes the meta file
  }
  // Interleave the repetitions of project and bare runs so drift hits both.
  std::vector<char *> args(argv, argv + argc);
  char interleave[] = "--benchmark_enable_random_interleaving=true";
  args.insert(args.begin() + 1, interleave);
  int nargs = static_cast<int>(args.size());
  benchmark::Initialize(&nargs, args.data());
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  for (const char *path : {"Recent", "Missing", "Renewed"}) {
    const double project = reporter.median(std::string("BM_Project_") + path);
    const double bare = reporter.median(std::string("BM_Bare_") + path);
    if (project > 0 && bare > 0) {
      std::printf("ratio: %.2f  query_copy_file calls/s over bare calls/s, copy %s (%.2f us vs %.2f us)\n",
                  bare / project, path, project / 1000.0, bare / 1000.0);
    }
  }
  nq_test::RemoveTree(g_dir);
  return 0;
}
