// The relay against a hostile neighbourhood, on folder sources: another local
// user holding locks or reading keys, descriptions that only look like one,
// two components claiming one file, versions going backwards, serials pushed
// to the end of their range, editions written within one second.
#include "address.h"
#include "description.h"
#include "samples.h"
#include "relay_test_support.h"

#include <zourelay/zourelay.h>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <ctime>
#include <functional>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <string>
#include <vector>
#include "nq_test_temp.h"

using namespace zourelay;
using namespace testing_support;

namespace {

// A local user of its own, made for the test and removed after it.
class OtherUser {
 public:
  OtherUser() {
    name_ = "nqrelay" + std::to_string(getpid() % 100000);
    std::string add = "useradd --system --no-create-home --shell /usr/sbin/nologin " + name_ + " 2>/dev/null";
    made_ = system(add.c_str()) == 0;
    std::string id = "id -u " + name_;
    if (FILE *p = made_ ? popen(id.c_str(), "r") : nullptr) {
      if (fscanf(p, "%u", &uid_) != 1) made_ = false;
      pclose(p);
    }
  }
  ~OtherUser() {
    if (made_) system(("userdel " + name_ + " 2>/dev/null").c_str());
  }
  bool made() const { return made_; }
  // Runs work as this user in a child; the child's answer (one byte) comes
  // back through the pipe once it has done its part, and the child then
  // sleeps until killed.
  pid_t run(const std::function<char()> &work, char &answer) {
    int fds[2];
    if (pipe(fds) != 0) return -1;
    pid_t pid = fork();
    if (pid == 0) {
      close(fds[0]);
      char a = 'x';
      if (setgid(uid_) == 0 && setuid(uid_) == 0) a = work();
      if (write(fds[1], &a, 1) != 1) _exit(1);
      for (int i = 0; i < 60; ++i) sleep(1);  // bounded, should the parent die
      _exit(0);
    }
    close(fds[1]);
    if (pid < 0 || read(fds[0], &answer, 1) != 1) answer = 'x';
    close(fds[0]);
    return pid;
  }
  static void stop(pid_t pid) {
    if (pid <= 0) return;
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
  }

 private:
  std::string name_;
  unsigned uid_ = 0;
  bool made_ = false;
};

// A repository and the sample source beside it, in a folder the other user
// can enter.
class Guard : public RepositoryTest {
 protected:
  Guard() : RepositoryTest("zourelay_guard") {}
  void SetUp() override {
    RepositoryTest::SetUp();
    if (HasFatalFailure()) return;
    ASSERT_EQ(chmod(root_.c_str(), 0755), 0);
    source_ = root_ + "/source";
    std::string error;
    ASSERT_TRUE(samples::writeSampleSource(source_, samples::SampleOptions(), &error)) << error;
  }
  using RepositoryTest::duplicate;
  ZOURELAY_Status duplicate(ZOURELAY_Product p = product(1, 2)) { return duplicate({source_}, p); }
  Description repository() {
    Description d;
    std::string error;
    EXPECT_TRUE(parseDescription(readText(repo_ + "/server.ini"), d, &error)) << error;
    return d;
  }

  std::string source_;
};

// Another user who can read the repository folder can't hold up a download:
// the only lock taken is the relay's own file, closed to others.
TEST_F(Guard, AnotherUsersLockHoldsNothingUp) {
  OtherUser other;
  if (!other.made()) GTEST_SKIP() << "needs root to make a user";
  ASSERT_EQ(duplicate(), ZOURELAY_OK);                          // makes .relay/lock
  ASSERT_EQ(chmod((repo_ + "/.relay/lock").c_str(), 0644), 0);  // as an older relay left it
  ZOURELAY_DestroyContext(ctx_);
  ASSERT_GT(ZOURELAY_CreateContext(&ctx_, wide(repo_).c_str()), 0);
  std::string repo = repo_;
  char answer = 0;
  pid_t holder = other.run(
      [&]() -> char {
        int dir = open(repo.c_str(), O_RDONLY | O_DIRECTORY);
        if (dir < 0 || flock(dir, LOCK_EX) != 0) return 'd';
        int lock = open((repo + "/.relay/lock").c_str(), O_RDONLY);
        return lock >= 0 && flock(lock, LOCK_EX | LOCK_NB) == 0 ? 'L' : 'l';
      },
      answer);
  EXPECT_EQ(answer, 'l') << "the other user could take the repository's lock";
  ASSERT_EQ(unlink((repo_ + "/server.ini").c_str()), 0);  // something to record
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(duplicate(), ZOURELAY_OK);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
  OtherUser::stop(holder);
}

// What is not a description (a captive portal's page, a compressed body)
// fails instead of reading as an empty one; so does one naming one file for
// two components, or a file name with DEL in it. Nothing is fetched then.
TEST_F(Guard, NotADescriptionIsRefused) {
  std::string good = readText(source_ + "/server.ini");
  Description d;
  std::string error;
  ASSERT_TRUE(parseDescription(good, d, &error)) << error;
  ASSERT_GE(d.products[1].components.size(), 2u);
  Description shared = d;
  shared.products[1].components[1].file = shared.products[1].components[0].file;
  Description del = d;
  del.products[1].components[0].file =
      "a\x7F"
      "b.zip";
  struct Case {
    const char *what;
    std::string text;
  } cases[] = {
      {"html", "<html><head><meta http-equiv=\"refresh\" content=\"0; url=/login\"></head></html>\n"},
      {"gzip", std::string("\x1f\x8b\x08\x00\x00\x00\x00\x00\x00\x03[=\x01\x02", 14)},
      {"one file, two components", formatDescription(shared)},
      {"DEL in a file name", formatDescription(del)},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    writeText(source_ + "/server.ini", c.text);
    EXPECT_EQ(duplicate(), ZOURELAY_E_BAD_DESCRIPTION);
    EXPECT_TRUE(listFolder(repo_ + "/packages").empty());
  }
  // An empty source says so, and is no failure.
  writeText(source_ + "/server.ini", formatDescription(Description()));
  EXPECT_GT(duplicate(), 0);
}

// Two sources, each sound alone, that give one file name to two components.
TEST_F(Guard, TwoSourcesNamingOneFileAreRefused) {
  Description d;
  std::string error;
  ASSERT_TRUE(parseDescription(readText(source_ + "/server.ini"), d, &error)) << error;
  std::string second = root_ + "/second";
  ASSERT_EQ(mkdir(second.c_str(), 0755), 0);
  Description other;
  other.products.push_back(d.products[1]);
  other.products[0].components.erase(other.products[0].components.begin());
  other.products[0].components[0].file = d.products[1].components[0].file;
  writeText(second + "/server.ini", formatDescription(other));
  EXPECT_EQ(duplicate({source_, second}), ZOURELAY_E_BAD_DESCRIPTION);
  EXPECT_TRUE(listFolder(repo_ + "/packages").empty());
}

// An older version offered later (another source, or the same one gone
// back) does not replace the newer one kept, unless asked for by version.
TEST_F(Guard, VersionsDoNotGoBackwards) {
  samples::SeriesOptions series;
  series.versions = 2;
  series.packageBytes = 4096;
  std::string error;
  ASSERT_TRUE(samples::writeVersionSeries(root_ + "/series", series, &error)) << error;
  ZOURELAY_Product agent = product(1, 1);
  ASSERT_EQ(duplicate({root_ + "/series/v2"}, agent), ZOURELAY_OK);
  ASSERT_EQ(duplicate({root_ + "/series/v1"}, agent), ZOURELAY_OK);
  auto held = [&] {
    Description r = repository();
    return r.products.empty() || r.products[0].components.empty() ? ZOU_Version{}
                                                                  : r.products[0].components.back().item.version;
  };
  EXPECT_EQ(held().major, samples::seriesItem(2).version.major);
  EXPECT_EQ(listFolder(repo_ + "/packages").size(), 1u);
  // Named by version, the older one is what the caller wants.
  ZOURELAY_EntityItem older = samples::seriesItem(1);
  agent.components = &older;
  agent.count = 1;
  ASSERT_EQ(duplicate({root_ + "/series/v1"}, agent), ZOURELAY_OK);
  EXPECT_EQ(held().major, older.version.major);
}

// Successive editions of the repository's description get modification
// times a second apart at least, so that a web server's validators (ETag
// and Last-Modified from size and mtime) change with every edition.
TEST_F(Guard, EditionsWithinOneSecondGetNewValidators) {
  time_t last = 0;
  for (int edition = 0; edition < 3; ++edition) {
    // A product more, then the packages fetched again: a new edition each time.
    if (edition == 2) {
      ASSERT_TRUE(nq_test::RemoveTree(repo_ + "/packages"));
    }
    ASSERT_GT(duplicate(product(1, edition == 1 ? 2 : 1)), 0);
    struct stat st;
    ASSERT_EQ(stat((repo_ + "/server.ini").c_str(), &st), 0);
    EXPECT_GT(st.st_mtime, last) << "edition " << edition;
    last = st.st_mtime;
  }
}

class SignedGuard : public Guard {
 protected:
  void SetUp() override {
    Guard::SetUp();
    key_ = root_ + "/feed";
    ASSERT_EQ(runProgram({NQ_SIGNIFY, "-G", "-n", "-p", key_ + ".pub", "-s", key_ + ".sec"}), 0);
    writeText(repo_ + "/trusted.pub", readText(key_ + ".pub"));
  }
  // Writes a signed edition of the sample source into folder.
  void edition(const std::string &folder, uint64_t serial) {
    ASSERT_TRUE(nq_test::RemoveTree(folder));
    samples::SampleOptions options;
    options.serial = serial;
    options.expires = uint64_t(time(nullptr)) + 3600;
    options.signKey = key_ + ".sec";
    std::string error;
    ASSERT_TRUE(samples::writeSampleSource(folder, options, &error)) << error;
  }
  std::string key_;
};

// The serial a signed feed reached holds at every spelling of its URL and
// at every mirror signed by the same key.
TEST_F(SignedGuard, RollbackIsRefusedAtEveryMirrorAndSpelling) {
  edition(source_, 5);
  ASSERT_EQ(duplicate(), ZOURELAY_OK);
  std::string mirror = root_ + "/mirror";
  edition(mirror, 3);
  EXPECT_EQ(duplicate({mirror}), ZOURELAY_E_STALE_DESCRIPTION);
  edition(source_, 4);
  for (std::string spelling : {source_, root_ + "//source", root_ + "/./source/", "file://" + root_ + "/source"}) {
    SCOPED_TRACE(spelling);
    EXPECT_EQ(duplicate({spelling}), ZOURELAY_E_STALE_DESCRIPTION);
  }
  edition(mirror, 6);
  EXPECT_EQ(duplicate({mirror}), ZOURELAY_OK);
}

// A serial far ahead is refused; one accepted at the end of the range no
// longer locks out later editions once the operator forgets the source.
TEST_F(SignedGuard, SerialsFarAheadAndForgetting) {
  edition(source_, 5);
  ASSERT_EQ(duplicate(), ZOURELAY_OK);
  edition(source_, 5 + (uint64_t(1) << 40) + 1);
  EXPECT_EQ(duplicate(), ZOURELAY_E_STALE_DESCRIPTION);
  ZOURELAY_SetOption(ctx_, ZOURELAY_OPTION_SERIAL_DISTANCE, INT64_MAX);
  EXPECT_EQ(duplicate(), ZOURELAY_OK);
  ASSERT_EQ(ZOURELAY_ForgetSource(ctx_, wide(source_).c_str()), ZOURELAY_OK);
  edition(source_, UINT64_MAX);
  ASSERT_EQ(duplicate(), ZOURELAY_OK);
  edition(source_, 10);
  EXPECT_EQ(duplicate(), ZOURELAY_E_STALE_DESCRIPTION);
  EXPECT_EQ(ZOURELAY_ForgetSource(ctx_, wide(root_ + "//source/").c_str()), ZOURELAY_OK);
  EXPECT_EQ(duplicate(), ZOURELAY_OK);
  EXPECT_EQ(ZOURELAY_ForgetSource(nullptr, L"x"), ZOURELAY_E_ARGUMENT);
}

// Each signature fault says which it is; all are -23.
TEST_F(SignedGuard, SignatureFaultsSayWhichTheyAre) {
  std::string other = root_ + "/other";
  ASSERT_EQ(runProgram({NQ_SIGNIFY, "-G", "-n", "-p", other + ".pub", "-s", other + ".sec"}), 0);
  edition(source_, 5);
  std::string ini = source_ + "/server.ini", sig = ini + ".sig", text = readText(ini), good = readText(sig);
  std::string embedded = root_ + "/embedded";
  ASSERT_EQ(runProgram({NQ_SIGNIFY, "-S", "-e", "-s", key_ + ".sec", "-m", ini, "-x", embedded}), 0);
  struct Case {
    const char *what;
    std::function<void()> arrange;
    const char *says;
  } cases[] = {
      {"no signature", [&] { unlink(sig.c_str()); }, "missing"},
      {"embedded form", [&] { writeText(sig, readText(embedded)); }, "embedded"},
      {"minisign", [&] { writeText(sig, good + "trusted comment: timestamp:1\nAAAA\n"); }, "minisign"},
      {"other text", [&] { writeText(sig, "hello\n"); }, "not a signify signature"},
      {"secret key trusted", [&] { writeText(repo_ + "/trusted.pub", readText(key_ + ".sec")); },
       "not a signify public key"},
      {"untrusted key", [&] { writeText(repo_ + "/trusted.pub", readText(other + ".pub")); }, "does not hold"},
      {"changed text", [&] { writeText(ini, text + "; changed\n"); }, "does not match"},
  };
  std::vector<std::wstring> seen;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    writeText(ini, text);
    writeText(sig, good);
    writeText(repo_ + "/trusted.pub", readText(key_ + ".pub"));
    c.arrange();
    EXPECT_EQ(duplicate(), ZOURELAY_E_SIGNATURE);
    wchar_t message[ZOURELAY_DETAIL_LENGTH];
    ASSERT_EQ(ZOURELAY_GetContextMessage(ctx_, message), ZOURELAY_OK);
    EXPECT_NE(std::wstring(message).find(wide(c.says)), std::wstring::npos)
        << std::string(message, message + wcslen(message));
  }
}

// A signing key others may read or write is refused (-11, with a message)
// before anything is fetched; closed to them, it signs.
TEST_F(Guard, SigningKeyOthersCanReadIsRefused) {
  OtherUser other;
  if (!other.made()) GTEST_SKIP() << "needs root to make a user";
  std::string key = repo_ + "/.relay/sign.sec";
  ASSERT_EQ(runProgram({NQ_SIGNIFY, "-G", "-n", "-p", root_ + "/sign.pub", "-s", key}), 0);
  for (mode_t mode : {mode_t(0644), mode_t(0620), mode_t(0600)}) {
    SCOPED_TRACE(mode);
    ASSERT_EQ(chmod(key.c_str(), mode), 0);
    char answer = 0;
    pid_t reader = other.run([&]() -> char { return open(key.c_str(), O_RDONLY) >= 0 ? 'r' : '-'; }, answer);
    OtherUser::stop(reader);
    EXPECT_EQ(answer == 'r', (mode & 044) != 0);
    ASSERT_EQ(unlink((repo_ + "/server.ini").c_str()) == 0 || errno == ENOENT, true);
    ASSERT_TRUE(nq_test::RemoveTree(repo_ + "/packages"));
    if (mode == 0600) {
      EXPECT_EQ(duplicate(), ZOURELAY_OK);
      EXPECT_TRUE(access((repo_ + "/server.ini.sig").c_str(), F_OK) == 0);
      continue;
    }
    EXPECT_EQ(duplicate(), ZOURELAY_E_WRITE);
    EXPECT_TRUE(listFolder(repo_ + "/packages").empty());
    wchar_t message[ZOURELAY_DETAIL_LENGTH];
    ASSERT_EQ(ZOURELAY_GetContextMessage(ctx_, message), ZOURELAY_OK);
    EXPECT_NE(std::wstring(message).find(L"others"), std::wstring::npos);
  }
}

// A key that can't sign makes no source at all, not an unsigned one.
TEST_F(Guard, SampleSourceWithUnusableKeyWritesNothing) {
  writeText(root_ + "/bad.sec", "untrusted comment: not a key\nAAAA\n");
  samples::SampleOptions options;
  options.signKey = root_ + "/bad.sec";
  std::string error;
  EXPECT_FALSE(samples::writeSampleSource(root_ + "/unsigned", options, &error));
  EXPECT_NE(error.find("not a signify secret key"), std::string::npos) << error;
  EXPECT_NE(access((root_ + "/unsigned").c_str(), F_OK), 0);
}

// The addresses a redirect from a public source may not lead to.
TEST(RedirectPolicy, InternalAddresses) {
  for (const char *ip : {"127.0.0.1", "127.8.9.10", "10.1.2.3", "172.16.0.1", "172.31.255.255", "192.168.1.1",
                         "169.254.169.254", "100.64.0.1", "0.0.0.0", "::1", "::", "fd00::1", "fe80::1",
                         "::ffff:127.0.0.1", "::ffff:192.168.0.1", "not an address"})
    EXPECT_TRUE(isInternalAddress(ip)) << ip;
  for (const char *ip : {"8.8.8.8", "172.32.0.1", "192.169.0.1", "100.128.0.1", "2001:db8::1", "::ffff:8.8.8.8"})
    EXPECT_FALSE(isInternalAddress(ip)) << ip;
}

}  // namespace
