// Benchmarks of the relay library's web sources, each against curl in the
// same run, with nginx serving on 127.0.0.1 (started by the loopback test
// servers' script):
//
//  fetch  ZOURELAY_Duplicate of 1,000 packages of 64 KiB (the download that
//         update.patterns runs, digest checks and publishing included) into an
//         empty repository, against one curl process fetching the same URLs
//         over one connection into files of a folder. Wall time, medians.
//         Target <= 1.1.
//  poll   a poll of an unchanged source of 10,000 components whose packages
//         the repository holds: the bytes nginx sent for it (target <= 1 KiB)
//         and its wall time against one curl request of the same 304.
//  patch  two tiers: repository A, served by nginx, holds two versions of a
//         10 MiB pattern package 2% apart and the patch between them; B holds
//         the first and updates to the second from A. The bytes nginx sends
//         for that update against those of a full download of the second
//         version into an empty repository (target <= 0.1), and the wall
//         times of the two (target <= 1.5).
//
// Prints "ratio: X.XX" lines at the end.
#include "samples.h"
#include "nq_test_loopback.h"
#include "nq_test_temp.h"

#include <zourelay/zourelay.h>

#include <sys/stat.h>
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
    fprintf(stderr, "relay_http_bench: failed: %s\n", command.c_str());
    exit(1);
  }
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

std::wstring wide(const std::string &s) { return std::wstring(s.begin(), s.end()); }

// Seconds for one ZOURELAY_Duplicate of everything the source offers.
double duplicate(const std::string &repo, const std::string &url, const std::map<int32_t, int64_t> &options = {}) {
  ZOURELAY_Context *ctx = nullptr;
  if (ZOURELAY_CreateContext(&ctx, wide(repo).c_str()) <= 0) exit(1);
  for (const auto &o : options) ZOURELAY_SetOption(ctx, o.first, o.second);
  std::wstring u = wide(url);
  ZOURELAY_Source source{&u[0], 0, 0, nullptr};
  ZOURELAY_Product p;
  memset(&p, 0, sizeof p);
  p.item.klass = 1;
  p.item.type = 1;
  p.item.language = p.item.platform = p.item.region = p.item.oem = -1;
  ZOURELAY_Information *info = nullptr;
  auto t0 = Clock::now();
  ZOURELAY_Status status = ZOURELAY_Duplicate(ctx, &p, 1, &source, 1, &info);
  double seconds = std::chrono::duration<double>(Clock::now() - t0).count();
  ZOURELAY_DestroyData(info);
  ZOURELAY_DestroyContext(ctx);
  if (status <= 0) {
    fprintf(stderr, "relay_http_bench: download failed with %d\n", int(status));
    exit(1);
  }
  return seconds;
}

// Sum of bytes nginx sent for the access log lines after the first `skip`.
long long bytesSent(const std::string &log, size_t skip, size_t *lines) {
  std::istringstream in(readText(log));
  long long total = 0;
  size_t n = 0;
  for (std::string line; std::getline(in, line); ++n) {
    if (n < skip) continue;
    std::istringstream fields(line);
    std::string f;
    for (int i = 0; i < 4 && std::getline(fields, f, '\t'); ++i) {
    }
    total += atoll(f.c_str());
  }
  *lines = n;
  return total;
}

}  // namespace

int main() {
  std::string root = nq_test::MakeTempDir("relay_http_bench");
  if (root.empty()) return 1;
  std::string site = root + "/site", state = root + "/servers";
  std::string error;
  zourelay::samples::SampleOptions bulk;
  bulk.bulkCount = 1000;
  bulk.packageBytes = 64 * 1024;
  zourelay::samples::SampleOptions many;
  many.bulkCount = 10000;
  zourelay::samples::SeriesOptions series;
  series.versions = 2;
  if (mkdir(site.c_str(), 0755) != 0 || !zourelay::samples::writeSampleSource(site + "/bulk", bulk, &error) ||
      !zourelay::samples::writeSampleSource(site + "/many", many, &error) ||
      !zourelay::samples::writeVersionSeries(site + "/series", series, &error)) {
    fprintf(stderr, "relay_http_bench: %s\n", error.c_str());
    return 1;
  }
  run("python3 " NQ_LOOPBACK_SERVERS " start --dir '" + state + "' --root '" + site +
      "' --what nginx --lifetime 600 --watch-pid " + std::to_string(getpid()) + " >/dev/null");
  nq_test::LoopbackSettings env = nq_test::ReadLoopbackSettings(state + "/servers.env");
  std::string base = "http://127.0.0.1:" + env["HTTP_PORT"] + "/";
  std::string log = env["NGINX_ACCESS_LOG"];
  if (ZOURELAY_Startup(0) <= 0) return 1;

  // fetch: the relay against one curl process over one connection.
  std::string config = root + "/curl.config";
  {
    std::ofstream out(config);
    for (const std::string &name : [&] {
           std::vector<std::string> names;
           std::istringstream in(readText(site + "/bulk/server.ini"));
           for (std::string line; std::getline(in, line);)
             if (line.rfind("file = ", 0) == 0) names.push_back(line.substr(7));
           return names;
         }())
      out << "url = \"" << base << "bulk/packages/" << name << "\"\noutput = \"" << root << "/curl/" << name
          << "\"\n";
  }
  std::vector<double> relay, curl;
  for (int i = 0; i < 5; ++i) {
    std::string repo = root + "/repo" + std::to_string(i);
    nq_test::RemoveTree(repo);
    run("mkdir '" + repo + "'");
    relay.push_back(duplicate(repo, base + "bulk/"));
    nq_test::RemoveTree(root + "/curl");
    run("mkdir '" + root + "/curl'");
    auto t0 = Clock::now();
    run("curl -s --fail --config '" + config + "'");
    curl.push_back(std::chrono::duration<double>(Clock::now() - t0).count());
    nq_test::RemoveTree(repo);
    nq_test::RemoveTree(root + "/curl");
  }
  double fetchRatio = median(relay) / median(curl);
  printf("fetch: relay %.3f s, curl %.3f s (medians of %zu, 1000 packages of 64 KiB)\n", median(relay),
         median(curl), relay.size());

  // poll: the repository holds everything, the source is unchanged.
  std::string repo = root + "/poll";
  run("mkdir '" + repo + "'");
  duplicate(repo, base + "many/");
  std::vector<double> polls, curls;
  long long pollBytes = 0;
  for (int i = 0; i < 5; ++i) {
    size_t before = 0, after = 0;
    bytesSent(log, 0, &before);
    polls.push_back(duplicate(repo, base + "many/"));
    pollBytes = bytesSent(log, before, &after);
    std::string etag = "curl -s -o /dev/null -D - '" + base +
                       "many/server.ini' | sed -n 's/^[Ee][Tt]ag: //p' | tr -d '\\r'";
    FILE *p = popen(etag.c_str(), "r");
    char line[256] = {0};
    if (!p || !fgets(line, sizeof line, p)) return 1;
    pclose(p);
    std::string tag = line;
    while (!tag.empty() && (tag.back() == '\n' || tag.back() == '\r')) tag.pop_back();
    auto t0 = Clock::now();
    run("curl -s -o /dev/null -H 'If-None-Match: " + tag + "' '" + base + "many/server.ini'");
    curls.push_back(std::chrono::duration<double>(Clock::now() - t0).count());
  }
  printf("poll: relay %.4f s, curl 304 %.4f s; %lld bytes sent by nginx for the poll\n", median(polls),
         median(curls), pollBytes);

  // patch: B updates from A by patch; a new repository fetches the same
  // version whole.
  std::string a = site + "/A";
  run("mkdir '" + a + "'");
  const std::map<int32_t, int64_t> site_options{{ZOURELAY_OPTION_KEEPCOUNT, 1}, {ZOURELAY_OPTION_BUILDPATCH, 1}};
  duplicate(a, base + "series/v1/", site_options);
  duplicate(a, base + "series/v2/", site_options);
  std::vector<double> patched, whole;
  long long patchedBytes = 0, wholeBytes = 0;
  for (int i = 0; i < 5; ++i) {
    std::string b = root + "/B" + std::to_string(i), c = root + "/C" + std::to_string(i);
    nq_test::RemoveTree(b);
    nq_test::RemoveTree(c);
    run("mkdir '" + b + "' '" + c + "'");
    duplicate(b, base + "series/v1/");
    size_t before = 0, after = 0;
    bytesSent(log, 0, &before);
    patched.push_back(duplicate(b, base + "A/"));
    patchedBytes = bytesSent(log, before, &after);
    whole.push_back(duplicate(c, base + "A/"));
    wholeBytes = bytesSent(log, after, &before);
    if (readText(b + "/server.ini").find("v1000002") == std::string::npos) {
      fprintf(stderr, "relay_http_bench: the patched update did not arrive\n");
      return 1;
    }
    nq_test::RemoveTree(b);
    nq_test::RemoveTree(c);
  }
  printf("patch: update by patch %.3f s, %lld bytes; full download %.3f s, %lld bytes (medians of %zu)\n",
         median(patched), patchedBytes, median(whole), wholeBytes, patched.size());

  run("python3 " NQ_LOOPBACK_SERVERS " stop --dir '" + state + "' >/dev/null");
  nq_test::RemoveTree(root);
  printf("ratio: %.2f  (fetch: relay / curl over one connection, wall time, target <= 1.1)\n", fetchRatio);
  printf("ratio: %.2f  (poll bytes / 1 KiB, target <= 1.0)\n", double(pollBytes) / 1024.0);
  printf("ratio: %.2f  (poll of 10,000 components / one curl 304, wall time)\n", median(polls) / median(curls));
  printf("ratio: %.3f  (v1 to v2 bytes: by patch / full download, target <= 0.1)\n",
         double(patchedBytes) / double(wholeBytes));
  printf("ratio: %.2f  (v1 to v2 wall time: by patch / full download from loopback, target <= 1.5)\n",
         median(patched) / median(whole));
  return 0;
}
