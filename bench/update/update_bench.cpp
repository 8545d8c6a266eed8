// Benchmarks of the update module, each against its baseline in the same run:
//
//  list      the module's own share of update.list over a source offering
//            10,000 components (the whole call less the relay library's part)
//            against building the same result table in plain Lua from the
//            same data.
//  patterns  update.patterns fetching 1,000 packages of 64 KiB from a folder
//            source into an empty repository (digest checks included) against
//            cp of the same files.
//
// Prints "ratio: X.XX" lines at the end.
#include "samples.h"
#include "nq_test_temp.h"
#include "update_internal.h"

#include <zourelay/zourelay.h>

#include <benchmark/benchmark.h>

extern "C" {
#include <lauxlib.h>
#include <lua.h>
#include <lualib.h>
}

#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

// Passed to posix_spawnp in CpCommand::run, so that cp sees the same environment as this process.
extern char **environ;

namespace {

using Clock = std::chrono::steady_clock;

// CPU seconds of this process, or of its finished children: the machine is
// shared, and CPU time is what the two sides spend whatever else runs.
double cpuSeconds(int who) {
  struct rusage u;
  getrusage(who, &u);
  // Seconds and microseconds are summed apart and only then joined, so no carry is needed: 1 s
  // 600,000 us user plus 0 s 700,000 us system gives 1 + 1.3 = 2.3. With RUSAGE_CHILDREN the
  // kernel counts a child only once it has been waited for.
  return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) + double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// Folders and the Lua state shared by the benchmarks. There is no destructor: main closes L and
// removes root after the last use.
struct Fixture {
  std::string root, listSource, patternSource, repo, copyDest;
  lua_State *L = nullptr;
  std::vector<std::string> patternFiles;
};

// Built on the first call and kept for the whole process, so the sample sources are written once
// however often the library calls a benchmark. Any failure in the setup aborts, so callers get a
// complete fixture.
Fixture &fixture() {
  static Fixture f = [] {
    Fixture x;
    x.root = nq_test::MakeTempDir("update_bench");
    if (x.root.empty()) abort();
    x.listSource = x.root + "/list";
    x.patternSource = x.root + "/patterns";
    x.repo = x.root + "/repo";
    x.copyDest = x.root + "/copy";
    std::string error;
    zourelay::samples::SampleOptions list;
    list.bulkCount = 10000;
    // The list benchmarks only ask for the offer and fetch no package, so the 10,000 package files
    // need not exist.
    list.writePackages = false;
    zourelay::samples::SampleOptions patterns;
    patterns.bulkCount = 1000;
    patterns.packageBytes = 64 * 1024;
    if (!zourelay::samples::writeSampleSource(x.listSource, list, &error) ||
        !zourelay::samples::writeSampleSource(x.patternSource, patterns, &error)) {
      fprintf(stderr, "%s\n", error.c_str());
      abort();
    }
    x.L = luaL_newstate();
    luaL_openlibs(x.L);
    // The module's folder goes in front of the existing cpath, so this build is found before an
    // installed one there. `update` is made a global because the chunks run later refer to it by
    // that name.
    std::string setup = "package.cpath = '" UPDATE_MODULE_DIR
                        "/?.so;' .. package.cpath\n"
                        "update = require('update')";
    if (luaL_dostring(x.L, setup.c_str()) != LUA_OK) {
      fprintf(stderr, "%s\n", lua_tostring(x.L, -1));
      abort();
    }
    return x;
  }();
  return f;
}

// The chunks passed here return no values, so a successful run leaves the Lua stack as it was.
void run(lua_State *L, const std::string &chunk) {
  if (luaL_dostring(L, chunk.c_str()) != LUA_OK) {
    fprintf(stderr, "%s\n", lua_tostring(L, -1));
    abort();
  }
}

// A nonzero result covers both a failing command and a shell that could not start. Callers put
// paths in single quotes, so a path must not contain one.
void shell(const std::string &command) {
  if (system(command.c_str()) != 0) abort();
}

std::map<std::string, double> g_seconds;  // mean seconds per iteration, by name

// The library may call a benchmark several times while it looks for an iteration count. Each call
// overwrites the entry, so main sees the figure of the last one.
void record(const std::string &name, double total, benchmark::State &state) {
  g_seconds[name] = total / double(state.iterations());
}

// The module's own share of update.list: turning the relay library's answer
// into the result table.
void BM_ListModuleTable(benchmark::State &state) {
  Fixture &f = fixture();
  // BM_ListPlainLua gives update.list this same folder as its repository.
  shell("mkdir -p '" + f.repo + "'");
  // Widened byte by byte, which is right for ASCII paths only. Both strings must outlive the calls
  // below, as source.url points into url.
  std::wstring repo(f.repo.begin(), f.repo.end()), url(f.listSource.begin(), f.listSource.end());
  ZOURELAY_Source source{};
  source.url = &url[0];
  ZOURELAY_Product product{};
  product.item.klass = 1;
  product.item.type = 1;
  product.item.language = product.item.platform = product.item.region = product.item.oem = -1;
  ZOURELAY_Context *ctx = nullptr;
  ZOURELAY_Information *info = nullptr;
  // The query runs once, outside the timing. The counts are checked so that the loop is known to
  // convert one product with 10,000 components, 10,001 entries in all.
  if (ZOURELAY_CreateContext(&ctx, repo.c_str()) <= 0 ||
      ZOURELAY_GetInformation(ctx, &product, 1, &source, 1, &info) <= 0 || info->count != 1 ||
      info->products[0].count != 10000)
    abort();
  // Only the answer is needed from here on; it stays in use after the context is gone and is
  // released by ZOURELAY_DestroyData after the loop.
  ZOURELAY_DestroyContext(ctx);
  // Linux keeps a POSIX semaphore of this name under that path. The result is ignored, so it does
  // not matter if the file is absent.
  unlink("/dev/shm/sem.zourelay");
  lua_State *L = f.L;
  double total = 0;
  for (auto _ : state) {
    double t0 = cpuSeconds(RUSAGE_SELF);
    update::InformationToLua(L, info);
    // Dropping the table and taking a collector step belong to the timed span: building the table
    // creates garbage, and BM_ListPlainLua pays for its own in the same way.
    lua_pop(L, 1);
    lua_gc(L, LUA_GCSTEP, 0);
    total += cpuSeconds(RUSAGE_SELF) - t0;
  }
  ZOURELAY_DestroyData(info);
  record("list_module", total, state);
}

// The same result table built by Lua code from the same numbers.
const char *kPlainLua = R"lua(
local format, floor = string.format, math.floor
local friendlyNames = { [2048] = 'mendra', [536870913] = 'qnt', [536870944] = 'snarel_white',
  [536870976] = 'snarel_black', [536871936] = 'zelk_spyware', [1073741840] = 'pondo_da6',
  [1082130432] = 'vorda_white_list', [1208221798] = 'brimlo' }
local byLanguage = { [4] = 'zelk', [1207992320] = 'murv' }
local languages = { [1] = 'english', [2] = 'china', [4] = 'japan' }
local sixDigits = { [4] = true, [536870944] = true, [536870976] = true, [536871936] = true,
  [1082130432] = true, [1090519040] = true, [1208090624] = true, [1208221732] = true,
  [1208221733] = true, [1208221798] = true, [1208222099] = true }
local engines = { [1207960066] = true, [1207960067] = true, [1207960101] = true,
  [1207960102] = true, [1207960103] = true, [1207960104] = true }
local function minorLeft(m, drop)
  if m == 0 then return '0' end
  local s = format('%04d', m)
  for _ = 1, drop do if s:sub(-1) == '0' then s = s:sub(1, -2) end end
  return s
end
local function minorRight(m, drop)
  local s = tostring(m) .. (m <= 9 and '000' or m <= 99 and '00' or m <= 999 and '0' or '')
  for _ = 1, drop do if s:sub(-1) == '0' then s = s:sub(1, -2) end end
  return s
end
local function display(e)
  local M = e[7]
  if e[1] == 3 and e[8] == 0 and e[9] == 0 then
    if sixDigits[e[2]] then
      local low = M % 100000
      return format('%d.%03d.%02d', floor(M / 100000), floor(low / 100), low % 100)
    end
    return tostring(M)
  end
  local engine = e[1] == 2 and engines[e[2]]
  local drop = (engine or (e[1] == 22 and e[2] == 2213)) and 1 or 3
  local minor = engine and minorRight(e[8], drop) or minorLeft(e[8], drop)
  if e[9] ~= 0 then return format('%d.%s.%d', M, minor, e[9]) end
  return format('%d.%s', M, minor)
end
local function friendly(e)
  if e[1] == 22 then return e[2] == 2213 and 'nqru' or nil end
  if e[1] ~= 3 then return nil end
  local stem = byLanguage[e[2]]
  if stem then return stem .. '_' .. (languages[e[3]] or 'unknown') end
  return friendlyNames[e[2]]
end
local function item(e, isProduct)
  local t = { klass = e[1], type = e[2], language = e[3], platform = e[4], region = e[5], oem = e[6] }
  t.version = display(e)
  if isProduct then
    t.name = format('c%dt%dv%sl%dp%dr%do%d', e[1], e[2],
      format('%d.%s.%d', e[7], minorLeft(e[8], 3), e[9]), e[3], e[4], e[5], e[6])
  else
    t.name = format('c%dt%dl%dp%dr%do%d', e[1], e[2], e[3], e[4], e[5], e[6])
  end
  t.extract = format('c%dt%dv%d.%s.%dl%dp%dr%do%d', e[1], e[2], e[7], minorLeft(e[8], 0), e[9],
    e[3], e[4], e[5], e[6])
  t.friendly = friendly(e)
  return t
end
function bench_plain(products)
  local result, n = {}, 0
  for _, p in ipairs(products) do
    n = n + 1
    local t = item(p, true)
    if t.friendly then result[t.friendly] = t end
    result[n] = t
    for _, c in ipairs(p.components) do
      n = n + 1
      local u = item(c, false)
      if u.friendly then result[u.friendly] = u end
      result[n] = u
    end
  end
  return result
end
)lua";

void BM_ListPlainLua(benchmark::State &state) {
  Fixture &f = fixture();
  lua_State *L = f.L;
  // Defines the global bench_plain. Its version text depends on the entry: a major of 1234567 of a
  // six-digit type becomes 12.345.67, while a minor of 5 becomes 0005 when padded on the left but
  // 500 for the engine types, which pad on the right and drop one zero.
  run(L, kPlainLua);
  // The same numbers as plain Lua data, taken from the module's own answer.
  run(L, "local r = update.list('" + f.repo + "', 'c1t1', '" + f.listSource +
             "')\n"
             "local function nums(t) local v = update.tocomponent(t.extract) \n"
             "  local major, minor, build = t.extract:match('v(%d+)%.(%d+)%.(%d+)')\n"
             "  return { t.klass, t.type, t.language, t.platform, t.region, t.oem, tonumber(major),\n"
             "    tonumber(minor), tonumber(build) } end\n"
             "local p = nums(r[1]); p.components = {}\n"
             "for i = 2, #r do p.components[i - 1] = nums(r[i]) end\n"
             "bench_data = { p }\n"
             "local check = bench_plain(bench_data)\n"
             "for i = 1, #r do for _, k in ipairs({'name', 'extract', 'version', 'friendly', 'klass'}) do\n"
             "  assert(check[i][k] == r[i][k], k .. ' differs at ' .. i) end end");
  double total = 0;
  for (auto _ : state) {
    double t0 = cpuSeconds(RUSAGE_SELF);
    lua_getglobal(L, "bench_plain");
    lua_getglobal(L, "bench_data");
    // An unprotected call: a Lua error here would end the process, but the same call has just
    // succeeded in the check above.
    lua_call(L, 1, 1);
    lua_pop(L, 1);
    lua_gc(L, LUA_GCSTEP, 0);
    total += cpuSeconds(RUSAGE_SELF) - t0;
  }
  record("list_plain", total, state);
}

// cp of the pattern source's packages into dest/packages.
struct CpCommand {
  std::vector<std::string> args;
  std::vector<char *> argv;
  explicit CpCommand(const Fixture &f, const std::string &dest) {
    args.push_back("cp");
    std::string list = "ls '" + f.patternSource + "/packages'";
    FILE *p = popen(list.c_str(), "r");
    char line[512];
    while (p && fgets(line, sizeof line, p)) {
      std::string name(line);
      // Cuts the newline that fgets leaves at the end of the name.
      name.pop_back();
      args.push_back(f.patternSource + "/packages/" + name);
    }
    if (p) pclose(p);
    args.push_back(dest + "/packages/");
    // Taken only when args is complete, because a later push_back could move the strings and leave
    // these pointers dangling.
    for (std::string &a : args) argv.push_back(&a[0]);
    argv.push_back(nullptr);
  }
  void run() {
    pid_t pid;
    if (posix_spawnp(&pid, "cp", nullptr, nullptr, argv.data(), environ) != 0) abort();
    int status = 0;
    // Waiting also adds the child's CPU time to RUSAGE_CHILDREN, which the caller reads next. A
    // nonzero status means a failed exit or a signal.
    if (waitpid(pid, &status, 0) != pid || status != 0) abort();
  }
};

// Takes a copy because it sorts. An even count gives the upper of the two middle values, so 1, 2,
// 3, 4 gives 3; the 21 samples used here give the eleventh.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

// One entry per iteration in each. They are appended to, so repeated runs of the benchmark all
// count towards the medians.
std::vector<double> g_patternsCpu, g_patternsWall, g_cpCpu, g_cpWall;

// Each iteration runs update.patterns into an empty repository (timed) and,
// right after, cp of the same files into an empty folder (timed apart), so
// that both sides see the same load; the ratio uses the medians.
void BM_PatternsAgainstCp(benchmark::State &state) {
  Fixture &f = fixture();
  lua_State *L = f.L;
  std::string repo = f.root + "/patterns_repo", dest = f.root + "/cp_repo";
  // Compiled once, before the loop. The asserts check that each run returns 1,001 entries, the
  // product and its 1,000 components, so an incomplete fetch cannot pass as a fast one.
  run(L, "bench_patterns = function() local r, c = update.patterns('" + repo + "', 'c1t1', '" + f.patternSource +
             "', { jx = true }); assert(c == 1 and #r == 1001) end");
  CpCommand cp(f, dest);
  for (auto _ : state) {
    state.PauseTiming();
    // Without this, the packages would already be in the repository from the second iteration on,
    // and the run would no longer measure a full fetch.
    if (!nq_test::RemoveTree(repo) || !nq_test::RemoveTree(dest)) abort();
    shell("mkdir -p '" + repo + "' '" + dest + "/packages'");
    state.ResumeTiming();
    auto t0 = Clock::now();
    double c0 = cpuSeconds(RUSAGE_SELF);
    lua_getglobal(L, "bench_patterns");
    lua_call(L, 0, 0);
    g_patternsCpu.push_back(cpuSeconds(RUSAGE_SELF) - c0);
    g_patternsWall.push_back(std::chrono::duration<double>(Clock::now() - t0).count());
    // The library's clock stays stopped during cp, so the time it reports covers update.patterns
    // alone; the figures for cp come from the readings below.
    state.PauseTiming();
    t0 = Clock::now();
    // The mkdir shell was waited for before this reading, so the difference holds cp alone.
    c0 = cpuSeconds(RUSAGE_CHILDREN);
    cp.run();
    g_cpCpu.push_back(cpuSeconds(RUSAGE_CHILDREN) - c0);
    g_cpWall.push_back(std::chrono::duration<double>(Clock::now() - t0).count());
    state.ResumeTiming();
  }
}

BENCHMARK(BM_ListModuleTable)->Unit(benchmark::kMillisecond)->MinTime(1.0);
BENCHMARK(BM_ListPlainLua)->Unit(benchmark::kMillisecond)->MinTime(1.0);
// A fixed, odd count: each iteration is a whole download, and the median is then a value really
// measured.
BENCHMARK(BM_PatternsAgainstCp)->Unit(benchmark::kMillisecond)->Iterations(21);

}  // namespace

int main(int argc, char **argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  // Builds the fixture now if no benchmark has run, so the cleanup below works in either case.
  Fixture &f = fixture();
  // A filter on the command line can leave out either benchmark. count() is used because
  // operator[] would insert a zero and the ratio would be printed from it.
  if (g_seconds.count("list_module") && g_seconds.count("list_plain")) {
    printf("list of 10,000 components: module's table %.2f ms CPU, plain Lua %.2f ms CPU\n",
           g_seconds["list_module"] * 1e3, g_seconds["list_plain"] * 1e3);
    printf("ratio: %.2f  (list: module's table building / plain Lua, target <= 1.5)\n",
           g_seconds["list_module"] / g_seconds["list_plain"]);
  }
  if (!g_patternsCpu.empty()) {
    double pc = median(g_patternsCpu), pw = median(g_patternsWall), cc = median(g_cpCpu), cw = median(g_cpWall);
    printf("patterns of 1,000 x 64 KiB: %.2f ms CPU (%.2f ms wall), cp: %.2f ms CPU (%.2f ms wall), medians\n",
           pc * 1e3, pw * 1e3, cc * 1e3, cw * 1e3);
    printf("ratio: %.2f  (patterns / cp, CPU time, target <= 1.5)\n", pc / cc);
    printf("wall-clock ratio on this machine: %.2f\n", pw / cw);
  }
  // Nothing may use f.L or the folders after this point.
  lua_close(f.L);
  nq_test::RemoveTree(f.root);
  return 0;
}
