// Benchmarks of the core library against what a user would otherwise run:
//  - requiring 200 small modules through the archive searcher vs Lua's own
//    searcher over the same files unpacked on disk, with one path template,
//    and vs the same searcher written over libzip instead of our ZIP reader
//    (the question being whether our reader is worth keeping);
//  - Unzip vs `bsdtar -xf` on 2,000 files / 50 MB, one stored 50 MB file and
//    one deflated 50 MB file, and vs a bare extraction over libzip (the
//    question being, again, whether our reader is worth keeping).
// Prints "ratio: X.XX" lines (project time / baseline time).
#include <benchmark/benchmark.h>
#include <lua.hpp>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <zip.h>

#include <cstdio>
#include <map>
#include <random>
#include <string>
#include <unordered_map>
#include <vector>

#include <wx/init.h>
#include <wx/log.h>

#include "nqa_core/dom.h"
#include "nqa_core/unzip.h"
#include "test_support.h"
#include "zip_writer.h"

extern char** environ;

namespace {

testsupport::TempDir* g_tmp;
constexpr int kModules = 200;

std::string ModuleSource(int i) {
  // About 500 bytes of ordinary Lua: a table of functions and a constant.
  std::string s = "local M = {}\nM.name = 'mod" + std::to_string(i) + "'\n";
  for (int f = 0; f < 6; ++f)
    s += "function M.f" + std::to_string(f) + "(a, b)\n  local t = {a, b, " + std::to_string(f) +
         "}\n  return #t + (a or 0) * (b or 1)\nend\n";
  return s + "return M\n";
}

std::string RequireAll() {
  std::string code;
  for (int i = 0; i < kModules; ++i) code += "require('mods.m" + std::to_string(i) + "')\n";
  return code;
}

void PrepareModules() {
  std::vector<ziptest::Item> items;
  mkdir((*g_tmp / "disk").c_str(), 0755);
  mkdir((*g_tmp / "disk/mods").c_str(), 0755);
  for (int i = 0; i < kModules; ++i) {
    const std::string src = ModuleSource(i);
    items.push_back(ziptest::File("mods/m" + std::to_string(i) + ".lua", src, true));
    testsupport::WriteText(*g_tmp / ("disk/mods/m" + std::to_string(i) + ".lua"), src);
  }
  ziptest::WriteFile(*g_tmp / "mods.nqe", ziptest::Build(items));
}

lua_State* NewState() {
  lua_State* L = luaL_newstate();
  luaL_openlibs(L);
  const std::string path = *g_tmp / "disk/?.lua";
  lua_getglobal(L, "package");
  lua_pushstring(L, path.c_str());
  lua_setfield(L, -2, "path");
  lua_pop(L, 1);
  return L;
}

void RunRequires(benchmark::State& state, lua_State* L, const std::string& code) {
  if (luaL_dostring(L, code.c_str()) != 0) {
    state.SkipWithError(lua_tostring(L, -1));
  }
}

void BM_RequireFromDisk(benchmark::State& state) {
  const std::string code = RequireAll();
  for (auto _ : state) {
    lua_State* L = NewState();
    RunRequires(state, L, code);
    lua_close(L);
  }
}

void BM_RequireFromArchive(benchmark::State& state) {
  const std::string code = RequireAll();
  NqaCore::CDom* dom = NqaCore::CDom::New(nullptr, nullptr, nullptr, true);
  dom->Set("app.lua.zippath", *g_tmp / "mods.nqe");
  // The modules are not on disk for this run: only the archive can serve them.
  const std::string hidden = *g_tmp / "disk.hidden";
  rename((*g_tmp / "disk").c_str(), hidden.c_str());
  for (auto _ : state) {
    lua_State* L = NewState();
    dom->RegisterLoader(L);
    RunRequires(state, L, code);
    lua_close(L);
  }
  rename(hidden.c_str(), (*g_tmp / "disk").c_str());
  dom->Release();
}

// The archive searcher as it would be over libzip: the archive opened and its
// ".lua" names indexed once per state, "a/b.lua" then "a/b/init.lua", source
// text only. libzip checks each entry's CRC when the data is read to its end.
struct LibzipSearcher {
  zip_t* archive = nullptr;
  std::unordered_map<std::string, zip_uint64_t> index;
};

int LibzipSearch(lua_State* L) {
  auto* s = static_cast<LibzipSearcher*>(lua_touserdata(L, lua_upvalueindex(1)));
  std::string base = luaL_checkstring(L, 1);
  for (char& c : base)
    if (c == '.') c = '/';
  auto hit = s->index.find(base + ".lua");
  if (hit == s->index.end()) hit = s->index.find(base + "/init.lua");
  if (hit == s->index.end()) {
    lua_pushstring(L, "\n\tno entry in the archive");
    return 1;
  }
  zip_stat_t st;
  zip_file_t* f = nullptr;
  std::string code;
  bool ok = zip_stat_index(s->archive, hit->second, 0, &st) == 0 &&
            (f = zip_fopen_index(s->archive, hit->second, 0)) != nullptr;
  if (ok) {
    code.resize(st.size);
    ok = zip_fread(f, code.data(), st.size) == static_cast<zip_int64_t>(st.size);
  }
  if (f != nullptr) zip_fclose(f);
  if (!ok || luaL_loadbufferx(L, code.data(), code.size(), ("@" + hit->first).c_str(), "t") != LUA_OK)
    return luaL_error(L, "cannot load %s", hit->first.c_str());
  lua_pushstring(L, hit->first.c_str());
  return 2;
}

int LibzipSearcherGc(lua_State* L) {
  auto* s = static_cast<LibzipSearcher*>(lua_touserdata(L, 1));
  if (s->archive != nullptr) zip_discard(s->archive);
  s->~LibzipSearcher();
  return 0;
}

// Opens the archive and puts the searcher at position 2 of package.searchers,
// where CDom::RegisterLoader puts ours.
bool RegisterLibzipSearcher(lua_State* L, const std::string& path) {
  lua_getglobal(L, "package");
  lua_getfield(L, -1, "searchers");
  auto* s = new (lua_newuserdata(L, sizeof(LibzipSearcher))) LibzipSearcher();
  lua_newtable(L);
  lua_pushcfunction(L, LibzipSearcherGc);
  lua_setfield(L, -2, "__gc");
  lua_setmetatable(L, -2);
  int err = 0;
  s->archive = zip_open(path.c_str(), ZIP_RDONLY, &err);
  if (s->archive == nullptr) {
    lua_pop(L, 3);
    return false;
  }
  const zip_int64_t count = zip_get_num_entries(s->archive, 0);
  for (zip_int64_t i = 0; i < count; ++i) {
    const std::string name = zip_get_name(s->archive, static_cast<zip_uint64_t>(i), ZIP_FL_ENC_RAW);
    if (name.size() > 4 && name.compare(name.size() - 4, 4, ".lua") == 0)
      s->index.emplace(name, static_cast<zip_uint64_t>(i));
  }
  lua_pushcclosure(L, LibzipSearch, 1);
  const int n = static_cast<int>(lua_rawlen(L, -2));
  for (int i = n; i >= 2; --i) {
    lua_rawgeti(L, -2, i);
    lua_rawseti(L, -3, i + 1);
  }
  lua_rawseti(L, -2, 2);
  lua_pop(L, 2);
  return true;
}

void BM_RequireFromArchiveLibzip(benchmark::State& state) {
  const std::string code = RequireAll();
  const std::string hidden = *g_tmp / "disk.hidden";
  rename((*g_tmp / "disk").c_str(), hidden.c_str());
  for (auto _ : state) {
    lua_State* L = NewState();
    if (!RegisterLibzipSearcher(L, *g_tmp / "mods.nqe")) state.SkipWithError("zip_open failed");
    RunRequires(state, L, code);
    lua_close(L);
  }
  rename(hidden.c_str(), (*g_tmp / "disk").c_str());
}

// --- extraction ---

std::string Payload(size_t size, bool compressible, unsigned seed) {
  std::mt19937 rng(seed);
  std::string s(size, '\0');
  if (compressible) {
    static const char* words[] = {"agent ", "plugin ", "update ", "pattern ", "engine ", "scan ", "file ", "log "};
    size_t i = 0;
    while (i < size) {
      const char* w = words[rng() % 8];
      for (; *w != '\0' && i < size; ++w) s[i++] = *w;
    }
  } else {
    for (auto& c : s) c = static_cast<char>(rng());
  }
  return s;
}

std::map<std::string, std::string> g_archives;

void PrepareArchives() {
  std::vector<ziptest::Item> many;
  for (int i = 0; i < 2000; ++i)
    many.push_back(ziptest::File("d" + std::to_string(i / 100) + "/f" + std::to_string(i) + ".dat",
                                 Payload(25 * 1024, true, static_cast<unsigned>(i)), true));
  g_archives["many"] = *g_tmp / "many.zip";
  ziptest::WriteFile(g_archives["many"], ziptest::Build(many));
  g_archives["stored"] = *g_tmp / "stored.zip";
  ziptest::WriteFile(g_archives["stored"],
                     ziptest::Build({ziptest::File("big.bin", Payload(50 << 20, false, 7))}));
  g_archives["deflated"] = *g_tmp / "deflated.zip";
  ziptest::WriteFile(g_archives["deflated"],
                     ziptest::Build({ziptest::File("big.txt", Payload(50 << 20, true, 9), true)}));
}

void FreshDir(const std::string& dir) {
  if (!nq_test::RemoveTree(dir) || mkdir(dir.c_str(), 0755) != 0) std::abort();
}

void BM_Unzip(benchmark::State& state, const char* which) {
  const std::string out = *g_tmp / "out";
  for (auto _ : state) {
    state.PauseTiming();
    FreshDir(out);
    state.ResumeTiming();
    if (!NqaCore::Unzip(wxFileName(g_archives[which]), wxFileName::DirName(out), nullptr, nullptr))
      state.SkipWithError("Unzip failed");
  }
}

void BM_Bsdtar(benchmark::State& state, const char* which) {
  const std::string out = *g_tmp / "out";
  for (auto _ : state) {
    state.PauseTiming();
    FreshDir(out);
    state.ResumeTiming();
    std::string archive = g_archives[which], dir = out;
    char* argv[] = {const_cast<char*>("bsdtar"),
                    const_cast<char*>("-xf"),
                    archive.data(),
                    const_cast<char*>("-C"),
                    dir.data(),
                    nullptr};
    pid_t pid;
    int status = 0;
    if (posix_spawnp(&pid, "bsdtar", nullptr, nullptr, argv, environ) != 0 || waitpid(pid, &status, 0) < 0 ||
        status != 0)
      state.SkipWithError("bsdtar failed");
  }
}

// The same extraction over libzip, as the relay did it before it shared the
// core library's reader: every entry read through zip_fread and written out,
// its folders made first. No name rules, staging or modes: a lower bound.
void BM_LibzipExtract(benchmark::State& state, const char* which) {
  const std::string out = *g_tmp / "out";
  std::vector<char> buffer(1 << 16);
  for (auto _ : state) {
    state.PauseTiming();
    FreshDir(out);
    state.ResumeTiming();
    int err = 0;
    zip_t* archive = zip_open(g_archives[which].c_str(), ZIP_RDONLY, &err);
    if (archive == nullptr) {
      state.SkipWithError("zip_open failed");
      break;
    }
    const zip_int64_t count = zip_get_num_entries(archive, 0);
    for (zip_int64_t i = 0; i < count; ++i) {
      const std::string name = zip_get_name(archive, static_cast<zip_uint64_t>(i), 0);
      const std::string path = out + "/" + name;
      for (size_t slash = path.find('/', out.size() + 1); slash != std::string::npos;
           slash = path.find('/', slash + 1))
        mkdir(path.substr(0, slash).c_str(), 0755);
      if (name.back() == '/') continue;
      zip_file_t* in = zip_fopen_index(archive, static_cast<zip_uint64_t>(i), 0);
      FILE* f = std::fopen(path.c_str(), "wb");
      zip_int64_t n = 0;
      while (in != nullptr && f != nullptr && (n = zip_fread(in, buffer.data(), buffer.size())) > 0)
        std::fwrite(buffer.data(), 1, static_cast<size_t>(n), f);
      if (f != nullptr) std::fclose(f);
      if (in != nullptr) zip_fclose(in);
      if (in == nullptr || f == nullptr || n < 0) state.SkipWithError("libzip extraction failed");
    }
    zip_discard(archive);
  }
}

class RatioReporter : public benchmark::ConsoleReporter {
 public:
  std::map<std::string, double> real, cpu;
  void ReportRuns(const std::vector<Run>& runs) override {
    // The fastest repetition: on a shared machine other work only ever adds time.
    for (const Run& r : runs) {
      if (r.run_type != Run::RT_Iteration) continue;
      std::string name = r.benchmark_name();
      name = name.substr(0, name.find('/', name.find('/') + 1));  // "group/case", without run options
      auto keepMin = [&](std::map<std::string, double>& m, double v) {
        if (!m.count(name) || v < m[name]) m[name] = v;
      };
      keepMin(real, r.GetAdjustedRealTime());
      keepMin(cpu, r.GetAdjustedCPUTime());
    }
    ConsoleReporter::ReportRuns(runs);
  }
};

}  // namespace

int main(int argc, char** argv) {
  wxInitializer wx;
  testsupport::TempDir tmp;
  g_tmp = &tmp;
  wxLog::EnableLogging(false);
  PrepareModules();
  // Alternating repetitions of the two, so that both see the same machine.
  for (int round = 0; round < 5; ++round) {
    benchmark::RegisterBenchmark("require/disk", BM_RequireFromDisk)->Unit(benchmark::kMicrosecond)->MinTime(0.2);
    benchmark::RegisterBenchmark("require/archive", BM_RequireFromArchive)
        ->Unit(benchmark::kMicrosecond)
        ->MinTime(0.2);
    benchmark::RegisterBenchmark("require/libzip", BM_RequireFromArchiveLibzip)
        ->Unit(benchmark::kMicrosecond)
        ->MinTime(0.2);
  }
  const bool haveBsdtar = std::system("command -v bsdtar >/dev/null 2>&1") == 0;
  if (haveBsdtar) {
    PrepareArchives();
    for (const char* which : {"many", "stored", "deflated"}) {
      benchmark::RegisterBenchmark((std::string("unzip/") + which).c_str(), BM_Unzip, which)
          ->Unit(benchmark::kMillisecond)
          ->Iterations(3);
      benchmark::RegisterBenchmark((std::string("bsdtar/") + which).c_str(), BM_Bsdtar, which)
          ->Unit(benchmark::kMillisecond)
          ->Iterations(3);
      benchmark::RegisterBenchmark((std::string("libzip/") + which).c_str(), BM_LibzipExtract, which)
          ->Unit(benchmark::kMillisecond)
          ->Iterations(3);
    }
  }
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  auto ratio = [&](const char* label, std::map<std::string, double>& times, const std::string& project,
                   const std::string& baseline) {
    if (times.count(project) && times.count(baseline) && times[baseline] > 0)
      std::printf("%s ratio: %.2f\n", label, times[project] / times[baseline]);
  };
  // Both require runs are in this process: CPU time is steadier than wall
  // time on a shared machine. bsdtar is a child process: wall time.
  ratio("require 200 modules, archive searcher vs Lua's searcher on disk (CPU):", reporter.cpu, "require/archive",
        "require/disk");
  ratio("require 200 modules, archive searcher over our ZIP reader vs over libzip (CPU):", reporter.cpu,
        "require/archive", "require/libzip");
  ratio("extract 2,000 files / 50 MB, Unzip vs bsdtar -xf (wall):", reporter.real, "unzip/many", "bsdtar/many");
  ratio("extract one stored 50 MB file, Unzip vs bsdtar -xf (wall):", reporter.real, "unzip/stored",
        "bsdtar/stored");
  ratio("extract one deflated 50 MB file, Unzip vs bsdtar -xf (wall):", reporter.real, "unzip/deflated",
        "bsdtar/deflated");
  for (const char* which : {"many", "stored", "deflated"})
    ratio(
        (std::string("extract ") + which + ", Unzip over our reader vs a bare libzip extraction (wall):").c_str(),
        reporter.real, std::string("unzip/") + which, std::string("libzip/") + which);
  return 0;
}
