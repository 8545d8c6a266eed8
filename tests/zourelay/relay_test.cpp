// The relay library's own paths: downloads that must fail without leaving a
// broken package, extraction that must stay inside its destination, pacing
// and progress, and two processes working on one repository.
#include "description.h"
#include "samples.h"
#include "relay_test_support.h"

#include <zourelay/zourelay.h>

#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <semaphore.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <sstream>
#include <set>
#include <string>
#include <vector>
#include "nq_test_temp.h"

using namespace zourelay;
using namespace testing_support;

namespace {

// A repository and the sample source in the folder beside it; source
// points at that folder unless a test points it elsewhere.
class RelayTest : public RepositoryTest {
 protected:
  RelayTest() : RepositoryTest("zourelay_test") {}
  void SetUp() override {
    RepositoryTest::SetUp();
    if (HasFatalFailure()) return;
    source_ = root_ + "/source";
    std::string error;
    ASSERT_TRUE(samples::writeSampleSource(source_, samples::SampleOptions(), &error)) << error;
    url_ = wide(source_);
    source.url = &url_[0];
  }
  ZOURELAY_Status duplicate(ZOURELAY_Product p) {
    bool informed = false;
    const ZOURELAY_Status status = duplicateWith(ctx_, p, &source, 1, &informed);
    EXPECT_EQ(status > 0, informed);
    return status;
  }
  // The first component of the first product in the source's description.
  Description sourceDescription() {
    Description d;
    std::string error;
    EXPECT_TRUE(parseDescription(readText(source_ + "/server.ini"), d, &error)) << error;
    return d;
  }
  void expectNoPartialFiles() {
    for (const std::string &name : listFolder(repo_ + "/packages")) EXPECT_NE(name[0], '.') << name;
    for (const std::string &name : listFolder(repo_))
      if (name != ".relay") {
        EXPECT_NE(name[0], '.') << name;
      }
  }

  // Creates a context on the repository again, answering how long it took.
  ZOURELAY_Status reopen(std::chrono::steady_clock::duration *took) {
    ZOURELAY_DestroyContext(ctx_);
    ctx_ = nullptr;
    auto start = std::chrono::steady_clock::now();
    ZOURELAY_Status status = ZOURELAY_CreateContext(&ctx_, wide(repo_).c_str());
    *took = std::chrono::steady_clock::now() - start;
    return status;
  }
  // First component of the second product, the one product(1, 2) fetches.
  Component secondProductPackage() { return sourceDescription().products[1].components[0]; }

  std::string source_;
  std::wstring url_;
  ZOURELAY_Source source{};
};

TEST_F(RelayTest, DuplicateCopiesAndRecordsPackages) {
  ASSERT_EQ(duplicate(product(1, 2)), ZOURELAY_OK);
  EXPECT_EQ(listFolder(repo_ + "/packages").size(), 2u);
  Description repo;
  std::string error;
  ASSERT_TRUE(parseDescription(readText(repo_ + "/server.ini"), repo, &error)) << error;
  ASSERT_EQ(repo.products.size(), 1u);
  EXPECT_EQ(repo.products[0].components.size(), 2u);
  // A second run finds everything in place and copies nothing.
  int downloads = 0;
  countDownloads(ctx_, &downloads);
  ASSERT_EQ(duplicate(product(1, 2)), ZOURELAY_OK);
  EXPECT_EQ(downloads, 0);
}

TEST_F(RelayTest, DigestMismatchLeavesNoPackage) {
  Description d = sourceDescription();
  const Component &c = d.products[1].components[0];
  std::string path = source_ + "/packages/" + c.file;
  std::string bytes = readText(path);
  bytes[bytes.size() / 2] ^= 1;  // same size, other content
  writeText(path, bytes);
  EXPECT_EQ(duplicate(product(1, 2)), ZOURELAY_E_DIGEST_MISMATCH);
  auto names = listFolder(repo_ + "/packages");
  EXPECT_EQ(std::count(names.begin(), names.end(), c.file), 0);
  expectNoPartialFiles();
  EXPECT_NE(access((repo_ + "/server.ini").c_str(), F_OK), 0);
}

TEST_F(RelayTest, SizeMismatchAndMissingPackageFail) {
  Description d = sourceDescription();
  const Component &c = d.products[1].components[0];
  std::string path = source_ + "/packages/" + c.file;
  writeText(path, readText(path) + "x");
  EXPECT_EQ(duplicate(product(1, 2)), ZOURELAY_E_SIZE_MISMATCH);
  ASSERT_EQ(unlink(path.c_str()), 0);
  EXPECT_EQ(duplicate(product(1, 2)), ZOURELAY_E_PACKAGE_MISSING);
  expectNoPartialFiles();
}

TEST_F(RelayTest, DescriptionMayNotNameFilesOutsideItsPackages) {
  std::string text = readText(source_ + "/server.ini");
  size_t at = text.find("file = ");
  text.insert(at + 7, "../");
  writeText(source_ + "/server.ini", text);
  ZOURELAY_Information *info = nullptr;
  ZOURELAY_Product p = product(1, 1);
  EXPECT_EQ(ZOURELAY_GetInformation(ctx_, &p, 1, &source, 1, &info), ZOURELAY_E_BAD_DESCRIPTION);
  EXPECT_EQ(info, nullptr);
}

TEST_F(RelayTest, UnreadableRepositoryDescriptionIsNotOverwritten) {
  writeText(repo_ + "/server.ini", "records of another tool\n");
  EXPECT_EQ(duplicate(product(1, 2)), ZOURELAY_E_BAD_DESCRIPTION);
  EXPECT_EQ(readText(repo_ + "/server.ini"), "records of another tool\n");
  EXPECT_TRUE(listFolder(repo_ + "/packages").empty());
}

TEST_F(RelayTest, ExportRefusesEntriesOutsideTheDestination) {
  const std::string absolute = root_ + "/absolute.txt";
  const std::vector<std::string> hostile = {"../escape.txt", absolute, "a/../../escape.txt", "a\\..\\escape.txt"};
  std::string packages = repo_ + "/packages";
  ASSERT_EQ(mkdir(packages.c_str(), 0755), 0);
  for (const std::string &bad : hostile) {
    SCOPED_TRACE(bad);
    std::string names[2] = {"fine.txt", bad};
    std::string contents[2] = {"fine", "evil"};
    std::string error;
    ASSERT_TRUE(samples::writeZip(packages + "/c3t4-hostile.zip", names, contents, 2, &error)) << error;
    Description d;
    Component c;
    c.item = blankItem();
    c.item.klass = 3;
    c.item.type = 4;
    c.file = "c3t4-hostile.zip";
    c.sha256 = samples::sha256OfFile(packages + "/" + c.file);
    struct stat st;
    ASSERT_EQ(stat((packages + "/" + c.file).c_str(), &st), 0);
    c.size = uint64_t(st.st_size);
    d.products.push_back(Product{blankItem(), {c}});
    writeText(repo_ + "/server.ini", formatDescription(d));
    std::string dest = root_ + "/dest/inner";
    ASSERT_TRUE(std::filesystem::create_directories(dest) || std::filesystem::is_directory(dest));
    EXPECT_EQ(ZOURELAY_ExportComponent(ctx_, &c.item, wide(dest).c_str()), ZOURELAY_E_UNSAFE_ENTRY);
    EXPECT_TRUE(listFolder(dest).empty());  // nothing written, not even the good entry
    EXPECT_EQ(access((root_ + "/dest/escape.txt").c_str(), F_OK), -1);
    EXPECT_EQ(access(absolute.c_str(), F_OK), -1);
  }
}

// A package that fails on any entry leaves the destination as it was: the
// entries before the damaged one are not left behind, the file they would
// replace keeps its content, and a destination made for it goes again.
TEST_F(RelayTest, ExportIsAllOrNothing) {
  std::string packages = repo_ + "/packages";
  ASSERT_EQ(mkdir(packages.c_str(), 0755), 0);
  std::string names[3] = {"a-new.txt", "keep.txt", "z-damaged.txt"};
  std::string contents[3] = {"new", "replacement", "the damaged entry"};
  std::string error;
  const std::string package = packages + "/c3t4-damaged.zip";
  ASSERT_TRUE(samples::writeZip(package, names, contents, 3, &error)) << error;
  std::string bytes = readText(package);
  // A byte in the middle of the last entry's data: only reading it shows the damage.
  const size_t name = bytes.find(names[2]);
  ASSERT_NE(name, std::string::npos);
  const auto u16 = [&](size_t at) { return size_t(uint8_t(bytes[at])) | size_t(uint8_t(bytes[at + 1])) << 8; };
  const size_t local = name - 30, data = name + names[2].size() + u16(local + 28);
  bytes[data + u16(local + 18) / 2] ^= 0x55;
  writeText(package, bytes);
  Description d;
  Component c;
  c.item = blankItem();
  c.item.klass = 3;
  c.item.type = 4;
  c.file = "c3t4-damaged.zip";
  c.sha256 = samples::sha256OfFile(package);
  c.size = bytes.size();
  d.products.push_back(Product{blankItem(), {c}});
  writeText(repo_ + "/server.ini", formatDescription(d));

  std::string dest = root_ + "/dest";
  ASSERT_EQ(mkdir(dest.c_str(), 0755), 0);
  writeText(dest + "/keep.txt", "old");
  EXPECT_EQ(ZOURELAY_ExportComponent(ctx_, &c.item, wide(dest).c_str()), ZOURELAY_E_BAD_PACKAGE);
  EXPECT_EQ(listFolder(dest), std::vector<std::string>{"keep.txt"});
  EXPECT_EQ(readText(dest + "/keep.txt"), "old");

  std::string fresh = root_ + "/fresh";
  EXPECT_EQ(ZOURELAY_ExportComponent(ctx_, &c.item, wide(fresh).c_str()), ZOURELAY_E_BAD_PACKAGE);
  EXPECT_NE(access(fresh.c_str(), F_OK), 0);
}

TEST_F(RelayTest, ExportDoesNotFollowLinksInTheDestination) {
  ASSERT_EQ(duplicate(product(1, 2)), ZOURELAY_OK);
  Description d = sourceDescription();
  const Component &c = d.products[1].components[0];
  std::string stem = c.file.substr(0, c.file.size() - 4);
  std::string dest = root_ + "/dest";
  ASSERT_EQ(mkdir(dest.c_str(), 0755), 0);
  ASSERT_EQ(mkdir((root_ + "/elsewhere").c_str(), 0755), 0);
  ASSERT_EQ(symlink((root_ + "/elsewhere").c_str(), (dest + "/" + stem).c_str()), 0);
  EXPECT_EQ(ZOURELAY_ExportComponent(ctx_, &c.item, wide(dest).c_str()), ZOURELAY_E_EXTRACT);
  EXPECT_TRUE(listFolder(root_ + "/elsewhere").empty());
}

TEST_F(RelayTest, BandwidthLimitPacesWithProgressEverySecond) {
  std::string big = root_ + "/big";
  samples::SampleOptions options;
  options.bulkCount = 1;
  options.packageBytes = 300000;
  std::string error;
  ASSERT_TRUE(samples::writeSampleSource(big, options, &error)) << error;
  std::wstring bigUrl = wide("file://" + big);
  source.url = &bigUrl[0];
  ZOURELAY_SetOption(ctx_, ZOURELAY_OPTION_MAXBANDWIDTH, 150000);
  using Clock = std::chrono::steady_clock;
  struct Seen {
    std::vector<Clock::time_point> times;
    uint64_t finished = 0, total = 0;
  } seen;
  ZOURELAY_SubscribeEvent(
      ctx_, ZOURELAY_EVENT_PROGRESS,
      [](ZOURELAY_EventType, const ZOURELAY_EventMessage *m, void *user) {
        auto *s = static_cast<Seen *>(user);
        s->times.push_back(Clock::now());
        s->finished = m->finished;
        s->total = m->total;
        return 1;
      },
      &seen);
  auto start = Clock::now();
  ASSERT_EQ(duplicate(product(1, 1)), ZOURELAY_OK);
  auto elapsed = Clock::now() - start;
  EXPECT_GE(elapsed, std::chrono::milliseconds(1800));
  // Reports come every 250 ms; a loaded machine may delay one, not skip seconds.
  ASSERT_GE(seen.times.size(), size_t(std::chrono::duration_cast<std::chrono::seconds>(elapsed).count()) + 1);
  auto previous = start;
  for (auto t : seen.times) {
    EXPECT_LE(t - previous, std::chrono::milliseconds(1500));
    previous = t;
  }
  EXPECT_EQ(seen.finished, seen.total);
}

TEST_F(RelayTest, StatusMessagesFit) {
  for (int status = -40; status <= 5; ++status) {
    wchar_t buffer[ZOURELAY_MESSAGE_LENGTH];
    ASSERT_GT(ZOURELAY_GetStatusMessage(buffer, status), 0);
    EXPECT_LT(wcslen(buffer), size_t(ZOURELAY_MESSAGE_LENGTH));
    EXPECT_GT(wcslen(buffer), 0u);
  }
}

// A component that stands in two products at two versions is each product's
// own: the newer one kept for the second product never stands in for the
// older one the first product offers.
TEST_F(RelayTest, ComponentsAreHeldBackWithinTheirOwnProduct) {
  for (int type : {2, 1}) ASSERT_GT(duplicate(product(1, type)), 0) << type;
  Description repo;
  std::string error;
  ASSERT_TRUE(parseDescription(readText(repo_ + "/server.ini"), repo, &error)) << error;
  std::set<std::string> files;
  size_t components = 0;
  for (const auto &p : repo.products)
    for (const auto &c : p.components) {
      ++components;
      EXPECT_TRUE(files.insert(c.file).second) << c.file << " recorded twice";
    }
  EXPECT_EQ(listFolder(repo_ + "/packages").size(), components);
}

// An offer holds each component once, at its newest version unless the
// products name an older one, in the order its descriptions list them,
// whatever order they and the list asked for come in.
TEST_F(RelayTest, OffersHoldEachComponentOnceAtItsNewestVersion) {
  // A component of klass 3; every field given, or platform, region and OEM
  // left to match any.
  struct Item {
    int32_t type, language;
    uint64_t major;
    bool given = false;
  };
  auto entity = [](const Item &i) {
    ZOURELAY_EntityItem e = blankItem();
    e.klass = 3;
    e.type = i.type;
    e.language = i.language;
    if (i.given) e.platform = e.region = e.oem = 7;
    e.version.major = i.major;
    return e;
  };
  struct Case {
    const char *what;
    std::vector<std::vector<Item>> sources;
    std::vector<Item> asked;  // none: the whole product
    std::vector<Item> offered;
  };
  const Case cases[] = {
      {"versions out of order: the newest, where the first of them stood",
       {{{9, 1, 2}, {4, 1, 1}, {9, 1, 5}, {9, 1, 3}, {2, 1, 1}}},
       {},
       {{4, 1, 1}, {9, 1, 5}, {2, 1, 1}}},
      {"one component in two sources: once",
       {{{4, 1, 1}, {5, 1, 1}}, {{6, 1, 1}, {5, 1, 1}}},
       {},
       {{4, 1, 1}, {5, 1, 1}, {6, 1, 1}}},
      {"each language a component of its own", {{{4, 1, 1}, {4, 2, 3}, {4, 1, 2}}}, {}, {{4, 2, 3}, {4, 1, 2}}},
      {"an older version named stays beside the newest",
       {{{4, 1, 1}, {4, 1, 2}, {5, 1, 1}}},
       {{4, 1, 0}, {4, 1, 1}},
       {{4, 1, 1}, {4, 1, 2}}},
      {"asked for in another order, any language",
       {{{2, 1, 1}, {2, 2, 1}, {6, 1, 1}, {6, 2, 4}}},
       {{6, -1, 0}, {2, 1, 0}},
       {{2, 1, 1}, {6, 1, 1}, {6, 2, 4}}},
      {"every field given, asked for in another order",
       {{{2, 1, 1, true}, {3, 1, 1, true}, {3, 1, 2, true}, {5, 1, 1, true}}},
       {{5, 1, 0, true}, {3, 1, 1, true}, {2, 2, 0, true}},
       {{3, 1, 1, true}, {5, 1, 1, true}}},
  };
  int folder = 0;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<std::wstring> urls;
    for (const std::vector<Item> &items : c.sources) {
      Description d;
      d.products.push_back(Product{product(1, 7).item, {}});
      for (const Item &i : items) {
        Component k;
        k.item = entity(i);
        k.file = "t" + std::to_string(i.type) + "l" + std::to_string(i.language) + "v" + std::to_string(i.major) +
                 (i.given ? "g" : "") + ".zip";
        k.size = 1;
        k.sha256 = std::string(64, 'a');
        d.products[0].components.push_back(k);
      }
      std::string path = root_ + "/offer" + std::to_string(folder++);
      ASSERT_EQ(mkdir(path.c_str(), 0755), 0);
      writeText(path + "/server.ini", formatDescription(d));
      urls.push_back(wide(path));
    }
    std::vector<ZOURELAY_Source> sources;
    for (std::wstring &u : urls) sources.push_back(ZOURELAY_Source{&u[0], 0, 0, nullptr});
    std::vector<ZOURELAY_EntityItem> asked;
    for (const Item &i : c.asked) asked.push_back(entity(i));
    ZOURELAY_Product wanted = product(1, 7);
    wanted.components = asked.empty() ? nullptr : asked.data();
    wanted.count = asked.size();
    ZOURELAY_Information *info = nullptr;
    ASSERT_EQ(ZOURELAY_GetInformation(ctx_, &wanted, 1, sources.data(), sources.size(), &info), ZOURELAY_OK);
    std::vector<std::string> got, expected;
    auto text = [](const ZOURELAY_EntityItem &e) {
      return std::to_string(e.type) + "/" + std::to_string(e.language) + "/" + std::to_string(e.platform) + " v" +
             std::to_string(e.version.major);
    };
    ASSERT_EQ(info->count, 1u);
    for (uint64_t k = 0; k < info->products[0].count; ++k) got.push_back(text(info->products[0].components[k]));
    ZOURELAY_DestroyData(info);
    for (const Item &i : c.offered) expected.push_back(text(entity(i)));
    EXPECT_EQ(got, expected);
  }
}

// Two processes duplicate into one repository at once: their contexts take
// turns, and the description ends up with the packages of both.
TEST_F(RelayTest, ConcurrentProcessesTakeTurns) {
  ZOURELAY_DestroyContext(ctx_);
  ctx_ = nullptr;
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  pid_t children[2];
  for (int i = 0; i < 2; ++i) {
    children[i] = fork();
    ASSERT_GE(children[i], 0);
    if (children[i] == 0) {
      ZOURELAY_Context *ctx = nullptr;
      if (ZOURELAY_CreateContext(&ctx, wide(repo_).c_str()) <= 0) _exit(2);
      auto begin = std::chrono::steady_clock::now().time_since_epoch().count();
      ZOURELAY_SetOption(ctx, ZOURELAY_OPTION_MAXBANDWIDTH, 20000);
      ZOURELAY_Product p = product(1, i == 0 ? 1 : 2);
      ZOURELAY_Information *info = nullptr;
      ZOURELAY_Status status = ZOURELAY_Duplicate(ctx, &p, 1, &source, 1, &info);
      ZOURELAY_DestroyData(info);
      auto end = std::chrono::steady_clock::now().time_since_epoch().count();
      ZOURELAY_DestroyContext(ctx);
      long long times[2] = {(long long)begin, (long long)end};
      if (write(fds[1], times, sizeof times) != sizeof times) _exit(3);
      _exit(status > 0 ? 0 : 1);
    }
  }
  close(fds[1]);
  for (pid_t child : children) {
    int wstatus = 0;
    ASSERT_EQ(waitpid(child, &wstatus, 0), child);
    EXPECT_TRUE(WIFEXITED(wstatus) && WEXITSTATUS(wstatus) == 0) << wstatus;
  }
  long long times[4];
  ASSERT_EQ(read(fds[0], times, sizeof times), ssize_t(sizeof times));
  close(fds[0]);
  EXPECT_TRUE(times[1] <= times[2] || times[3] <= times[0]) << "the two downloads overlapped";
  Description repo;
  std::string error;
  ASSERT_TRUE(parseDescription(readText(repo_ + "/server.ini"), repo, &error)) << error;
  ASSERT_EQ(repo.products.size(), 2u);
  size_t components = repo.products[0].components.size() + repo.products[1].components.size();
  EXPECT_EQ(components, listFolder(source_ + "/packages").size());
  std::vector<std::string> present = listFolder(repo_ + "/packages");
  std::set<std::string> missing;
  for (const auto &product : repo.products)
    for (const auto &component : product.components)
      if (std::find(present.begin(), present.end(), component.file) == present.end())
        missing.insert(component.file);
  EXPECT_EQ(present.size(), components);
  EXPECT_TRUE(missing.empty()) << "recorded but missing: " << *missing.begin();
  ASSERT_GT(ZOURELAY_CreateContext(&ctx_, wide(repo_).c_str()), 0);
}

// A process that dies holding the repository lock, however it dies, lets go
// of it at once; the next context does not wait out the lock's 30 seconds.
TEST_F(RelayTest, CrashedHolderDoesNotBlockTheNextContext) {
  ZOURELAY_DestroyContext(ctx_);
  ctx_ = nullptr;
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ZOURELAY_Context *ctx = nullptr;
    if (ZOURELAY_CreateContext(&ctx, wide(repo_).c_str()) <= 0) _exit(2);
    raise(SIGKILL);
    _exit(3);
  }
  int wstatus = 0;
  ASSERT_EQ(waitpid(child, &wstatus, 0), child);
  ASSERT_TRUE(WIFSIGNALED(wstatus) && WTERMSIG(wstatus) == SIGKILL) << wstatus;
  std::chrono::steady_clock::duration took;
  EXPECT_EQ(reopen(&took), ZOURELAY_OK);
  EXPECT_LT(took, std::chrono::seconds(5));
}

// Another user can't block every caller by planting a semaphore or the lock
// file: no system-wide name is used, and a lock file not the caller's own is
// refused at once.
TEST_F(RelayTest, PlantedLocksDoNotBlock) {
  sem_unlink("/zourelay");
  sem_t *planted = sem_open("/zourelay", O_CREAT | O_EXCL, 0600, 0);
  ASSERT_NE(planted, SEM_FAILED);
  std::chrono::steady_clock::duration took;
  EXPECT_EQ(reopen(&took), ZOURELAY_OK);
  EXPECT_LT(took, std::chrono::seconds(5));
  sem_post(planted);
  sem_close(planted);
  sem_unlink("/zourelay");

  if (geteuid() != 0) GTEST_SKIP() << "changing the lock file's owner needs root";
  ZOURELAY_DestroyContext(ctx_);
  ctx_ = nullptr;
  ASSERT_EQ(chown((repo_ + "/.relay/lock").c_str(), 65534, 65534), 0);
  EXPECT_EQ(reopen(&took), ZOURELAY_E_BUSY);
  EXPECT_LT(took, std::chrono::seconds(5));
  ASSERT_EQ(unlink((repo_ + "/.relay/lock").c_str()), 0);
  EXPECT_EQ(reopen(&took), ZOURELAY_OK);
}

// A caller who may not write the repository reads it without waiting for
// the lock that a writer holds.
TEST_F(RelayTest, ReaderWithoutWriteAccessNeedsNoLock) {
  if (geteuid() != 0) GTEST_SKIP() << "reading as another user needs root";
  ASSERT_EQ(duplicate(product(1, 2)), ZOURELAY_OK);  // ctx_ holds the lock throughout
  ASSERT_EQ(chmod(root_.c_str(), 0755), 0);
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    if (setgid(65534) != 0 || setuid(65534) != 0) _exit(2);
    alarm(10);
    ZOURELAY_Context *ctx = nullptr;
    if (ZOURELAY_CreateContext(&ctx, wide(repo_).c_str()) <= 0) _exit(3);
    ZOURELAY_Information *info = nullptr;
    ZOURELAY_Status status = ZOURELAY_GetInformation(ctx, nullptr, 0, nullptr, 0, &info);
    bool listed = status > 0 && info && info->count == 1;
    ZOURELAY_DestroyData(info);
    ZOURELAY_DestroyContext(ctx);
    _exit(listed ? 0 : 4);
  }
  int wstatus = 0;
  ASSERT_EQ(waitpid(child, &wstatus, 0), child);
  EXPECT_TRUE(WIFEXITED(wstatus) && WEXITSTATUS(wstatus) == 0) << wstatus;
}

// Only a missing repository description reads as empty. One that can't be
// read is an error: nothing is fetched and the records are not written over.
// A FIFO there must not block the call either.
TEST_F(RelayTest, RepositoryDescriptionThatCannotBeReadIsKept) {
  const std::string ini = repo_ + "/server.ini";
  struct Case {
    const char *name;
    std::function<void()> make;
  } cases[] = {
      {"over the size limit",
       [&] { ASSERT_EQ(truncate((writeText(ini, "; records\n"), ini).c_str(), (64 << 20) + 1), 0); }},
      {"a folder", [&] { ASSERT_EQ(mkdir(ini.c_str(), 0755), 0); }},
      {"a FIFO", [&] { ASSERT_EQ(mkfifo(ini.c_str(), 0644), 0); }},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(nq_test::RemoveTree(ini) && nq_test::RemoveTree(repo_ + "/packages"));
    c.make();
    struct stat before;
    ASSERT_EQ(lstat(ini.c_str(), &before), 0);
    alarm(20);  // a blocked call fails the test instead of hanging it
    EXPECT_LE(duplicate(product(1, 2)), 0);
    ZOURELAY_Information *info = nullptr;
    EXPECT_LE(ZOURELAY_GetInformation(ctx_, nullptr, 0, nullptr, 0, &info), 0);
    ZOURELAY_DestroyData(info);
    alarm(0);
    struct stat after;
    ASSERT_EQ(lstat(ini.c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_EQ(after.st_size, before.st_size);
    EXPECT_TRUE(listFolder(repo_ + "/packages").empty());
  }
}

// A package damaged in place keeps its size; only its digest shows it, so the
// next download fetches it again and extraction works.
TEST_F(RelayTest, PackageDamagedInPlaceIsFetchedAgain) {
  ASSERT_EQ(duplicate(product(1, 2)), ZOURELAY_OK);
  ASSERT_EQ(duplicate(product(1, 2)), ZOURELAY_OK);  // the package's digest is now remembered
  Component c = secondProductPackage();
  std::string path = repo_ + "/packages/" + c.file;
  std::string bytes = readText(path);
  bytes[bytes.size() / 2] ^= 1;
  writeText(path, bytes);
  int downloads = 0;
  countDownloads(ctx_, &downloads);
  ASSERT_EQ(duplicate(product(1, 2)), ZOURELAY_OK);
  EXPECT_EQ(downloads, 1);
  EXPECT_EQ(samples::sha256OfFile(path), c.sha256);
  EXPECT_EQ(ZOURELAY_ExportComponent(ctx_, &c.item, wide(root_ + "/dest").c_str()), ZOURELAY_OK);
}

// A poll trusts the packages whose stat data are unchanged without reading
// them; a full check reads them all, and finds a package changed in place
// whose size and mtime were put back.
TEST_F(RelayTest, UnchangedPackagesAreTrustedByStatDataAndVerifyReadsThemAll) {
  samples::SampleOptions options;
  options.bulkCount = 16;
  options.packageBytes = 64 * 1024;
  std::string error, bulk = root_ + "/bulk";
  ASSERT_TRUE(samples::writeSampleSource(bulk, options, &error)) << error;
  std::wstring bulkUrl = wide(bulk);
  ZOURELAY_Source from{&bulkUrl[0], 0, 0, nullptr};
  auto poll = [&] {
    ZOURELAY_Information *info = nullptr;
    ZOURELAY_Status status = ZOURELAY_Duplicate(ctx_, nullptr, 0, &from, 1, &info);
    ZOURELAY_DestroyData(info);
    return status;
  };
  ASSERT_EQ(poll(), ZOURELAY_OK);
  ASSERT_EQ(listFolder(repo_ + "/packages").size(), 16u);
  usleep(20000);  // past the timestamp granularity of the files just written
  ASSERT_EQ(poll(), ZOURELAY_OK);
  unsigned long long before = bytesRead();
  ASSERT_EQ(poll(), ZOURELAY_OK);
  EXPECT_LT(bytesRead() - before, 16u * 64 * 1024 / 10) << "an unchanged poll read the packages";

  std::vector<std::pair<std::string, ZOURELAY_Status>> seen;
  auto collect = [](const wchar_t *file, ZOURELAY_Status status, void *user) {
    auto *s = static_cast<std::vector<std::pair<std::string, ZOURELAY_Status>> *>(user);
    s->emplace_back(std::string(file, file + wcslen(file)), status);
  };
  EXPECT_EQ(ZOURELAY_Verify(ctx_, collect, &seen), ZOURELAY_OK);
  EXPECT_EQ(seen.size(), 16u);

  // Changed in place, same size, mtime put back.
  std::string name = listFolder(repo_ + "/packages")[3], path = repo_ + "/packages/" + name;
  ASSERT_TRUE(changeInPlaceKeepingTimes(path));
  seen.clear();
  EXPECT_EQ(ZOURELAY_Verify(ctx_, collect, &seen), ZOURELAY_E_DIGEST_MISMATCH);
  size_t bad = 0;
  for (const auto &f : seen)
    if (f.second != ZOURELAY_OK) {
      ++bad;
      EXPECT_EQ(f.first, name);
    }
  EXPECT_EQ(bad, 1u);
  // The next poll fetches it again.
  int downloads = 0;
  countDownloads(ctx_, &downloads);
  ASSERT_EQ(poll(), ZOURELAY_OK);
  EXPECT_EQ(downloads, 1);
  EXPECT_EQ(ZOURELAY_Verify(ctx_, nullptr, nullptr), ZOURELAY_OK);
}

// The parsed form gives back the description it was made from, with or
// without its digests, and nothing for another tag, another layout or a
// copy cut short.
TEST(ParsedForm, RoundTripsAndRefusesWhatIsNotItsOwn) {
  const std::string a(64, 'a'), b(64, 'b'), c(64, 'c');
  const std::string text =
      "[description]\nserial = 7\nexpires = 99\n"
      "[product]\nklass = 1\ntype = 2\n"
      "[component]\nklass = 3\ntype = 4\nlanguage = 9\nversion = 1.2.3.4\nfile = a-1.zip\nsize = 10\nsha256 = " +
      a + "\n[patch]\nfrom = 1.2.3.3\nfile = a-1.zip.from-1.2.3.3.patch\nsize = 5\nsha256 = " + b +
      "\nyields = " + a +
      "\n[component]\nklass = 3\ntype = -5\nversion = 1.2.3.1\nfile = a-0.zip\nsize = 8\nsha256 = " + c +
      "\n[product]\nklass = 1\ntype = 3\n";
  Description d, back;
  std::string error;
  ASSERT_TRUE(parseDescription(text, d, &error)) << error;
  std::string full = writeParsed(d, "tag"), lean = writeParsed(d, "tag", false);
  ASSERT_TRUE(readParsed(full, "tag", back));
  EXPECT_FALSE(back.digestsOmitted);
  EXPECT_EQ(formatDescription(back), formatDescription(d));
  ASSERT_TRUE(readParsed(lean, "tag", back));
  EXPECT_TRUE(back.digestsOmitted);
  Description stripped = d;
  for (Component &k : stripped.products[0].components) {
    k.sha256.clear();
    for (Patch &q : k.patches) q.sha256 = q.yields = "";
  }
  EXPECT_EQ(formatDescription(back), formatDescription(stripped));
  EXPECT_LT(lean.size(), full.size());

  EXPECT_FALSE(readParsed(full, "other tag", back));
  std::string older = full;
  older[7] = '1';  // the layout before this one
  EXPECT_FALSE(readParsed(older, "tag", back));
  for (size_t n = 0; n < full.size(); ++n) EXPECT_FALSE(readParsed(full.substr(0, n), "tag", back)) << n;
}

// A FIFO where a source has its description or a package is refused at once.
TEST_F(RelayTest, FifoAtTheSourceNeverBlocks) {
  Component c = secondProductPackage();
  std::string package = source_ + "/packages/" + c.file;
  ASSERT_EQ(unlink(package.c_str()), 0);
  ASSERT_EQ(mkfifo(package.c_str(), 0644), 0);
  alarm(20);
  EXPECT_EQ(duplicate(product(1, 2)), ZOURELAY_E_PACKAGE_MISSING);
  ASSERT_EQ(unlink((source_ + "/server.ini").c_str()), 0);
  ASSERT_EQ(mkfifo((source_ + "/server.ini").c_str(), 0644), 0);
  ZOURELAY_Information *info = nullptr;
  ZOURELAY_Product p = product(1, 2);
  EXPECT_LE(ZOURELAY_GetInformation(ctx_, &p, 1, &source, 1, &info), 0);
  EXPECT_EQ(info, nullptr);
  alarm(0);
  expectNoPartialFiles();
}

// Comments after values, as the README's example has them, are accepted; a
// ';' or '#' inside a value is kept.
TEST(Description, AcceptsInlineComments) {
  const std::string text =
      "[product]   ; the product\n"
      "klass = 1\n"
      "type = 1\n"
      "language = -1          ; -1: not given (also platform, region, oem)\n"
      "version = 7.3000.0.0   ; major.minor.build.revision, minor in ten-thousandths\n"
      "\n"
      "[component]\n"
      "klass = 3\n"
      "type = 4\t# tab before the comment\n"
      "language = 1\n"
      "version = 1234568.0.0.0\n"
      "file = c3t4;v1#2.zip   ; a plain name inside packages/\n"
      "size = 360                                ; bytes of the package file\n"
      "sha256 = " +
      std::string(64, 'a') + "    ; 64 hex digits\n";
  Description d;
  std::string error;
  ASSERT_TRUE(parseDescription(text, d, &error)) << error;
  ASSERT_EQ(d.products.size(), 1u);
  EXPECT_EQ(d.products[0].item.version.minor, 3000u);
  ASSERT_EQ(d.products[0].components.size(), 1u);
  const Component &c = d.products[0].components[0];
  EXPECT_EQ(c.item.type, 4);
  EXPECT_EQ(c.file, "c3t4;v1#2.zip");
  EXPECT_EQ(c.size, 360u);
  EXPECT_EQ(c.sha256, std::string(64, 'a'));
}

TEST_F(RelayTest, FileUrlSchemeAndHostIgnoreCase) {
  for (const char *prefix : {"FILE://", "File://LocalHost"}) {
    SCOPED_TRACE(prefix);
    std::wstring url = wide(std::string(prefix) + source_);
    source.url = &url[0];
    ZOURELAY_Information *info = nullptr;
    ZOURELAY_Product p = product(1, 2);
    EXPECT_EQ(ZOURELAY_GetInformation(ctx_, &p, 1, &source, 1, &info), ZOURELAY_OK);
    ZOURELAY_DestroyData(info);
  }
}

}  // namespace
