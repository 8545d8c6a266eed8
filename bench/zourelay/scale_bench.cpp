// How the relay grows with the number of components, with nginx serving on
// 127.0.0.1 (started by the loopback test servers' script). For sources of
// 10,000 and 100,000 components, as `zourelay_mksource --components N`
// writes them:
//
//  download  what update.patterns runs: ZOURELAY_GetInformation, then
//            ZOURELAY_Duplicate of the components offered, into an empty
//            repository.
//  poll      the same calls again, the source unchanged and every package
//            in the repository; also the bytes the process read meanwhile
//            (rchar of /proc/self/io) against the bytes of the packages.
//  curl      one curl process asking for the same server.ini with its ETag
//            (a 304), spawned directly.
//
// Prints "ratio: X.XX" lines at the end: download and poll at 100,000 over
// 10,000 (linear is 10; target <= 12 each), the 10,000 poll over one curl
// 304 (target <= 3) and the poll's bytes read over the packages' bytes
// (target < 0.01). Wall times; downloads once, polls and curl medians of 5.
// On a shared machine the wall times also carry the web server's and the
// other tenants' load, so the CPU time (user and system) the relay's own
// process spent on each download and poll is printed and compared too.
// ZOURELAY_SCALE_LARGE and ZOURELAY_SCALE_BYTES change 100,000 and the
// package payload (1024 bytes); ZOURELAY_SCALE_POLLS the number of polls
// (5), so that a profiler attached after a download sees polls alone.
#include "samples.h"
#include "nq_test_loopback.h"
#include "nq_test_temp.h"

#include <zourelay/zourelay.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

extern char **environ;

namespace {

using Clock = std::chrono::steady_clock;

std::string readText(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

void run(const std::string &command) {
  if (system(command.c_str()) != 0) {
    fprintf(stderr, "zourelay_scale_bench: failed: %s\n", command.c_str());
    exit(1);
  }
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

double since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

std::wstring wide(const std::string &s) { return std::wstring(s.begin(), s.end()); }

// Bytes this process has read through read(2) and the like so far.
unsigned long long bytesRead() {
  std::istringstream in(readText("/proc/self/io"));
  for (std::string line; std::getline(in, line);)
    if (line.rfind("rchar: ", 0) == 0) return strtoull(line.c_str() + 7, nullptr, 10);
  return 0;
}

// CPU time (user and system) this process has used so far, in seconds.
double cpuTime() {
  struct rusage r;
  getrusage(RUSAGE_SELF, &r);
  return double(r.ru_utime.tv_sec + r.ru_stime.tv_sec) + double(r.ru_utime.tv_usec + r.ru_stime.tv_usec) / 1e6;
}

// What update.patterns does: ask for the offer, then download it. cpu
// receives the CPU time it took.
double patterns(const std::string &repo, const std::string &url, double *cpu = nullptr) {
  double c0 = cpuTime();
  auto t0 = Clock::now();
  ZOURELAY_Context *ctx = nullptr;
  if (ZOURELAY_CreateContext(&ctx, wide(repo).c_str()) <= 0) exit(1);
  std::wstring u = wide(url);
  ZOURELAY_Source source{&u[0], 0, 0, nullptr};
  ZOURELAY_Information *offer = nullptr, *info = nullptr;
  ZOURELAY_Status status = ZOURELAY_GetInformation(ctx, nullptr, 0, &source, 1, &offer);
  if (status > 0) status = ZOURELAY_Duplicate(ctx, offer->products, offer->count, &source, 1, &info);
  ZOURELAY_DestroyData(offer);
  ZOURELAY_DestroyData(info);
  ZOURELAY_DestroyContext(ctx);
  if (status <= 0) {
    fprintf(stderr, "zourelay_scale_bench: download failed with %d\n", int(status));
    exit(1);
  }
  if (cpu) *cpu = cpuTime() - c0;
  return since(t0);
}

double curl304(const std::string &url, const std::string &etag) {
  std::string header = "If-None-Match: " + etag;
  const char *argv[] = {"curl", "-s", "-o", "/dev/null", "-H", header.c_str(), url.c_str(), nullptr};
  auto t0 = Clock::now();
  pid_t pid = 0;
  int status = 0;
  if (posix_spawnp(&pid, "curl", nullptr, nullptr, const_cast<char **>(argv), environ) != 0 ||
      waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    fprintf(stderr, "zourelay_scale_bench: curl failed\n");
    exit(1);
  }
  return since(t0);
}

std::string etagOf(const std::string &url) {
  FILE *p =
      popen(("curl -s -o /dev/null -D - '" + url + "' | sed -n 's/^[Ee][Tt]ag: //p' | tr -d '\\r'").c_str(), "r");
  char line[256] = {0};
  if (!p || !fgets(line, sizeof line, p)) exit(1);
  pclose(p);
  std::string tag = line;
  while (!tag.empty() && (tag.back() == '\n' || tag.back() == '\r')) tag.pop_back();
  return tag;
}

struct Figures {
  double download = 0, poll = 0, curl = 0, downloadCpu = 0, pollCpu = 0;
  unsigned long long pollRead = 0, packageBytes = 0;
};

Figures measure(const std::string &root, const std::string &base, size_t count, size_t bytes, size_t pollCount) {
  Figures f;
  std::string name = "c" + std::to_string(count), repo = root + "/repo-" + name;
  auto t0 = Clock::now();
  zourelay::samples::SampleOptions options;
  options.bulkCount = count;
  options.packageBytes = bytes;
  std::string error;
  if (!zourelay::samples::writeSampleSource(root + "/site/" + name, options, &error)) {
    fprintf(stderr, "zourelay_scale_bench: %s\n", error.c_str());
    exit(1);
  }
  // Flushed before anything is timed: the writeback of the source just
  // written, which grows with it, is no part of the relay's download.
  int site = open((root + "/site/" + name).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (site < 0 || syncfs(site) != 0) exit(1);
  close(site);
  fprintf(stderr, "%zu components: source written in %.1f s\n", count, since(t0));
  run("mkdir '" + repo + "'");
  std::string url = base + name + "/";
  f.download = patterns(repo, url, &f.downloadCpu);
  fprintf(stderr, "%zu components: downloaded in %.2f s\n", count, f.download);
  std::vector<double> polls, curls, pollCpus(pollCount);
  std::string etag = etagOf(url + "server.ini");
  for (size_t i = 0; i < pollCount; ++i) {
    unsigned long long before = bytesRead();
    polls.push_back(patterns(repo, url, &pollCpus[i]));
    f.pollRead = bytesRead() - before;
    curls.push_back(curl304(url + "server.ini", etag));
  }
  f.poll = median(polls);
  f.curl = median(curls);
  f.pollCpu = median(pollCpus);
  std::istringstream in(readText(repo + "/server.ini"));
  for (std::string line; std::getline(in, line);)
    if (line.rfind("size = ", 0) == 0) f.packageBytes += strtoull(line.c_str() + 7, nullptr, 10);
  printf(
      "%zu components of %zu bytes: download %.2f s (CPU %.2f s); unchanged poll %.4f s (CPU %.4f s), read %llu"
      " of %llu package bytes; curl 304 %.4f s\n",
      count, bytes, f.download, f.downloadCpu, f.poll, f.pollCpu, f.pollRead, f.packageBytes, f.curl);
  fflush(stdout);
  nq_test::RemoveTree(repo);
  nq_test::RemoveTree(root + "/site/" + name);
  return f;
}

size_t fromEnvironment(const char *name, size_t fallback) {
  const char *v = getenv(name);
  return v && *v ? size_t(strtoull(v, nullptr, 10)) : fallback;
}

}  // namespace

int main() {
  std::string root = nq_test::MakeTempDir("zourelay_scale_bench");
  if (root.empty()) return 1;
  std::string state = root + "/servers";
  run("mkdir '" + root + "/site'");
  run("python3 " NQ_LOOPBACK_SERVERS " start --dir '" + state + "' --root '" + root +
      "/site' --what nginx --lifetime 900 --watch-pid " + std::to_string(getpid()) + " >/dev/null");
  nq_test::LoopbackSettings env = nq_test::ReadLoopbackSettings(state + "/servers.env");
  std::string base = "http://127.0.0.1:" + env["HTTP_PORT"] + "/";
  if (ZOURELAY_Startup(0) <= 0) return 1;
  size_t bytes = fromEnvironment("ZOURELAY_SCALE_BYTES", 1024);
  size_t large = fromEnvironment("ZOURELAY_SCALE_LARGE", 100000);
  size_t polls = std::max<size_t>(1, fromEnvironment("ZOURELAY_SCALE_POLLS", 5));
  Figures small = measure(root, base, 10000, bytes, polls);
  Figures big = measure(root, base, large, bytes, polls);
  run("python3 " NQ_LOOPBACK_SERVERS " stop --dir '" + state + "' >/dev/null");
  nq_test::RemoveTree(root);
  double scale = double(large) / 10000.0;
  printf("ratio: %.2f  (download: %zu / 10,000 components, wall time; linear %.0f, target <= %.0f)\n",
         big.download / small.download, large, scale, scale * 1.2);
  printf("ratio: %.2f  (unchanged poll: %zu / 10,000 components, wall time; linear %.0f, target <= %.0f)\n",
         big.poll / small.poll, large, scale, scale * 1.2);
  printf("ratio: %.2f  (download: %zu / 10,000 components, CPU time of the relay's process; linear %.0f)\n",
         big.downloadCpu / small.downloadCpu, large, scale);
  printf("ratio: %.2f  (unchanged poll: %zu / 10,000 components, CPU time of the relay's process; linear %.0f)\n",
         big.pollCpu / small.pollCpu, large, scale);
  printf("ratio: %.2f  (unchanged poll of 10,000 components / one curl 304 process, wall time, target <= 3)\n",
         small.poll / small.curl);
  printf("ratio: %.4f  (bytes read by that poll / bytes of its packages, target < 0.01)\n",
         double(small.pollRead) / double(small.packageBytes));
  return 0;
}
