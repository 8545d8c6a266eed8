// The sample application's update step run by the built agent against a
// signed source that nginx serves over HTTPS on 127.0.0.1 (the ctest
// fixture's servers, whose state file NQ_LOOPBACK_ENV names): the components
// land in the repository, and what the repository's trust refuses is
// reported with its status and fetches nothing.
#include <sys/stat.h>
#include <unistd.h>

#include <dirent.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "nq_test_loopback.h"
#include "nq_test_temp.h"
#include "nq_test_process.h"

namespace nqa::test {

using nq_test::ListFolder;
using nq_test::ProgramResult;
using nq_test::RunProgram;
using nq_test::Slurp;

namespace {

const std::string kAgent = NQ_AGENT_PATH;
const std::string kUpdateModules = NQ_UPDATE_MODULE_DIR "/?.so";
const std::string kMksource = NQ_MKSOURCE_PATH;
const std::string kSignify = NQ_SIGNIFY_PATH;

void Copy(const std::string& from, const std::string& to) { std::ofstream(to, std::ios::binary) << Slurp(from); }

class AgentUpdate : public ::testing::Test {
 protected:
  // One key and two sources for the whole suite: the sample source signed
  // with the key, and the same source without a signature.
  static void SetUpTestSuite() {
    const char* file = getenv("NQ_LOOPBACK_ENV");
    ASSERT_NE(file, nullptr) << "run under ctest: the loopback servers' fixture is missing";
    env_ = nq_test::ReadLoopbackSettings(file);
    ASSERT_FALSE(env_["SITE_ROOT"].empty());
    std::string pattern = env_["SITE_ROOT"] + "/agent_update_XXXXXX";
    ASSERT_NE(mkdtemp(&pattern[0]), nullptr);
    site_ = pattern;
    chmod(site_.c_str(), 0755);
    name_ = site_.substr(site_.rfind('/') + 1);
    ProgramResult r = RunProgram(kSignify, {"-G", "-n", "-p", site_ + "/k.pub", "-s", site_ + "/k.sec"});
    ASSERT_EQ(r.status, 0) << r.err;
    r = RunProgram(kMksource, {"--sign", site_ + "/k.sec", site_ + "/signed"});
    ASSERT_EQ(r.status, 0) << r.err;
    r = RunProgram(kMksource, {site_ + "/unsigned"});
    ASSERT_EQ(r.status, 0) << r.err;
  }
  static void TearDownTestSuite() { nq_test::RemoveTree(site_); }

  void SetUp() override {
    dir_ = nq_test::MakeTempDir("nqa_update");
    ASSERT_FALSE(dir_.empty());
    NewRepository();
  }
  void NewRepository() {
    repo_ = dir_ + "/repository" + std::to_string(++repositories_);
    ASSERT_EQ(mkdir(repo_.c_str(), 0755), 0);
  }
  void TearDown() override { nq_test::RemoveTree(dir_); }

  static std::string Url(const std::string& scheme, const std::string& source) {
    const std::string port = env_[scheme == "https" ? "HTTPS_PORT" : "HTTP_PORT"];
    return scheme + "://localhost:" + port + "/" + name_ + "/" + source + "/";
  }
  // The repository trusts the suite's key and, when asked, the servers' CA.
  void Trust(bool ca) {
    Copy(site_ + "/k.pub", repo_ + "/trusted.pub");
    if (ca) Copy(env_["CA_FILE"], repo_ + "/trusted-ca.pem");
  }
  // The agent in the foreground with the sample module's update step; a run
  // that does not end within a minute is killed and fails the test. The
  // servers are reached directly, whatever proxy the environment names. In
  // a sanitizer build the leak check leaves out what the framework
  // allocates itself (see lsan.supp) and looks at everything else.
  ProgramResult Update(const std::string& url, std::vector<std::string> settings = {}) {
    std::vector<std::string> args = {"-w", dir_ + "/work", "-c", kUpdateModules, "-d", "sample.seconds=0"};
    for (const std::string& s : settings) args.insert(args.end(), {"-d", s});
    args.insert(args.end(), {"--", "update", url, repo_});
    return RunProgram(kAgent, args, dir_,
                      {"no_proxy=localhost,127.0.0.1", "LSAN_OPTIONS=suppressions=" NQ_LSAN_SUPPRESSIONS}, 60);
  }

  // nginx's access log once nginx has written it: it logs a request after
  // answering it, so the agent can be done before the last line is there.
  static std::string SettledAccessLog() {
    std::string last = Slurp(env_["NGINX_ACCESS_LOG"]);
    for (int quiet = 0, waited = 0; quiet < 3 && waited < 60; ++waited) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      std::string now = Slurp(env_["NGINX_ACCESS_LOG"]);
      quiet = now == last ? quiet + 1 : 0;
      last = std::move(now);
    }
    return last;
  }

  static std::map<std::string, std::string> env_;
  static std::string site_;
  static std::string name_;
  std::string dir_;
  std::string repo_;
  int repositories_ = 0;
};

std::map<std::string, std::string> AgentUpdate::env_;
std::string AgentUpdate::site_;
std::string AgentUpdate::name_;

TEST_F(AgentUpdate, SignedSourceOverHttpsLandsInTheRepository) {
  Trust(true);
  const std::string url = Url("https", "signed");
  const ProgramResult r = Update(url, {"sample.httpslevel=2"});
  const std::string out = r.out + r.err;
  ASSERT_EQ(r.status, 0) << out;
  for (const std::string& text : std::vector<std::string>{
           "main: update: server.ini must be signed by a key in " + repo_ + "/trusted.pub",
           "main: update: HTTPS trusts the system CAs and " + repo_ + "/trusted-ca.pem",
           "main: update: " + url + " offers 2 products with 35 components", "main: update: 100%",
           "main: update: success (1); items in the repository:", "zelk_english     c3t4l1p-1r-1o-1"}) {
    EXPECT_NE(out.find(text), std::string::npos) << "missing: " << text << "\n" << out;
  }

  // Every package the step fetched is the source's, byte for byte, and the
  // English zelk pattern is among them.
  const std::vector<std::string> fetched = ListFolder(repo_ + "/packages");
  EXPECT_FALSE(fetched.empty());
  bool zelk = false;
  for (const std::string& name : fetched) {
    EXPECT_EQ(Slurp(repo_ + "/packages/" + name), Slurp(site_ + "/signed/packages/" + name)) << name;
    zelk = zelk || name.rfind("c3t4l1p-1r-1o-1-", 0) == 0;
  }
  EXPECT_TRUE(zelk);

  // nginx handed out the description, its signature and the packages.
  const std::string log = SettledAccessLog();
  const std::string prefix = "GET\t/" + name_ + "/signed/";
  for (const char* path : {"server.ini\t200", "server.ini.sig\t200", "packages/c3t4l1p-1r-1o-1-"})
    EXPECT_NE(log.find(prefix + path), std::string::npos) << path << "\n" << log;
}

TEST_F(AgentUpdate, RefusedSourcesEndMainWithTheirStatusAndFetchNothing) {
  struct Case {
    const char* what;
    std::string url;
    bool ca;
    std::vector<std::string> settings;
    const char* report;
  } const cases[] = {
      {"unsigned description",
       Url("https", "unsigned"),
       true,
       {},
       "server.ini signature missing or not trusted (-23)"},
      {"the servers' CA not trusted",
       Url("https", "signed"),
       false,
       {},
       "TLS verification failed (certificate or host name) (-19)"},
      {"plain HTTP where HTTPS is required",
       Url("http", "signed"),
       true,
       {"sample.httpslevel=2"},
       "HTTPS required by httpslevel (-22)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    NewRepository();
    Trust(c.ca);
    const ProgramResult r = Update(c.url, c.settings);
    const std::string out = r.out + r.err;
    EXPECT_EQ(r.status, 1) << out;
    const std::string line = "main: update: listing " + c.url + " failed: " + c.report;
    EXPECT_NE(out.find(line), std::string::npos) << "missing: " << line << "\n" << out;
    EXPECT_TRUE(ListFolder(repo_ + "/packages").empty());
    EXPECT_NE(access((repo_ + "/server.ini").c_str(), F_OK), 0);
  }
  // The unsigned source was refused before any of its packages was asked for.
  const std::string log = SettledAccessLog();
  EXPECT_NE(log.find("GET\t/" + name_ + "/unsigned/server.ini\t200"), std::string::npos) << log;
  EXPECT_EQ(log.find("GET\t/" + name_ + "/unsigned/packages/"), std::string::npos) << log;
}

}  // namespace
}  // namespace nqa::test
