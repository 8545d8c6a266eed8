// Extraction of plugin packages by the agent (NqaCore::Unzip with the
// installation pass's entry callback) against `bsdtar -xf` and Info-ZIP
// `unzip -o` of the same archive into a fresh folder. Three shapes, 50 MB of
// content each: 2,000 deflated files, one stored file, one deflated file.
// In each round the three extractors run in turn, so drift hits all alike.
//
// Prints "ratio: X.XX" lines (median agent time over median bsdtar time, and
// over unzip) for every shape. "pass" is the whole installation pass on the
// package (staging folder, moves into place, the file system flushed before
// the first move and the folders synced after, the event stored): its ratio
// to the bare extraction is the cost of installing all or nothing and
// durably; "bsdtar+sync" is what an administrator would do for the same
// durability.
#include <sys/stat.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <random>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <wx/init.h>
#include <wx/log.h>

#include "agent_logic.h"
#include "nq_test_temp.h"
#include "nqa_core/nqa_core.h"
#include "nqa_core/unzip.h"
#include "plugins.h"
#include "zip_writer.h"

namespace {

constexpr size_t kTotalBytes = 50u << 20;
constexpr int kManyFiles = 2000;

// Text with the redundancy of source and configuration files (deflate
// shrinks it about threefold): slices of one random block of words, longer
// than deflate's window, so that no file repeats within what deflate sees.
class TextSource {
 public:
  TextSource() : rng_(1180) {
    static const char* const kWords[] = {"plugin", "agent", "return", "local", "function", "end",    "if",
                                         "then",   "table", "string", "value", "key",      "0x7f3a", "config",
                                         "path",   "else",  "for",    "in",    "pairs",    "nil",    "true",
                                         "false",  "=",     "(",      ")",     "{",        "}"};
    std::uniform_int_distribution<size_t> pick(0, sizeof(kWords) / sizeof(kWords[0]) - 1);
    while (block_.size() < kBlock) {
      block_ += kWords[pick(rng_)];
      block_ += (rng_() % 11 == 0) ? "\n" : " ";
      if (rng_() % 7 == 0) block_ += std::to_string(rng_() % 10000) + " ";
    }
    block_.resize(kBlock);
  }
  std::string Take(size_t size) {
    std::string out;
    out.reserve(size);
    size_t at = rng_() % kBlock;
    while (out.size() < size) {
      const size_t n = std::min(size - out.size(), kBlock - at);
      out.append(block_, at, n);
      at = 0;
    }
    return out;
  }

 private:
  static constexpr size_t kBlock = 1u << 20;
  std::mt19937 rng_;
  std::string block_;
};

struct Shape {
  const char* name;
  std::string archive;
};

std::string g_root;
std::vector<Shape> g_shapes;
std::map<std::string, std::map<std::string, std::vector<double>>> g_millis;  // shape -> tool -> times

void MakeArchives() {
  g_root = nq_test::MakeTempDir("nqa_plugin_bench");
  if (g_root.empty()) {
    perror(nq_test::TempBase().c_str());
    exit(1);
  }
  mkdir((g_root + "/work").c_str(), 0700);  // the pass stores its event there
  TextSource text;
  std::vector<ziptest::Item> many;
  for (int i = 0; i < kManyFiles; ++i)
    many.push_back(ziptest::File("lib/part" + std::to_string(i / 100) + "/file" + std::to_string(i) + ".lua",
                                 text.Take(kTotalBytes / kManyFiles), true));
  const std::string big = text.Take(kTotalBytes);
  const std::pair<const char*, std::vector<ziptest::Item>> shapes[] = {
      {"2000 files", many},
      {"stored", {ziptest::File("data/big.bin", big, false)}},
      {"deflated", {ziptest::File("data/big.txt", big, true)}},
  };
  for (const auto& s : shapes) {
    const std::string path = g_root + "/" + std::to_string(g_shapes.size()) + ".nqp";
    ziptest::WriteFile(path, ziptest::Build(s.second));
    g_shapes.push_back({s.first, path});
  }
}

bool RunTool(const std::vector<std::string>& argv) {
  const pid_t pid = fork();
  if (pid == 0) {
    const int devnull = open("/dev/null", O_RDWR);
    dup2(devnull, 1);
    dup2(devnull, 2);
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    execvp(args[0], args.data());
    _exit(127);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// The installation pass over a folder holding the package (a hard link).
bool AgentPass(const std::string& archive, const std::string& dest) {
  const std::string package = dest + "/Kit-Bench-SunOS_5.11-" + nqa::kAgentRelease.Text().utf8_string() +
                              "-1.sparc.nqp";
  if (link(archive.c_str(), package.c_str()) != 0) return false;
  NqaCore::CDom* dom = NqaCore::CDom::New(nullptr, nullptr, nullptr, false);
  dom->SetWx("app.path.bin", wxString::FromUTF8(dest));
  dom->SetWx("app.path.work", wxString::FromUTF8(g_root + "/work"));
  auto accept = [](void*, wxZipEntry* entry, const wxString*) { return nqa::AcceptPluginEntry(entry); };
  nqa::InstallPluginPackages(*dom, nqa::kAgentRelease, accept, nullptr);
  dom->Release();
  return access((package + ".done").c_str(), F_OK) == 0;
}

bool AgentUnzip(const std::string& archive, const std::string& dest) {
  auto accept = [](void*, wxZipEntry* entry, const wxString*) { return nqa::AcceptPluginEntry(entry); };
  return NqaCore::Unzip(wxFileName(archive), wxFileName::DirName(dest), accept, nullptr);
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

void BM_InstallPackage(benchmark::State& state) {
  const Shape& shape = g_shapes[static_cast<size_t>(state.range(0))];
  auto& times = g_millis[shape.name];
  const std::string dest = g_root + "/out";
  const std::vector<std::pair<std::string, std::vector<std::string>>> tools = {
      {"agent", {}},
      {"bsdtar", {"bsdtar", "-xf", shape.archive, "-C", dest}},
      {"unzip", {"unzip", "-o", "-qq", shape.archive, "-d", dest}},
      {"pass", {}},
      {"bsdtar+sync", {"sh", "-c", "bsdtar -xf \"$0\" -C \"$1\" && sync", shape.archive, dest}},
  };
  for (auto _ : state) {
    for (const auto& tool : tools) {
      state.PauseTiming();
      nq_test::RemoveTree(dest);
      mkdir(dest.c_str(), 0755);
      sync();
      state.ResumeTiming();
      const auto start = std::chrono::steady_clock::now();
      const bool ok = tool.first == "agent"  ? AgentUnzip(shape.archive, dest)
                      : tool.first == "pass" ? AgentPass(shape.archive, dest)
                                             : RunTool(tool.second);
      const auto end = std::chrono::steady_clock::now();
      if (!ok) {
        state.SkipWithError((tool.first + " failed").c_str());
        return;
      }
      times[tool.first].push_back(std::chrono::duration<double, std::milli>(end - start).count());
    }
  }
  state.SetLabel(shape.name);
  for (const char* tool : {"agent", "bsdtar", "unzip", "pass", "bsdtar+sync"})
    state.counters[std::string(tool) + "_ms"] = Median(times[tool]);
}
BENCHMARK(BM_InstallPackage)->DenseRange(0, 2)->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  wxInitializer wx;
  wxLog::SetLogLevel(wxLOG_Warning);
  MakeArchives();
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  for (const Shape& s : g_shapes) {
    auto& t = g_millis[s.name];
    if (t["agent"].empty()) continue;
    printf("%-10s agent/bsdtar ratio: %.2f\n", s.name, Median(t["agent"]) / Median(t["bsdtar"]));
    printf("%-10s agent/unzip  ratio: %.2f\n", s.name, Median(t["agent"]) / Median(t["unzip"]));
    printf("%-10s bsdtar/unzip ratio: %.2f\n", s.name, Median(t["bsdtar"]) / Median(t["unzip"]));
    printf("%-10s pass/agent   ratio: %.2f\n", s.name, Median(t["pass"]) / Median(t["agent"]));
    printf("%-10s pass/bsdtar+sync ratio: %.2f\n", s.name, Median(t["pass"]) / Median(t["bsdtar+sync"]));
  }
  nq_test::RemoveTree(g_root);
  return 0;
}
