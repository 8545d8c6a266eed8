// nq_agent with --install_plugins, run from a copy in a temporary folder so
// that the packages lie beside the executable: removal, installation, a
// hostile package, and the events in the working folder's event store.
#include <sqlite3.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <utility>

#include <gtest/gtest.h>

#include "nq_test_process.h"
#include "zip_writer.h"
#include "nq_test_temp.h"

namespace nqa::test {

using nq_test::ProgramResult;
using nq_test::RunProgram;
using nq_test::Slurp;

namespace {

namespace fs = std::filesystem;

const std::string kAgent = NQ_AGENT_PATH;
const char kPackage[] = "Kit-Sample-SunOS_5.11-7.3.0-1180.sparc.nqp";

std::vector<std::pair<int, std::string>> Events(const std::string& database) {
  std::vector<std::pair<int, std::string>> out;
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(database.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
    sqlite3_close(db);
    return out;
  }
  sqlite3_stmt* stmt = nullptr;
  if (sqlite3_prepare_v2(db, "SELECT event_number, description FROM agent_event ORDER BY id", -1, &stmt,
                         nullptr) == SQLITE_OK) {
    while (sqlite3_step(stmt) == SQLITE_ROW)
      out.emplace_back(sqlite3_column_int(stmt, 0), reinterpret_cast<const char*>(sqlite3_column_text(stmt, 1)));
  }
  sqlite3_finalize(stmt);
  sqlite3_close(db);
  return out;
}

TEST(AgentPlugins, RemovesThenInstallsAndRecordsEveryPackage) {
  const std::string root = nq_test::MakeTempDir("nqa_plugins");
  ASSERT_FALSE(root.empty());
  const std::string bin = root + "/bin", outside = root + "/outside";
  fs::create_directories(bin);
  fs::create_directories(outside);
  fs::copy_file(kAgent, bin + "/nq_agent");
  // The libraries it loads from "lib" beside itself, as installed.
  fs::copy(fs::path(kAgent).parent_path() / "lib", bin + "/lib", fs::copy_options::recursive);
  std::ofstream(bin + "/quick.lua") << "return { init = function() return 0 end }\n";
  std::ofstream(bin + "/old.txt") << "from an older plugin";
  std::ofstream(outside + "/victim.txt") << "original";

  using ziptest::File;
  ziptest::WriteFile(bin + "/" + kPackage, ziptest::Build({File("lib/sample.lua", "return 'sample'\n", true)}));
  ziptest::WriteFile(bin + "/Kit-Sample.nqu", ziptest::Build({File("old.txt", "")}));
  ziptest::WriteFile(bin + "/Kit-Evil-SunOS_5.11-7.3.0-1180.sparc.nqp",
                     ziptest::Build({File("../outside/victim.txt", "owned")}));
  const std::vector<std::string> args = {"-w", root + "/work", "-a", "quick"};

  // Without the switch nothing is looked at.
  ProgramResult r = RunProgram(bin + "/nq_agent", args, root);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(fs::exists(bin + "/" + kPackage));
  EXPECT_TRUE(fs::exists(bin + "/old.txt"));
  EXPECT_TRUE(Events(root + "/work/agent_events.db").empty());

  std::vector<std::string> install = args;
  install.push_back("--install_plugins");
  r = RunProgram(bin + "/nq_agent", install, root);
  ASSERT_EQ(r.status, 0) << r.err;

  EXPECT_FALSE(fs::exists(bin + "/old.txt"));
  EXPECT_FALSE(fs::exists(bin + "/Kit-Sample.nqu"));
  EXPECT_TRUE(fs::exists(bin + "/lib/sample.lua"));
  EXPECT_TRUE(fs::exists(bin + "/" + kPackage + ".done"));
  EXPECT_TRUE(fs::exists(bin + "/Kit-Evil-SunOS_5.11-7.3.0-1180.sparc.nqp"));
  std::ifstream victim(outside + "/victim.txt");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(victim), {}), "original");

  const std::vector<std::pair<int, std::string>> expected = {
      {5105, "Sample|Kit-Sample|" + bin + "/Kit-Sample.nqu"},
      {5102, "Evil|Kit-Evil-SunOS_5.11-7.3.0-1180.sparc|" + bin + "/Kit-Evil-SunOS_5.11-7.3.0-1180.sparc.nqp"},
      {5101, "Sample|Kit-Sample-SunOS_5.11-7.3.0-1180.sparc|" + bin + "/" + kPackage},
  };
  EXPECT_EQ(Events(root + "/work/agent_events.db"), expected);
  nq_test::RemoveTree(root);
}

// A copy of the agent in root/bin with its libraries and a module that
// returns 0 from init; answers the bin folder.
std::string AgentCopy(const std::string& root) {
  const std::string bin = root + "/bin";
  fs::create_directories(bin);
  fs::copy_file(kAgent, bin + "/nq_agent");
  fs::copy(fs::path(kAgent).parent_path() / "lib", bin + "/lib", fs::copy_options::recursive);
  std::ofstream(bin + "/quick.lua") << "return { init = function() return 0 end }\n";
  return bin;
}

bool HasStagingLeftovers(const std::string& folder) {
  for (const auto& entry : fs::directory_iterator(folder))
    if (entry.path().filename().string().rfind(".nqa-", 0) == 0) return true;
  return false;
}

// A removal package may name the agent's own files: those entries are passed
// over with a warning, the rest is removed, and the agent starts again.
TEST(AgentPlugins, RemovalNeverDeletesTheAgent) {
  const std::string root = nq_test::MakeTempDir("nqa_plugins");
  ASSERT_FALSE(root.empty());
  const std::string bin = AgentCopy(root);
  std::ofstream(bin + "/old.txt") << "from an older plugin";
  std::ofstream(bin + "/lib/libzourelay.so") << "the relay library";
  fs::create_hard_link(bin + "/nq_agent", bin + "/agent-link");
  using ziptest::File;
  const std::vector<std::string> ours = {"nq_agent", "agent-link", "lib/libnqa_core.so", "lib/libslb.so",
                                         "lib/libzourelay.so"};
  // A folder entry deletes nothing and is passed over as always.
  std::vector<ziptest::Item> entries = {File("old.txt", ""), ziptest::Dir("lib/")};
  for (const std::string& name : ours) entries.push_back(File(name, ""));
  ziptest::WriteFile(bin + "/Kit-Sample.nqu", ziptest::Build(entries));
  const std::vector<std::string> args = {"-w", root + "/work", "-a", "quick", "--install_plugins"};

  ProgramResult r = RunProgram(bin + "/nq_agent", args, root);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_FALSE(fs::exists(bin + "/old.txt"));
  EXPECT_FALSE(fs::exists(bin + "/Kit-Sample.nqu"));
  for (const std::string& name : ours) {
    EXPECT_TRUE(fs::exists(bin + "/" + name)) << name;
    EXPECT_NE(r.err.find("Not removing '" + bin + "/" + name + "': it is part of the agent itself"),
              std::string::npos)
        << name << "\n"
        << r.err;
  }
  const std::vector<std::pair<int, std::string>> expected = {
      {5105, "Sample|Kit-Sample|" + bin + "/Kit-Sample.nqu"}};
  EXPECT_EQ(Events(root + "/work/agent_events.db"), expected);
  r = RunProgram(bin + "/nq_agent", args, root);
  EXPECT_EQ(r.status, 0) << r.err;
  nq_test::RemoveTree(root);
}

// The file-size limit is a write error like a full disk: the agent goes on,
// the package that does not fit is rolled back and reported, and an event the
// store cannot take is logged as not recorded.
TEST(AgentPlugins, FileSizeLimitIsHandledAsAFullDisk) {
  struct Case {
    const char* name;
    rlim_t limit;
    bool eventRecorded;
  } const cases[] = {
      {"the package does not fit", 16 * 1024, true},
      {"neither does the event store", 4 * 1024, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string root = nq_test::MakeTempDir("nqa_plugins");
    ASSERT_FALSE(root.empty());
    const std::string bin = AgentCopy(root);
    using ziptest::File;
    // Incompressible, so that the package itself stays small only as long as
    // nothing is extracted.
    std::string big(64 * 1024, '\0');
    for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>((i * 2654435761u) >> 13);
    ziptest::WriteFile(bin + "/" + kPackage,
                       ziptest::Build({File("small.txt", "fits"), File("data/big.bin", big)}));
    const rlim_t limit = c.limit;
    const ProgramResult r = RunProgram(bin + "/nq_agent",
                                       {"-w", root + "/work", "-a", "quick", "--install_plugins"}, root, {}, 60,
                                       [limit] {
                                         const rlimit rl{limit, limit};
                                         setrlimit(RLIMIT_FSIZE, &rl);
                                       });
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(fs::exists(bin + "/" + kPackage));
    EXPECT_FALSE(fs::exists(bin + "/small.txt"));
    EXPECT_FALSE(fs::exists(bin + "/data"));
    EXPECT_FALSE(HasStagingLeftovers(bin));
    if (c.eventRecorded) {
      const std::vector<std::pair<int, std::string>> expected = {
          {5102, "Sample|Kit-Sample-SunOS_5.11-7.3.0-1180.sparc|" + bin + "/" + kPackage}};
      EXPECT_EQ(Events(root + "/work/agent_events.db"), expected);
    } else {
      EXPECT_NE(r.err.find("Agent event 5102 not recorded"), std::string::npos) << r.err;
    }
    nq_test::RemoveTree(root);
  }
}

}  // namespace
}  // namespace nqa::test
