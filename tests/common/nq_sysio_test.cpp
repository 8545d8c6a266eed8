/*
 * Runs the descriptor, path and read/write helpers of nq_sysio.h, and the tests' own TempDir,
 * against real files, pipes, symlinks and signals. Return values are checked together with errno,
 * because callers of these helpers rely on both. The folder walks share a fixture that builds a
 * small tree for each test; the other tests set up what they need themselves.
 */
#include "nq_sysio.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "nq_test_temp.h"

namespace {

using Parts = std::vector<std::string>;

// F_GETFD fails on a closed number. A later open may reuse that number, so a check for closure has
// to come before anything else is opened.
bool IsOpen(int fd) { return fcntl(fd, F_GETFD) != -1; }

int OpenNull() { return open("/dev/null", O_RDONLY | O_CLOEXEC); }

TEST(UniqueFd, OwnsOneDescriptorThroughMovesAndClosesItKeepingErrno) {
  const int first = OpenNull();
  const int second = OpenNull();
  ASSERT_GE(first, 0);
  ASSERT_GE(second, 0);
  {
    nq::UniqueFd a(first);
    nq::UniqueFd b(std::move(a));
    EXPECT_FALSE(a.valid());
    EXPECT_EQ(b.get(), first);
    nq::UniqueFd c(second);
    c = std::move(b);  // gives up `second`, takes `first`
    EXPECT_FALSE(IsOpen(second));
    EXPECT_EQ(c.get(), first);
    // The reference stands in for c on the right-hand side, since compilers may warn about a
    // self-move written out directly.
    nq::UniqueFd& same = c;
    c = std::move(same);  // a self-move keeps it
    EXPECT_TRUE(IsOpen(first));
    // Set just before the brace that destroys c: the destructor's close must leave this value in
    // place.
    errno = ENOENT;  // a failure the owner's caller is about to report
  }
  EXPECT_EQ(errno, ENOENT);
  EXPECT_FALSE(IsOpen(first));

  const int kept = OpenNull();
  ASSERT_GE(kept, 0);
  // The temporary is destroyed at the end of this statement, after release, so the descriptor
  // staying open shows that ownership was given up.
  EXPECT_EQ(nq::UniqueFd(kept).release(), kept);
  EXPECT_TRUE(IsOpen(kept));
  close(kept);
}

TEST(UniqueFd, CloseReportsWhatCloseSays) {
  nq::UniqueFd none;
  EXPECT_TRUE(none.close());
  nq::UniqueFd open(OpenNull());
  ASSERT_TRUE(open.valid());
  EXPECT_TRUE(open.close());
  EXPECT_FALSE(open.valid());
  // A descriptor someone else closed: close(2) fails, and so does close().
  const int fd = OpenNull();
  ASSERT_GE(fd, 0);
  nq::UniqueFd stale(fd);
  ::close(fd);
  // Cleared so that EBADF can come only from the close below. Nothing may be opened in between, or
  // stale could close a reused number.
  errno = 0;
  EXPECT_FALSE(stale.close());
  EXPECT_EQ(errno, EBADF);
  // The owner is empty even after a failed close, so its destructor won't try the number again.
  EXPECT_FALSE(stale.valid());
}

TEST(SplitRelativePath, OneRuleForEveryPath) {
  struct Case {
    const char* path;
    bool ok;
    Parts parts;
  };
  const Case cases[] = {
      {"a", true, {"a"}},
      {"a/b/c.txt", true, {"a", "b", "c.txt"}},
      {".hidden/..x/x..", true, {".hidden", "..x", "x.."}},
      {"", false, {}},
      {"/a", false, {}},
      {"a//b", false, {}},
      {"a/", false, {}},
      {".", false, {}},
      {"./a", false, {}},
      {"a/./b", false, {}},
      {"..", false, {}},
      {"a/../b", false, {}},
      {"a/..", false, {}},
  };
  for (const Case& c : cases) {
    // Filled beforehand to show that a refused path empties the list instead of leaving old parts
    // in it.
    Parts parts{"stale"};
    errno = 0;
    EXPECT_EQ(nq::SplitRelativePath(c.path, parts), c.ok) << c.path;
    EXPECT_EQ(parts, c.parts) << c.path;
    if (!c.ok) {
      EXPECT_EQ(errno, EINVAL) << c.path;
    }
  }
  // The length 3 keeps the NUL inside the string; without it the string would end at "a", which is
  // a plain name.
  EXPECT_FALSE(nq::IsPlainName(std::string("a\0b", 3)));
}

class OpenFolderBelowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(dir_.path().empty());
    root_ = ::open(dir_.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(root_, 0);
    ASSERT_EQ(::mkdir(Path("real").c_str(), 0755), 0);
    ASSERT_EQ(::mkdir(Path("real/sub").c_str(), 0755), 0);
    // One assertion covers both calls: if open fails, close gets -1 and fails too.
    ASSERT_EQ(::close(::open(Path("real/file").c_str(), O_WRONLY | O_CREAT, 0644)), 0);
    ASSERT_EQ(::symlink("real", Path("link").c_str()), 0);
    ASSERT_EQ(::symlink("real/file", Path("filelink").c_str()), 0);
    ASSERT_EQ(::symlink("nowhere", Path("dangling").c_str()), 0);
  }
  void TearDown() override { ::close(root_); }
  std::string Path(const std::string& relative) const { return dir_.path() + "/" + relative; }

  // errno of a failed walk, or 0 when it opened a folder.
  int Walk(const Parts& parts, bool create = false, mode_t lastMode = 0755) {
    errno = 0;
    // The count is the whole list, so the last part is the folder opened, and with create it is
    // the one that gets lastMode.
    const int fd = nq::OpenFolderBelow(root_, parts, parts.size(), create, lastMode);
    if (fd < 0) return errno;
    EXPECT_NE(fcntl(fd, F_GETFD) & FD_CLOEXEC, 0);
    ::close(fd);
    return 0;
  }

  // Destroyed after TearDown has closed root_, so the tree is removed when the walk's starting
  // folder is no longer held open.
  nq_test::TempDir dir_{"nq_sysio"};
  int root_ = -1;
};

TEST_F(OpenFolderBelowTest, FollowsNoSymlinkAndNamesWhatStoppedIt) {
  struct Case {
    Parts parts;
    int err;
  };
  // An empty list opens the root itself. A dangling link gives ELOOP, not ENOENT, because the link
  // is refused before its target matters. "real/sub" as one part is refused, since each part must
  // be a single name.
  const Case cases[] = {
      {{}, 0},
      {{"real"}, 0},
      {{"real", "sub"}, 0},
      {{"link"}, ELOOP},
      {{"link", "sub"}, ELOOP},
      {{"filelink"}, ELOOP},
      {{"dangling"}, ELOOP},
      {{"real", "file"}, ENOTDIR},
      {{"real", "missing"}, ENOENT},
      {{"real", "."}, EINVAL},
      {{".."}, EINVAL},
      {{"real", ""}, EINVAL},
      {{"real/sub"}, EINVAL},
  };
  for (const Case& c : cases) {
    const std::string shown = ::testing::PrintToString(c.parts);
    EXPECT_EQ(Walk(c.parts), c.err) << shown;
    // Creating changes nothing about what stops a walk.
    if (c.err != ENOENT) {
      // The ENOENT row is left out, because with create the missing folder would be made and the
      // walk would succeed.
      EXPECT_EQ(Walk(c.parts, true), c.err) << shown;
    }
  }
}

TEST_F(OpenFolderBelowTest, CreatesMissingFoldersWithTheirModes) {
  // The umask would otherwise cut the modes: under 077, 0755 becomes 0700 and the parent folders
  // would look like the last one.
  const mode_t old = ::umask(0);
  const int err = Walk({"new", "deeper", "last"}, true, 0700);
  ::umask(old);
  ASSERT_EQ(err, 0);
  struct stat st;
  ASSERT_EQ(::stat(Path("new/deeper").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  ASSERT_EQ(::stat(Path("new/deeper/last").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  // Nothing is made through a symlink or beyond a refused component.
  EXPECT_EQ(Walk({"link", "made"}, true), ELOOP);
  EXPECT_NE(::access(Path("real/made").c_str(), F_OK), 0);
  EXPECT_EQ(Walk({"fresh", ".."}, true), EINVAL);
  // The folder before the ".." is missing too, so a refused list leaves nothing half made.
  EXPECT_NE(::access(Path("fresh").c_str(), F_OK), 0);
}

TEST(ReadWrite, WholeTransfersThroughShortCountsAndSignals) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  // Without SA_RESTART a blocked read or write answers EINTR.
  static std::atomic<int> caught{0};
  struct sigaction sa {
  }, old{};
  sa.sa_handler = [](int) { caught.fetch_add(1); };
  sigemptyset(&sa.sa_mask);
  ASSERT_EQ(::sigaction(SIGUSR1, &sa, &old), 0);

  // More than a pipe holds, so the writer sees short writes, and the reader,
  // interrupted while it waits, gets the data in pieces.
  std::string sent(1 << 20, '\0');
  // Since 7 is odd, the bytes repeat only every 256 places: 0, 7, 14 and so on, with 37 giving
  // 259, stored as 3. Most shifts or swaps therefore show; lost data also shows in the total.
  for (size_t i = 0; i < sent.size(); ++i) sent[i] = static_cast<char>(i * 7);
  const pthread_t reader = pthread_self();
  std::atomic<bool> done{false};
  std::thread writer([&] {
    // The signals go to the reading thread before anything is written, while it waits on an empty
    // pipe.
    for (int i = 0; i < 3; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      pthread_kill(reader, SIGUSR1);
    }
    EXPECT_TRUE(nq::WriteAll(fds[1], sent.data(), sent.size()));
    ::close(fds[1]);
    done = true;
  });
  // Ten bytes more than are sent, so ReadFull has to go on until the writer closes its end, and
  // then return 1048576 of the 1048586 asked for.
  std::string got(sent.size() + 10, 'x');
  EXPECT_EQ(nq::ReadFull(fds[0], got.data(), got.size()), static_cast<ssize_t>(sent.size()));
  writer.join();
  got.resize(sent.size());
  // A plain comparison keeps a failure from printing both megabyte strings.
  EXPECT_TRUE(got == sent);
  // Without a caught signal the test would pass without having tried the interrupted case.
  EXPECT_GT(caught.load(), 0);
  EXPECT_EQ(nq::ReadSome(fds[0], got.data(), 1), 0);  // end of file
  ::close(fds[0]);
  ::sigaction(SIGUSR1, &old, nullptr);

  // Errors come back as errors, not as short counts.
  errno = 0;
  EXPECT_EQ(nq::ReadFull(-1, got.data(), 1), -1);
  EXPECT_EQ(errno, EBADF);
  EXPECT_FALSE(nq::WriteAll(-1, "x", 1));
  EXPECT_EQ(errno, EBADF);
}

TEST(ReadWrite, AtOffsetsLeavesTheFileOffsetAlone) {
  nq_test::TempDir dir("nq_sysio");
  const std::string path = dir.path() + "/f";
  const int fd = nq::OpenRetry(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(nq::WriteAll(fd, "0123456789", 10));
  // Overwrites "45", making the file 0123ab6789, while the offset stays at 10 where WriteAll left
  // it.
  ASSERT_TRUE(nq::PWriteAll(fd, "ab", 2, 4));
  EXPECT_EQ(::lseek(fd, 0, SEEK_CUR), 10);
  char buf[16] = {};
  // Sixteen bytes are asked for from offset 2, but only 10 - 2 = 8 are left.
  EXPECT_EQ(nq::PReadFull(fd, buf, sizeof buf, 2), 8);  // short only at the end
  EXPECT_EQ(std::string(buf, 8), "23ab6789");
  EXPECT_EQ(nq::PReadFull(fd, buf, 4, 10), 0);
  ::close(fd);
  // O_EXCL refuses the existing file, and OpenRetry must pass that error on, not try again.
  EXPECT_LT(nq::OpenRetry(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600), 0);
  EXPECT_EQ(errno, EEXIST);
}

TEST(TempDir, RemovesItsTreeWithoutFollowingSymlinks) {
  nq_test::TempDir keep("nq_keep");
  const std::string kept = keep.path() + "/kept";
  ASSERT_EQ(::mkdir(kept.c_str(), 0755), 0);
  std::string path;
  {
    nq_test::TempDir dir("nq_gone");
    path = dir.path();
    ASSERT_FALSE(path.empty());
    ASSERT_EQ(::mkdir((path + "/a").c_str(), 0700), 0);
    // The link leads out of the tree to a folder in keep. Removal has to delete the link itself;
    // following it could remove kept, which is checked below.
    ASSERT_EQ(::symlink(kept.c_str(), (path + "/a/out").c_str()), 0);
  }
  EXPECT_NE(::access(path.c_str(), F_OK), 0);
  EXPECT_EQ(::access(kept.c_str(), F_OK), 0);
  EXPECT_TRUE(nq_test::RemoveTree(path));  // already gone: no error
}

}  // namespace
