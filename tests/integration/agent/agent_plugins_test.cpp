// nq_agent with --install_plugins, run from a copy in a temporary folder so
// that the packages lie beside the executable: removal, installation, a
// hostile package, and the events in the working folder's event store.
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <utility>

#include <gtest/gtest.h>

#include "run_program.h"
#include "zip_writer.h"
#include "nq_test_temp.h"

namespace nqa::test {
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
  char tmpl[] = "/tmp/nqa_plugins_XXXXXX";
  const std::string root = mkdtemp(tmpl);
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

}  // namespace
}  // namespace nqa::test
