// Sources on web servers: the relay against real servers on 127.0.0.1 (nginx
// over HTTP and HTTPS with a CA made at test time, tinyproxy with and without
// credentials, microsocks, and the scripted fault server), started by the
// ctest fixture, whose state file NQ_LOOPBACK_ENV names.
#include "nq_test_sanitizer.h"
#include "description.h"
#include "samples.h"
#include "relay_test_support.h"

#include <zourelay/zourelay.h>

#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <thread>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>
#include "nq_test_loopback.h"
#include "nq_test_temp.h"

using namespace zourelay;
using namespace testing_support;

namespace {

nq_test::LoopbackSettings g_env;

class HttpTest : public RepositoryTest {
 protected:
  HttpTest() : RepositoryTest("zourelay_http") {}
  static void SetUpTestSuite() {
    const char *file = getenv("NQ_LOOPBACK_ENV");
    ASSERT_NE(file, nullptr) << "run under ctest: the loopback servers' fixture is missing";
    g_env = nq_test::ReadLoopbackSettings(file);
    ASSERT_FALSE(g_env["SITE_ROOT"].empty());
  }

  void SetUp() override {
    RepositoryTest::SetUp();
    if (HasFatalFailure()) return;
    // Each test serves a source of its own from the site root.
    name_ = root_.substr(root_.rfind('/') + 1);
    site_ = g_env["SITE_ROOT"] + "/" + name_;
    std::string error;
    samples::SampleOptions options;
    ASSERT_TRUE(samples::writeSampleSource(site_, options, &error)) << error;
  }

  void TearDown() override {
    RepositoryTest::TearDown();
    EXPECT_TRUE(nq_test::RemoveTree(site_));
  }

  std::string url(const std::string &scheme, const std::string &portKey, const std::string &prefix = "",
                  const std::string &host = "127.0.0.1") {
    return scheme + "://" + host + ":" + g_env[portKey] + "/" + prefix + name_ + "/";
  }
  std::string https() { return url("https", "HTTPS_PORT", "", "localhost"); }
  void trustTestCa() { writeText(repo_ + "/trusted-ca.pem", readText(g_env["CA_FILE"])); }

  ZOURELAY_Status duplicate(const std::string &from, ZOURELAY_Proxy *proxy = nullptr,
                            ZOURELAY_Product p = product(1, 2)) {
    return RepositoryTest::duplicate({from}, p, proxy);
  }

  // The packages product(1, 2) selects, in the source.
  std::vector<Component> selected() {
    Description d;
    std::string error;
    EXPECT_TRUE(parseDescription(readText(site_ + "/server.ini"), d, &error)) << error;
    return d.products[1].components;
  }

  void expectFetched() {
    for (const Component &c : selected())
      EXPECT_EQ(samples::sha256OfFile(repo_ + "/packages/" + c.file), c.sha256) << c.file;
  }

  // Package files in the repository, partial ones included.
  size_t packageFiles() { return listFolder(repo_ + "/packages").size(); }

  // The nginx access log lines for this test's source, once nginx has
  // written them: it logs a request after answering it, so a client can be
  // done before the line is there.
  // The site made a source of count bulk components of bytes each; its description.
  Description bulkSource(size_t count, size_t bytes) {
    samples::SampleOptions options;
    options.bulkCount = count;
    options.packageBytes = bytes;
    std::string error;
    Description d;
    EXPECT_TRUE(nq_test::RemoveTree(site_));
    EXPECT_TRUE(samples::writeSampleSource(site_, options, &error)) << error;
    EXPECT_TRUE(parseDescription(readText(site_ + "/server.ini"), d, &error)) << error;
    return d;
  }

  // What update.patterns runs: the offer, then the download of all of it;
  // *offered receives the number of components the download answers with.
  ZOURELAY_Status patterns(ZOURELAY_Source &source, size_t *offered) {
    ZOURELAY_Information *offer = nullptr, *info = nullptr;
    ZOURELAY_Status status = ZOURELAY_GetInformation(ctx_, nullptr, 0, &source, 1, &offer);
    if (status > 0) status = ZOURELAY_Duplicate(ctx_, offer->products, offer->count, &source, 1, &info);
    *offered = info && info->count ? info->products[0].count : 0;
    ZOURELAY_DestroyData(offer);
    ZOURELAY_DestroyData(info);
    return status;
  }

  std::vector<std::vector<std::string>> accessLog() {
    std::vector<std::vector<std::string>> last = accessLogNow();
    for (int quiet = 0, waited = 0; quiet < 3 && waited < 60; ++waited) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      std::vector<std::vector<std::string>> now = accessLogNow();
      quiet = now == last ? quiet + 1 : 0;
      last = std::move(now);
    }
    return last;
  }

  std::vector<std::vector<std::string>> accessLogNow() {
    std::vector<std::vector<std::string>> out;
    for (const std::string &line : lines(readText(g_env["NGINX_ACCESS_LOG"]))) {
      if (line.find("/" + name_ + "/") == std::string::npos) continue;
      std::vector<std::string> fields;
      std::istringstream in(line);
      for (std::string f; std::getline(in, f, '\t');) fields.push_back(f);
      out.push_back(fields);
    }
    return out;
  }

  std::string name_, site_;
};

TEST_F(HttpTest, HttpAndHttpsSourcesAreFetchedAndVerified) {
  ASSERT_EQ(duplicate(url("http", "HTTP_PORT")), ZOURELAY_OK);
  expectFetched();
  ASSERT_TRUE(nq_test::RemoveTree(repo_ + "/packages") && nq_test::RemoveTree(repo_ + "/server.ini"));
  trustTestCa();
  ASSERT_EQ(duplicate(https()), ZOURELAY_OK);
  expectFetched();
}

// Certificates and host names are always checked; the repository's
// "trusted-ca.pem" adds a CA, it does not turn checking off.
TEST_F(HttpTest, HttpsIsAlwaysVerified) {
  EXPECT_EQ(duplicate(https()), ZOURELAY_E_TLS);  // the test CA is not in the system's store
  trustTestCa();
  EXPECT_EQ(duplicate(url("https", "HTTPS_OTHER_NAME_PORT", "", "localhost")), ZOURELAY_E_TLS);
  EXPECT_EQ(duplicate(url("https", "HTTPS_UNTRUSTED_PORT", "", "localhost")), ZOURELAY_E_TLS);
  EXPECT_EQ(packageFiles(), 0u);
  wchar_t message[ZOURELAY_MESSAGE_LENGTH];
  for (ZOURELAY_Status s = ZOURELAY_E_TLS; s >= ZOURELAY_E_STALE_DESCRIPTION; --s) {
    ASSERT_GT(ZOURELAY_GetStatusMessage(message, s), 0);
    EXPECT_EQ(std::wstring(message).find(L"unknown"), std::wstring::npos) << s;
  }
}

TEST_F(HttpTest, HttpsLevelLimitsPlainHttp) {
  trustTestCa();
  struct Case {
    int64_t level;
    bool https;
    ZOURELAY_Status expected;
  } cases[] = {
      {0, false, ZOURELAY_OK}, {1, false, ZOURELAY_E_HTTPS_REQUIRED},
      {1, true, ZOURELAY_OK},  {2, false, ZOURELAY_E_HTTPS_REQUIRED},
      {2, true, ZOURELAY_OK},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(std::to_string(c.level) + (c.https ? " https" : " http"));
    ASSERT_TRUE(nq_test::RemoveTree(repo_ + "/packages") && nq_test::RemoveTree(repo_ + "/server.ini"));
    ZOURELAY_SetOption(ctx_, ZOURELAY_OPTION_HTTPSLEVEL, c.level);
    EXPECT_EQ(duplicate(c.https ? https() : url("http", "HTTP_PORT")), c.expected);
    EXPECT_EQ(packageFiles(), c.expected > 0 ? selected().size() : 0u);
  }
}

TEST_F(HttpTest, ProxiesAreUsedAndCredentialsKeptPrivate) {
  trustTestCa();
  std::string password = readText(g_env["AUTH_PROXY_CREDENTIALS_FILE"]);
  password = password.substr(password.find(':') + 1);
  while (!password.empty() && password.back() == '\n') password.pop_back();
  std::wstring host = L"127.0.0.1", user = wide(g_env["AUTH_PROXY_USER"]), secret = wide(password);
  std::wstring wrong = L"not-the-password";
  auto proxy = [&](int32_t type, const char *portKey, std::wstring *u, std::wstring *p) {
    return ZOURELAY_Proxy{type, &host[0], uint16_t(atoi(g_env[portKey].c_str())), u ? &(*u)[0] : nullptr,
                          p ? &(*p)[0] : nullptr};
  };
  struct Case {
    const char *name;
    ZOURELAY_Proxy proxy;
    bool https;
    ZOURELAY_Status expected;
  } cases[] = {
      {"HTTP proxy, http", proxy(0, "HTTP_PROXY_PORT", nullptr, nullptr), false, ZOURELAY_OK},
      {"HTTP proxy, https", proxy(0, "HTTP_PROXY_PORT", nullptr, nullptr), true, ZOURELAY_OK},
      {"proxy wanting credentials", proxy(0, "AUTH_PROXY_PORT", nullptr, nullptr), false, ZOURELAY_E_PROXY},
      {"wrong credentials, https", proxy(0, "AUTH_PROXY_PORT", &user, &wrong), true, ZOURELAY_E_PROXY},
      {"credentials, http", proxy(0, "AUTH_PROXY_PORT", &user, &secret), false, ZOURELAY_OK},
      {"credentials, https", proxy(0, "AUTH_PROXY_PORT", &user, &secret), true, ZOURELAY_OK},
      // "localhost" is resolved by the SOCKS5 proxy.
      {"SOCKS5, https", proxy(1, "SOCKS5_PORT", nullptr, nullptr), true, ZOURELAY_OK},
      {"nothing listening", proxy(0, "HTTP_PORT", nullptr, nullptr), true, ZOURELAY_E_PROXY},
  };
  // The last case points an HTTP proxy at nginx's plain port, which refuses CONNECT.
  for (Case &c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(nq_test::RemoveTree(repo_ + "/packages") && nq_test::RemoveTree(repo_ + "/server.ini"));
    EXPECT_EQ(duplicate(c.https ? https() : url("http", "HTTP_PORT"), &c.proxy), c.expected);
    if (c.expected > 0) expectFetched();
  }
  // Nothing the relay keeps or says holds the password.
  EXPECT_NE(nq_test::RunProgram("/usr/bin/grep", {"-r", "-F", "-l", "-e", password, repo_}).status, 0);
  for (ZOURELAY_Status s = 2; s >= ZOURELAY_E_STALE_DESCRIPTION; --s) {
    wchar_t message[ZOURELAY_MESSAGE_LENGTH];
    ZOURELAY_GetStatusMessage(message, s);
    EXPECT_EQ(std::wstring(message).find(secret), std::wstring::npos);
  }
}

// Scripted faults: what is transient is tried again; what is not fails with
// its own status and leaves no package behind.
TEST_F(HttpTest, ServerFaults) {
  struct Case {
    const char *fault;
    ZOURELAY_Status expected;
  } cases[] = {
      {"404@*.zip", ZOURELAY_E_PACKAGE_MISSING},
      {"404@server.ini", ZOURELAY_E_SOURCE_NOT_FOUND},
      {"500once", ZOURELAY_OK},
      {"429@*.zip", ZOURELAY_OK},  // Retry-After: 1, then the file
      {"reset-once", ZOURELAY_OK},
      {"short@*.zip", ZOURELAY_E_SIZE_MISMATCH},
      {"long@*.zip", ZOURELAY_OK},  // only the announced bytes are read, and they check out
      {"endless@*.zip", ZOURELAY_E_SIZE_MISMATCH},
      {"redirect", ZOURELAY_OK},
      {"redirect-file", ZOURELAY_E_UNSUPPORTED_SOURCE},
      {"redirect-loop", ZOURELAY_E_SOURCE_NOT_FOUND},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.fault);
    ASSERT_TRUE(nq_test::RemoveTree(repo_ + "/packages") && nq_test::RemoveTree(repo_ + "/server.ini") &&
                nq_test::RemoveTree(repo_ + "/.relay/sources"));
    const std::string reset = "http://127.0.0.1:" + g_env["FAULT_PORT"] + "/_reset";
    ASSERT_EQ(nq_test::RunProgram("/usr/bin/curl", {"-s", "-o", "/dev/null", "--max-time", "5", reset}).status, 0);
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(duplicate(url("http", "FAULT_PORT", std::string(c.fault) + "/")), c.expected);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
    if (c.expected > 0)
      expectFetched();
    else
      EXPECT_EQ(packageFiles(), 0u);
  }
}

TEST_F(HttpTest, StalledServerTimesOut) {
  ZOURELAY_SetOption(ctx_, ZOURELAY_OPTION_STALL_TIMEOUT, 2);
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(duplicate(url("http", "FAULT_PORT", "stall@*.zip/")), ZOURELAY_E_TIMEOUT);
  // The stall shows once the rate, averaged over a few seconds, drops to nothing.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(15));
  EXPECT_EQ(packageFiles(), 0u);
}

// A description that never ends is cut at the size limit.
TEST_F(HttpTest, EndlessDescriptionIsRefused) {
  EXPECT_EQ(duplicate(url("http", "FAULT_PORT", "endless@server.ini/")), ZOURELAY_E_BAD_DESCRIPTION);
  EXPECT_EQ(packageFiles(), 0u);
}

// A poll where nothing changed asks for the description conditionally, gets
// 304 and fetches no package; the packages of one call share one connection.
TEST_F(HttpTest, UnchangedSourceCostsOneConditionalRequest) {
  std::string from = url("http", "HTTP_PORT");
  ASSERT_EQ(duplicate(from), ZOURELAY_OK);
  auto first = accessLog();
  ASSERT_EQ(first.size(), 1 + selected().size());
  for (const auto &f : first) EXPECT_EQ(f[5], first[0][5]) << "one connection per source";
  ASSERT_EQ(duplicate(from), ZOURELAY_OK);
  auto all = accessLog();
  ASSERT_EQ(all.size(), first.size() + 1);
  const auto &poll = all.back();
  EXPECT_NE(poll[1].find("server.ini"), std::string::npos);
  EXPECT_EQ(poll[2], "304");
  EXPECT_NE(poll[6], "If-None-Match: -");
  expectFetched();
  // A changed description is fetched whole again.
  writeText(site_ + "/server.ini", readText(site_ + "/server.ini") + "; changed\n");
  ASSERT_EQ(duplicate(from), ZOURELAY_OK);
  EXPECT_EQ(accessLog().back()[2], "200");
}

// An unchanged poll of a web source, as update.patterns makes it (the offer,
// then the download), reads neither the packages nor the records kept of
// them: a 304, the kept parsed form and one stat per package. A package
// changed since, even with its size and mtime put back, is fetched again.
TEST_F(HttpTest, UnchangedPollReadsNeitherPackagesNorRecords) {
  const Description described = bulkSource(300, 4096);
  ASSERT_EQ(described.products.size(), 1u);
  uint64_t packageBytes = 0;
  for (const Component &c : described.products[0].components) packageBytes += c.size;
  std::wstring u = wide(url("http", "HTTP_PORT"));
  ZOURELAY_Source source{&u[0], 0, 0, nullptr};
  int downloads = 0;
  countDownloads(ctx_, &downloads);
  auto poll = [&] {
    size_t offered = 0;
    ZOURELAY_Status status = patterns(source, &offered);
    EXPECT_EQ(offered, 300u);
    return status;
  };
  ASSERT_EQ(poll(), ZOURELAY_OK);
  EXPECT_EQ(downloads, 300);
  for (int i = 0; i < 2; ++i) {
    usleep(20000);  // past the timestamp granularity of the files just written
    unsigned long long before = bytesRead();
    ASSERT_EQ(poll(), ZOURELAY_OK);
    if (i == 1) {
      EXPECT_LT(bytesRead() - before, packageBytes / 100) << "the second unchanged poll";
    }
  }
  EXPECT_EQ(downloads, 300);
  EXPECT_EQ(accessLog().back()[2], "304");

  const Component &c = described.products[0].components[7];
  std::string path = repo_ + "/packages/" + c.file;
  ASSERT_TRUE(changeInPlaceKeepingTimes(path));
  ASSERT_EQ(poll(), ZOURELAY_OK);
  EXPECT_EQ(downloads, 301);
  EXPECT_EQ(samples::sha256OfFile(path), c.sha256);
  EXPECT_EQ(ZOURELAY_Verify(ctx_, nullptr, nullptr), ZOURELAY_OK);

  // A parsed form of an older layout is not misread, and is made again.
  std::string sources = repo_ + "/.relay/sources/";
  ASSERT_EQ(listFolder(sources).size(), 1u);
  std::string kept = sources + listFolder(sources)[0] + "/server.ini.parsed";
  writeText(kept, "zrparse1 of an older layout");
  ASSERT_EQ(poll(), ZOURELAY_OK);
  EXPECT_EQ(downloads, 301);
  EXPECT_EQ(readText(kept).compare(0, 8, "zrparse2"), 0);
}

// A poll of many packages examines them in shares side by side: a package
// changed in place, or gone, in any share is fetched again.
TEST_F(HttpTest, PackageChangedInAnyShareOfALargePollIsFetchedAgain) {
  const Description described = bulkSource(4096, 16);
  ASSERT_EQ(described.products.size(), 1u);
  std::wstring u = wide(url("http", "HTTP_PORT"));
  ZOURELAY_Source source{&u[0], 0, 0, nullptr};
  int downloads = 0;
  countDownloads(ctx_, &downloads);
  size_t offered = 0;
  ASSERT_EQ(patterns(source, &offered), ZOURELAY_OK);
  ASSERT_EQ(downloads, 4096);
  ASSERT_EQ(patterns(source, &offered), ZOURELAY_OK);
  EXPECT_EQ(downloads, 4096);
  EXPECT_EQ(accessLog().back()[2], "304");
  int expected = 4096;
  // One in each quarter: the first, the last, one gone.
  for (size_t index : {size_t(0), size_t(1500), size_t(2600), size_t(4095)}) {
    SCOPED_TRACE(index);
    const Component &c = described.products[0].components[index];
    std::string path = repo_ + "/packages/" + c.file;
    if (index == 2600)
      ASSERT_EQ(unlink(path.c_str()), 0);
    else
      ASSERT_TRUE(changeInPlaceKeepingTimes(path));
    ASSERT_EQ(patterns(source, &offered), ZOURELAY_OK);
    EXPECT_EQ(downloads, ++expected);
    EXPECT_EQ(offered, 4096u);
    EXPECT_EQ(samples::sha256OfFile(path), c.sha256);
  }
}

TEST_F(HttpTest, MaxBandwidthPacesAndStopAnswerStopsAtOnce) {
  samples::SampleOptions options;
  options.bulkCount = 1;
  options.packageBytes = 300000;
  std::string error;
  ASSERT_TRUE(samples::writeSampleSource(site_, options, &error)) << error;
  ZOURELAY_SetOption(ctx_, ZOURELAY_OPTION_MAXBANDWIDTH, 150000);
  auto start = std::chrono::steady_clock::now();
  ASSERT_EQ(duplicate(url("http", "HTTP_PORT"), nullptr, product(1, 1)), ZOURELAY_OK);
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(1800));

  ASSERT_TRUE(nq_test::RemoveTree(repo_ + "/packages") && nq_test::RemoveTree(repo_ + "/server.ini"));
  int progress = 0;
  ZOURELAY_SubscribeEvent(
      ctx_, ZOURELAY_EVENT_PROGRESS,
      [](ZOURELAY_EventType, const ZOURELAY_EventMessage *, void *user) {
        ++*static_cast<int *>(user);
        return 0;
      },
      &progress);
  start = std::chrono::steady_clock::now();
  EXPECT_EQ(duplicate(url("http", "HTTP_PORT"), nullptr, product(1, 1)), ZOURELAY_E_CANCELLED);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(1000));
  EXPECT_EQ(progress, 1);
  EXPECT_EQ(packageFiles(), 0u);
}

// A package transfer cut at about half (the caller's answer to a progress
// event stops it) keeps its bytes; the next call asks for the rest with
// Range and If-Range and checks the whole. When the file changed at the
// server meanwhile, the whole file comes again.
TEST_F(HttpTest, CutTransferResumesAndChangedFileRestarts) {
  samples::SampleOptions options;
  options.bulkCount = 1;
  options.packageBytes = 4 << 20;
  std::string error;
  ASSERT_TRUE(samples::writeSampleSource(site_, options, &error)) << error;
  Description d;
  ASSERT_TRUE(parseDescription(readText(site_ + "/server.ini"), d, &error)) << error;
  const Component c = d.products[0].components[0];
  const uint64_t size = c.size;
  const std::string partial = repo_ + "/.relay/partial/" + c.file;
  auto stopAtHalf = [](ZOURELAY_EventType, const ZOURELAY_EventMessage *m, void *) {
    return m->finished * 2 >= m->total ? 0 : 1;
  };
  // The last request for the package: status, Range asked, body bytes.
  auto lastPackageRequest = [&] {
    std::vector<std::string> last;
    for (const auto &f : accessLog())
      if (f[1].find("/packages/") != std::string::npos) last = f;
    return last;
  };
  for (bool changed : {false, true}) {
    SCOPED_TRACE(changed ? "changed at the server" : "unchanged");
    ASSERT_TRUE(nq_test::RemoveTree(repo_ + "/packages") && nq_test::RemoveTree(repo_ + "/server.ini"));
    ZOURELAY_SetOption(ctx_, ZOURELAY_OPTION_MAXBANDWIDTH, 4 << 20);
    ZOURELAY_SubscribeEvent(ctx_, ZOURELAY_EVENT_PROGRESS, stopAtHalf, nullptr);
    ASSERT_EQ(duplicate(url("http", "HTTP_PORT"), nullptr, product(1, 1)), ZOURELAY_E_CANCELLED);
    struct stat st;
    ASSERT_EQ(stat(partial.c_str(), &st), 0);
    uint64_t cut = uint64_t(st.st_size);
    EXPECT_GT(cut, size / 4);
    EXPECT_LT(cut, size);
    EXPECT_EQ(packageFiles(), 0u);

    if (changed) {
      struct timespec later[2] = {{time(nullptr) + 100, 0}, {time(nullptr) + 100, 0}};
      ASSERT_EQ(utimensat(AT_FDCWD, (site_ + "/packages/" + c.file).c_str(), later, 0), 0);
    }
    ZOURELAY_SetOption(ctx_, ZOURELAY_OPTION_MAXBANDWIDTH, 0);
    ZOURELAY_SubscribeEvent(ctx_, ZOURELAY_EVENT_PROGRESS, nullptr, nullptr);
    ASSERT_EQ(duplicate(url("http", "HTTP_PORT"), nullptr, product(1, 1)), ZOURELAY_OK);
    EXPECT_EQ(samples::sha256OfFile(repo_ + "/packages/" + c.file), c.sha256);
    std::vector<std::string> last = lastPackageRequest();
    ASSERT_GE(last.size(), 9u);
    EXPECT_EQ(last[8], "Range: bytes=" + std::to_string(cut) + "-");
    EXPECT_EQ(last[2], changed ? "200" : "206");
    EXPECT_EQ(last[4], std::to_string(changed ? size : size - cut));
    EXPECT_EQ(listFolder(repo_ + "/.relay/partial"), std::vector<std::string>());
  }
}

// A signed source over HTTPS: the signature is checked on the first fetch,
// and an unchanged poll (304) is checked against the copies kept.
TEST_F(HttpTest, SignedSourceOverHttps) {
  trustTestCa();
  std::string keys = root_ + "/k";
  ASSERT_EQ(runSignify({"-G", "-n", "-p", keys + ".pub", "-s", keys + ".sec"}), 0);
  writeText(repo_ + "/trusted.pub", readText(keys + ".pub"));
  samples::SampleOptions options;
  options.signKey = keys + ".sec";
  options.serial = 3;
  options.expires = uint64_t(time(nullptr)) + 3600;
  std::string error;
  ASSERT_TRUE(samples::writeSampleSource(site_, options, &error)) << error;
  ASSERT_EQ(duplicate(https()), ZOURELAY_OK);
  expectFetched();
  ASSERT_EQ(duplicate(https()), ZOURELAY_OK);
  std::string lastDescription;
  for (const auto &f : accessLog())
    if (f[1].size() >= 11 && f[1].compare(f[1].size() - 11, 11, "/server.ini") == 0) lastDescription = f[2];
  EXPECT_EQ(lastDescription, "304");
  // Changed on the server without a new signature.
  writeText(site_ + "/server.ini", readText(site_ + "/server.ini") + "; changed\n");
  EXPECT_EQ(duplicate(https()), ZOURELAY_E_SIGNATURE);
}

}  // namespace

namespace {

// A server that drips one byte at a time is given up: the description by
// its overall deadline, a package by the minimum rate. Neither leaves a
// package behind.
TEST_F(HttpTest, DrippingServerIsGivenUp) {
  struct Case {
    const char *fault;
    int32_t option;
    int64_t value;
  } cases[] = {
      {"drip@server.ini", ZOURELAY_OPTION_DESCRIPTION_TIMEOUT, 2},
      {"drip@*.zip", ZOURELAY_OPTION_MIN_RATE, 100},
  };
  ZOURELAY_SetOption(ctx_, ZOURELAY_OPTION_STALL_TIMEOUT, 2);
  for (const Case &c : cases) {
    SCOPED_TRACE(c.fault);
    ZOURELAY_SetOption(ctx_, c.option, c.value);
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(duplicate(url("http", "FAULT_PORT", std::string(c.fault) + "/")), ZOURELAY_E_TIMEOUT);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
    EXPECT_EQ(packageFiles(), 0u);
  }
}

// A page that is not a description (a captive portal's, a compressed body)
// fails the call and is not kept as the source's copy.
TEST_F(HttpTest, PageThatIsNoDescriptionIsRefused) {
  for (const char *fault : {"garbage@server.ini", "gzip@server.ini"}) {
    SCOPED_TRACE(fault);
    EXPECT_EQ(duplicate(url("http", "FAULT_PORT", std::string(fault) + "/")), ZOURELAY_E_BAD_DESCRIPTION);
    for (const std::string &id : listFolder(repo_ + "/.relay/sources"))
      EXPECT_TRUE(listFolder(repo_ + "/.relay/sources/" + id).empty()) << id;
    EXPECT_EQ(packageFiles(), 0u);
  }
}

// Statuses name the fault: a proxy that closes mid-answer is the proxy's
// (-20); an HTTPS source redirected to plain HTTP where httpslevel forbids
// it is -22.
TEST_F(HttpTest, ProxyCutAndRedirectToHttpHaveTheirOwnStatus) {
  std::wstring host = L"127.0.0.1";
  ZOURELAY_Proxy proxy{0, &host[0], uint16_t(std::stoi(g_env["FAULT_PORT"])), nullptr, nullptr};
  EXPECT_EQ(duplicate(url("http", "FAULT_PORT", "short@server.ini/"), &proxy), ZOURELAY_E_PROXY);
  trustTestCa();
  for (int64_t level : {1, 2}) {
    ZOURELAY_SetOption(ctx_, ZOURELAY_OPTION_HTTPSLEVEL, level);
    EXPECT_EQ(duplicate(url("https", "HTTPS_PORT", "to-http/", "localhost")), ZOURELAY_E_HTTPS_REQUIRED);
  }
}

}  // namespace

namespace {

// Finds needle in the process's own writable memory, except at skip.
bool inOwnMemory(const char *needle, size_t size, const void *skip) {
  std::ifstream maps("/proc/self/maps");
  for (std::string line; std::getline(maps, line);) {
    unsigned long from = 0, to = 0;
    char perms[5] = {};
    if (sscanf(line.c_str(), "%lx-%lx %4s", &from, &to, perms) != 3 || perms[0] != 'r' || perms[1] != 'w')
      continue;
    if (line.find("[vvar]") != std::string::npos || line.find("[stack]") != std::string::npos) continue;
    const char *p = reinterpret_cast<const char *>(from), *end = reinterpret_cast<const char *>(to);
    while (p < end) {
      const void *hit = memmem(p, size_t(end - p), needle, size);
      if (!hit) break;
      if (hit != skip) return true;
      p = static_cast<const char *>(hit) + 1;
    }
  }
  return false;
}

// Proxy credentials leave no copy behind in the process once the context
// is gone: not libcurl's Proxy-Authorization header either.
TEST_F(HttpTest, ProxyCredentialsLeaveNoCopyInMemory) {
  if (nq_test::kUnderSanitizer) GTEST_SKIP() << "the process memory holds the sanitizer's shadow and quarantine";
  std::string text = readText(g_env["AUTH_PROXY_CREDENTIALS_FILE"]);
  while (!text.empty() && text.back() == '\n') text.pop_back();
  std::wstring host = L"127.0.0.1", user = wide(text.substr(0, text.find(':'))),
               secret = wide(text.substr(text.find(':') + 1));
  // The header libcurl sends: "Basic " and base64 of user:password, made
  // here on the stack so that the test's own copy is known.
  static const char b64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  char token[512] = {};
  size_t n = 0;
  for (size_t i = 0; i < text.size() && n + 4 < sizeof token; i += 3) {
    uint32_t v = uint32_t(uint8_t(text[i])) << 16;
    if (i + 1 < text.size()) v |= uint32_t(uint8_t(text[i + 1])) << 8;
    if (i + 2 < text.size()) v |= uint8_t(text[i + 2]);
    token[n++] = b64[(v >> 18) & 63];
    token[n++] = b64[(v >> 12) & 63];
    token[n++] = i + 1 < text.size() ? b64[(v >> 6) & 63] : '=';
    token[n++] = i + 2 < text.size() ? b64[v & 63] : '=';
  }
  std::fill(text.begin(), text.end(), '\0');
  ZOURELAY_Proxy proxy{0, &host[0], uint16_t(std::stoi(g_env["AUTH_PROXY_PORT"])), &user[0], &secret[0]};
  ASSERT_EQ(duplicate(url("http", "HTTP_PORT"), &proxy), ZOURELAY_OK);
  ZOURELAY_DestroyContext(ctx_);
  ctx_ = nullptr;
  EXPECT_FALSE(inOwnMemory(token, n, token));
}

}  // namespace
