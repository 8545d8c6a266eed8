/*
 * Checks query_copy_file and the meta record functions against real files in temporary folders.
 * Most tests build a Query, plant a copy (.qtn) and a record (.meta) under the name its default
 * inputs hash to, run the query, and compare the status and what is then on disk. The expected
 * flow is that a missing copy gets a fresh record, a recent valid record is left alone, and an old
 * or invalid one is rewritten with the current time. The record tests call packMeta, unpackMeta
 * and write_meta_file directly, also from several threads. Some tests change the file size limit,
 * umask or signal handling, which the whole process shares, and put them back before checking
 * results.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cctype>
#include <climits>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fstream>
#include <future>
#include <iterator>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include "copy_dedup.h"
#include "meta_record.h"
#include "qtnthrottle.h"
#include "nq_test_process.h"
#include "nq_test_temp.h"

namespace {

using copy_dedup::kMetaSize;

// Hides the base class of the same name inside this file's namespace. The base makes the folder
// and removes it with its contents, so each test starts empty and leaves nothing behind.
class TempDir : public nq_test::TempDir {
 public:
  TempDir() : nq_test::TempDir("qtn_test") {}
  // The closing slash matters: query_copy_file puts the copy's name straight after the string it
  // is given.
  std::string prefix() const { return path() + "/"; }
  // The order is whatever readdir gives, so a test that expects several names must compare them as
  // a set.
  std::vector<std::string> entries() const {
    std::vector<std::string> names;
    DIR *d = ::opendir(path().c_str());
    while (dirent *e = ::readdir(d)) {
      if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) names.push_back(e->d_name);
    }
    ::closedir(d);
    return names;
  }
};

// A file that cannot be opened reads as an empty string, the same as an empty file.
std::string readFile(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The stream is a temporary, so it is flushed and closed by the end of the statement and a query
// run next sees all the bytes. An existing file is cut and rewritten in place, keeping its mode.
void writeFile(const std::string &path, const std::string &bytes) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

// Builds a valid record for any time, which lets tests make a record old or early without waiting.
std::string metaBytes(std::int64_t timestamp) {
  unsigned char rec[kMetaSize];
  copy_dedup::packMeta(timestamp, rec);
  return std::string(reinterpret_cast<char *>(rec), kMetaSize);
}

// Checks the record's size and check value as well as returning its time, so some tests call it
// for the checks alone and drop the result.
std::int64_t metaTimestamp(const std::string &bytes) {
  std::int64_t ts = 0;
  EXPECT_EQ(bytes.size(), kMetaSize);
  EXPECT_TRUE(copy_dedup::unpackMeta(reinterpret_cast<const unsigned char *>(bytes.data()), ts));
  return ts;
}

std::int64_t now() { return static_cast<std::int64_t>(std::time(nullptr)); }

// The defaults are the inputs behind kGoldenName: d1 holds bytes 0 to 19, d2 holds 20 to 39.
// Changing any of them breaks every test that plants files under that name.
struct Query {
  unsigned char d1[20];
  unsigned char d2[20];
  unsigned long kind = 3;
  std::string label = "sample.exe";
  Query() {
    for (int i = 0; i < 20; ++i) {
      d1[i] = static_cast<unsigned char>(i);
      d2[i] = static_cast<unsigned char>(20 + i);
    }
  }
  // Offers a buffer of exactly the required size. Ask for name only where the query is expected to
  // fill the buffer, since buf is not initialised here; the missing-copy and failed-write statuses
  // both still give a name.
  int run(const std::string &dir, unsigned long minutes, std::string *name = nullptr) const {
    char buf[totalCopyNameByteLen];
    unsigned long size = sizeof buf;
    const int status = query_copy_file(dir.c_str(), d1, d2, kind, label.c_str(), minutes, &size, buf);
    if (name) *name = buf;
    return status;
  }
};

// One input whose copy name was computed independently; the same on every CPU.
constexpr char kGoldenName[] = "B7EEBA6370B87B7CFE9CE256227B1514DD61228C";

TEST(QueryCopyFile, StatusCodesHaveTheirSeverityBits) {
  for (int s : {QCF_S_META_WRITTEN, QCF_S_QTN_PRESENT, QCF_S_RECENT, QCF_S_RENEWED}) EXPECT_FALSE(QCF_IS_ERROR(s));
  for (int s : {QCF_E_QTN_MISSING, QCF_E_INVALID_PARAMETER, QCF_E_DIGEST_FAILED, QCF_E_BUFFER_TOO_SMALL,
                QCF_E_META_WRITE_FAILED}) {
    EXPECT_TRUE(QCF_IS_ERROR(s));
  }
  // The numbers are fixed because callers see them: as 32-bit patterns they are 0xE0000001 and
  // 0xE0000007, negative when read as a signed int.
  EXPECT_EQ(QCF_E_QTN_MISSING, -536870911);
  EXPECT_EQ(QCF_E_META_WRITE_FAILED, -536870905);
  EXPECT_EQ(totalCopyNameByteLen, 46UL);
}

TEST(QueryCopyFile, InvalidArgumentsReturnBeforeTouchingAnything) {
  TempDir dir;
  const std::string prefix = dir.prefix();
  const Query q;
  const std::string label64(64, 'L'), label65(65, 'L');
  struct Case {
    const char *what;
    bool null_dir, null_d1, null_d2, null_label, null_size, null_buf;
    unsigned long kind;
    const std::string *label;
    unsigned long size_in;
    int status;
    unsigned long size_out;
  };
  const std::string plain = "x";
  // Rows with two bad arguments pin the order of the checks. Kind 5 with a null buffer and size 0
  // must report the kind and leave the size at 0, so the kind is tested before the buffer. A
  // 65-byte label with size 45 must report the buffer and set the size to 46, so the buffer is
  // tested before the label.
  const Case cases[] = {
      {"null dir", true, false, false, false, false, false, 0, &plain, 46, QCF_E_INVALID_PARAMETER, 46},
      {"null digest1", false, true, false, false, false, false, 0, &plain, 46, QCF_E_INVALID_PARAMETER, 46},
      {"null digest2", false, false, true, false, false, false, 0, &plain, 46, QCF_E_INVALID_PARAMETER, 46},
      {"null label", false, false, false, true, false, false, 0, &plain, 46, QCF_E_INVALID_PARAMETER, 46},
      {"null size", false, false, false, false, true, false, 0, &plain, 46, QCF_E_INVALID_PARAMETER, 46},
      {"kind 5 beats the buffer test", false, false, false, false, false, true, 5, &plain, 0,
       QCF_E_INVALID_PARAMETER, 0},
      {"null buffer tells the size", false, false, false, false, false, true, 0, &plain, 1000,
       QCF_E_BUFFER_TOO_SMALL, 46},
      {"size 45", false, false, false, false, false, false, 0, &plain, 45, QCF_E_BUFFER_TOO_SMALL, 46},
      {"size test comes before the label test", false, false, false, false, false, false, 0, &label65, 45,
       QCF_E_BUFFER_TOO_SMALL, 46},
      {"label of 65 bytes", false, false, false, false, false, false, 0, &label65, 46, QCF_E_INVALID_PARAMETER,
       46},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    char buf[64];
    // The buffer is larger than the size passed in any row that reaches it with 45 or 46, so the
    // fill also shows writes past the stated end.
    std::memset(buf, '#', sizeof buf);
    unsigned long size = c.size_in;
    const int status = query_copy_file(c.null_dir ? nullptr : prefix.c_str(), c.null_d1 ? nullptr : q.d1,
                                       c.null_d2 ? nullptr : q.d2, c.kind,
                                       c.null_label ? nullptr : c.label->c_str(), 10,
                                       c.null_size ? nullptr : &size, c.null_buf ? nullptr : buf);
    EXPECT_EQ(status, c.status);
    // In the null size row the function never sees this variable, so it keeps its 46.
    EXPECT_EQ(size, c.size_out);
    EXPECT_EQ(std::string(buf, sizeof buf), std::string(sizeof buf, '#'));
    EXPECT_TRUE(dir.entries().empty());
  }

  // The edges that are accepted.
  for (const std::string &label : {label64, std::string()}) {
    // Kind 4 and labels of 64 and 0 bytes are the last accepted values. The two labels give
    // different names, so the record left by the first pass does not matter to the second.
    Query edge;
    edge.label = label;
    edge.kind = 4;
    std::string name;
    EXPECT_EQ(edge.run(prefix, 10, &name), QCF_E_QTN_MISSING);
    EXPECT_EQ(name.size(), 40u);
  }
}

// Computes SHA-1 with the system's sha1sum over the bytes the name covers.
std::string sha1sumOf(const std::string &bytes) {
  TempDir dir;
  const std::string file = dir.path() + "/input";
  writeFile(file, bytes);
  // The full path is needed because RunProgram does no PATH search.
  const nq_test::ProgramResult r = nq_test::RunProgram("/usr/bin/sha1sum", {file});
  EXPECT_EQ(r.status, 0) << r.err;
  // sha1sum prints 40 lowercase hex digits followed by the file name; only the digits are kept,
  // then raised to upper case to match the copy names.
  std::string hex = r.out.substr(0, 40);
  for (char &c : hex) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return hex;
}

// Rebuilds the hashed bytes by hand: d1, d2, the kind as 8 big-endian bytes, then the label
// without a terminator. Kind 3 with "a" gives 20 + 20 + 8 + 1 = 49 bytes, the kind being seven
// zeros and 03. The query's status is ignored, as only the name is compared.
TEST(QueryCopyFile, CopyNameIsSha1OfDigestsBigEndianKindAndLabel) {
  TempDir dir;
  for (unsigned long kind = 0; kind <= 4; ++kind) {
    for (const std::string &label :
         {std::string(), std::string("a"), std::string("report.pdf"), std::string(64, 'z')}) {
      SCOPED_TRACE("kind " + std::to_string(kind) + " label '" + label + "'");
      Query q;
      q.kind = kind;
      q.label = label;
      std::string input(reinterpret_cast<const char *>(q.d1), 20);
      input.append(reinterpret_cast<const char *>(q.d2), 20);
      input.append(7, '\0');
      input.push_back(static_cast<char>(kind));
      input += label;
      std::string name;
      q.run(dir.prefix(), 10, &name);
      EXPECT_EQ(name, sha1sumOf(input));
    }
  }
  // The fixed name ties the defaults to a constant as well, so this check does not depend on
  // sha1sum.
  std::string name;
  Query().run(dir.prefix(), 10, &name);
  EXPECT_EQ(name, kGoldenName);
}

TEST(QueryCopyFile, MissingCopyWritesAFreshMetaFile) {
  TempDir dir;
  std::string name;
  const std::int64_t before = now();
  EXPECT_EQ(Query().run(dir.prefix(), 10, &name), QCF_E_QTN_MISSING);
  EXPECT_EQ(name, kGoldenName);
  // The record is the only entry: the query notes the missing copy but does not create it.
  EXPECT_EQ(dir.entries(), std::vector<std::string>{name + ".meta"});
  const std::int64_t ts = metaTimestamp(readFile(dir.prefix() + name + ".meta"));
  // The clock may tick during the query, so the time is held between readings taken before and
  // after it.
  EXPECT_GE(ts, before);
  EXPECT_LE(ts, now());
}

// Each case plants a copy and a record, then checks both the status and whether the record was
// rewritten. A recent record must stay byte for byte the same, including bytes after the first 16.
TEST(QueryCopyFile, MetaStatesOfAPresentCopy) {
  const std::int64_t t = now();
  std::string truncated = metaBytes(t);
  truncated.resize(8);
  std::string bad_check = metaBytes(t);
  // One flipped bit in the check value, with the time left intact, must be enough to reject the
  // record.
  bad_check[0] ^= 0x01;
  const std::string longer = metaBytes(t - 5 * 60) + "trailing bytes";
  struct Case {
    const char *what;
    bool has_meta;
    std::string meta;
    unsigned long window;
    int status;
  };
  // Age is in whole minutes and is recent when not above the window: 600 seconds is 10, inside a
  // window of 10 but not 9. A record 30 seconds ahead truncates to 0 and passes window 0, while
  // 120 seconds ahead is -2, which becomes 0xFFFFFFFE as unsigned and exceeds 100000. The all-zero
  // record gets the widest window, so only its check value can cause the renewal.
  const Case cases[] = {
      {"no meta file", false, "", 10, QCF_S_RENEWED},
      {"empty", true, "", 10, QCF_S_RENEWED},
      {"short (8 bytes)", true, truncated, 10, QCF_S_RENEWED},
      {"wrong check value", true, bad_check, 10, QCF_S_RENEWED},
      {"all zero", true, std::string(16, '\0'), UINT_MAX, QCF_S_RENEWED},
      {"10 minutes old, window 10", true, metaBytes(t - 10 * 60), 10, QCF_S_RECENT},
      {"10 minutes old, window 9", true, metaBytes(t - 10 * 60), 9, QCF_S_RENEWED},
      {"30 seconds ahead", true, metaBytes(t + 30), 0, QCF_S_RECENT},
      {"2 minutes ahead", true, metaBytes(t + 120), 100000, QCF_S_RENEWED},
      {"only the first 16 bytes count", true, longer, 10, QCF_S_RECENT},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    const std::string stem = dir.prefix() + kGoldenName;
    writeFile(stem + ".qtn", "copy");
    if (c.has_meta) writeFile(stem + ".meta", c.meta);
    const std::int64_t before = now();
    EXPECT_EQ(Query().run(dir.prefix(), c.window), c.status);
    const std::string after = readFile(stem + ".meta");
    if (c.status == QCF_S_RECENT) {
      EXPECT_EQ(after, c.meta);  // left alone
    } else {
      EXPECT_GE(metaTimestamp(after), before);
      EXPECT_LE(metaTimestamp(after), now());
    }
    EXPECT_EQ(readFile(stem + ".qtn"), "copy");
  }
}

TEST(QueryCopyFile, ShorterRenewalCutsALongerMetaFile) {
  TempDir dir;
  const std::string stem = dir.prefix() + kGoldenName;
  writeFile(stem + ".qtn", "copy");
  // These bytes are no valid record, which forces a renewal; the 84 bytes beyond the new record
  // must then be gone.
  writeFile(stem + ".meta", std::string(100, 'x'));
  EXPECT_EQ(Query().run(dir.prefix(), 10), QCF_S_RENEWED);
  EXPECT_EQ(readFile(stem + ".meta").size(), kMetaSize);
}

TEST(QueryCopyFile, UnwritableMetaPathFailsButStillNamesTheCopy) {
  // Covers both paths that write a record, the renewal and the first write for a missing copy.
  for (bool copy_present : {true, false}) {
    SCOPED_TRACE(copy_present ? "copy present, meta too old" : "copy missing");
    TempDir dir;
    const std::string stem = dir.prefix() + kGoldenName;
    if (copy_present) writeFile(stem + ".qtn", "copy");
    // A folder in the meta file's place cannot be written, even by root.
    ASSERT_EQ(::mkdir((stem + ".meta").c_str(), 0700), 0);
    std::string name;
    EXPECT_EQ(Query().run(dir.prefix(), 10, &name), QCF_E_META_WRITE_FAILED);
    EXPECT_EQ(name, kGoldenName);
  }
}

// A rewrite cut short (here by the file size limit, which binds root too)
// fails and leaves a torn record: the new check value over the old time. The
// next query must not take it for recent, even with a window that the old
// time would fall in, and renews it.
TEST(QueryCopyFile, AMetaRewriteCutShortFailsAndTheTornRecordIsRenewed) {
  TempDir dir;
  const std::string stem = dir.prefix() + kGoldenName;
  writeFile(stem + ".qtn", "copy");
  const std::string stale = metaBytes(now() - 3600);
  writeFile(stem + ".meta", stale);

  struct rlimit old;
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
  struct rlimit cut = old;
  // With the limit at 8 bytes, a 16-byte write stores its first half and can go no further. Only
  // the soft limit is lowered, so the process can raise it again without privileges.
  cut.rlim_cur = kMetaSize / 2;
  void (*oldHandler)(int) = ::signal(SIGXFSZ, SIG_IGN);  // a failed write, not a killed test
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &cut), 0);
  std::string name;
  const int status = Query().run(dir.prefix(), 10, &name);
  // Restored before any result is checked, because the limit would also bind files written later
  // by this process, such as the record renewed below.
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &old), 0);
  ::signal(SIGXFSZ, oldHandler);

  EXPECT_EQ(status, QCF_E_META_WRITE_FAILED);
  EXPECT_EQ(name, kGoldenName);
  const std::string torn = readFile(stem + ".meta");
  ASSERT_EQ(torn.size(), kMetaSize);
  // The first half holds the check value, which differs between the old and new times, so a change
  // here proves that the write started.
  EXPECT_NE(torn.compare(0, kMetaSize / 2, stale, 0, kMetaSize / 2), 0) << "nothing was written";
  EXPECT_EQ(torn.substr(kMetaSize / 2), stale.substr(kMetaSize / 2));
  std::int64_t ts = 0;
  EXPECT_FALSE(copy_dedup::unpackMeta(reinterpret_cast<const unsigned char *>(torn.data()), ts));

  // The surviving time is 60 minutes old and would be recent in a window of 120, so the renewal
  // can only come from the failed check value.
  EXPECT_EQ(Query().run(dir.prefix(), 120), QCF_S_RENEWED);
  EXPECT_LE(now() - metaTimestamp(readFile(stem + ".meta")), 5);
}

// Runs a query that must not block on the FIFOs in fifos. Should it still be
// waiting after a few seconds, the FIFOs get a reader and a writer holding 16
// bytes, which sets it free, and the case fails instead of hanging the suite.
int runWithoutBlocking(const std::string &prefix, const std::vector<std::string> &fifos) {
  // The query runs on its own thread so that this one can time it. The lambda captures prefix by
  // reference, which holds because each path waits for the result before returning.
  auto query = std::async(std::launch::async, [&] { return Query().run(prefix, 10); });
  if (query.wait_for(std::chrono::seconds(5)) == std::future_status::ready) return query.get();
  ADD_FAILURE() << "query_copy_file blocked on a FIFO";
  ::signal(SIGPIPE, SIG_IGN);
  std::vector<int> fds;
  for (const auto &fifo : fifos) {
    // On Linux, opening a FIFO for both reading and writing does not wait for another process, and
    // the one descriptor serves as reader and writer.
    fds.push_back(::open(fifo.c_str(), O_RDWR | O_NONBLOCK));
    EXPECT_EQ(::write(fds.back(), "0123456789abcdef", 16), 16);
  }
  // The descriptors stay open until the query has finished; closing them sooner could leave it
  // waiting again.
  const int status = query.get();
  for (int fd : fds) ::close(fd);
  return status;
}

TEST(QueryCopyFile, NonRegularFilesAreNeitherCopiesNorMetaRecords) {
  struct Case {
    const char *what;
    const char *copy;  // "file", "fifo", "folder" or nullptr
    const char *meta;  // "fifo", "folder" or nullptr
    int status;
  };
  // Something that is not a regular file counts as no copy, and a record is still written for it.
  // In the record's place it makes the write fail, whether or not the copy exists.
  const Case cases[] = {
      {"FIFO as the copy", "fifo", nullptr, QCF_E_QTN_MISSING},
      {"folder as the copy", "folder", nullptr, QCF_E_QTN_MISSING},
      {"FIFO as the meta file of a present copy", "file", "fifo", QCF_E_META_WRITE_FAILED},
      {"FIFO as the meta file of a missing copy", nullptr, "fifo", QCF_E_META_WRITE_FAILED},
      {"FIFOs as both", "fifo", "fifo", QCF_E_META_WRITE_FAILED},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    const std::string stem = dir.prefix() + kGoldenName;
    std::vector<std::string> fifos;
    // ASSERT_EQ returns from the function it stands in, here the lambda, so a failed mkdir or
    // mkfifo is reported but the case goes on.
    auto make = [&](const char *kind, const std::string &path) {
      if (kind == nullptr) return;
      if (std::strcmp(kind, "file") == 0) writeFile(path, "copy");
      if (std::strcmp(kind, "folder") == 0) {
        ASSERT_EQ(::mkdir(path.c_str(), 0700), 0);
      }
      if (std::strcmp(kind, "fifo") == 0) {
        ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
        fifos.push_back(path);
      }
    };
    make(c.copy, stem + ".qtn");
    make(c.meta, stem + ".meta");
    EXPECT_EQ(runWithoutBlocking(dir.prefix(), fifos), c.status);
    struct stat st;
    // lstat looks at the entry itself and does not open it, so a FIFO cannot block the check.
    ASSERT_EQ(::lstat((stem + ".meta").c_str(), &st), 0);
    if (c.meta == nullptr) {
      EXPECT_TRUE(S_ISREG(st.st_mode));
      // Called for its checks: the record written beside a false copy must be whole and valid.
      metaTimestamp(readFile(stem + ".meta"));
    } else {
      EXPECT_TRUE(S_ISFIFO(st.st_mode)) << "left as it was";
    }
  }
}

TEST(QueryCopyFile, MetaFileIsNeverWrittenThroughASymlink) {
  struct Case {
    const char *what;
    bool copy_present;
    bool target_exists;
    std::int64_t target_age;  // seconds; a recent record must not be taken either
  };
  const Case cases[] = {
      {"copy present, stale record behind the link", true, true, 3600},
      {"copy present, recent record behind the link", true, true, 0},
      {"copy missing", false, true, 0},
      {"dangling link", false, false, 0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    const std::string stem = dir.prefix() + kGoldenName;
    const std::string target = dir.prefix() + "victim";
    // The extra text makes any cut or rewrite of the target visible. At age 0 the record would
    // count as recent if the link were followed, so the expected failure shows that reading does
    // not follow it either.
    const std::string original = metaBytes(now() - c.target_age) + "other data";
    if (c.target_exists) writeFile(target, original);
    if (c.copy_present) writeFile(stem + ".qtn", "copy");
    ASSERT_EQ(::symlink(target.c_str(), (stem + ".meta").c_str()), 0);
    EXPECT_EQ(Query().run(dir.prefix(), 10), QCF_E_META_WRITE_FAILED);
    if (c.target_exists) {
      EXPECT_EQ(readFile(target), original);
    } else {
      // The link was made without a target, and opening it with O_CREAT in the usual way would
      // create one.
      EXPECT_NE(::access(target.c_str(), F_OK), 0) << "the link's target was created";
    }
    struct stat st;
    ASSERT_EQ(::lstat((stem + ".meta").c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode));
  }
}

// A meta path with a second name elsewhere (a hard link planted in the
// folder) would cut the other file to 16 bytes if written through.
TEST(QueryCopyFile, MetaFileWithAnotherLinkIsNeverWrittenThrough) {
  for (bool copy_present : {true, false}) {
    SCOPED_TRACE(copy_present ? "copy present, stale record" : "copy missing");
    TempDir dir;
    const std::string stem = dir.prefix() + kGoldenName;
    const std::string victim = dir.prefix() + "victim";
    // The record in front is valid but 60 minutes old, so with a window of 10 the query has to
    // attempt a write instead of returning early.
    const std::string original = metaBytes(now() - 3600) + "the rest of another file";
    writeFile(victim, original);
    if (copy_present) writeFile(stem + ".qtn", "copy");
    // Both names now lead to the same regular file, so its type looks ordinary and only the link
    // count tells it apart.
    ASSERT_EQ(::link(victim.c_str(), (stem + ".meta").c_str()), 0);
    std::string name;
    EXPECT_EQ(Query().run(dir.prefix(), 10, &name), QCF_E_META_WRITE_FAILED);
    EXPECT_EQ(name, kGoldenName);
    EXPECT_EQ(readFile(victim), original);
  }
}

// Whatever the caller's umask, a new meta file is 0644 less the umask: never
// writable by group or others. An existing file keeps its mode.
TEST(QueryCopyFile, NewMetaFilesAreWritableByTheOwnerOnly) {
  // The expected mode is 0644 with the umask's bits removed: 0002 takes nothing away, as group
  // write is not in 0644, while 0077 leaves 0600.
  const struct {
    mode_t umask;
    mode_t mode;
  } cases[] = {{0, 0644}, {0022, 0644}, {0002, 0644}, {0077, 0600}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.umask);
    TempDir dir;
    // The umask belongs to the whole process, so it is put back right after the query, before a
    // check can leave the loop body.
    const mode_t old = ::umask(c.umask);
    const int status = Query().run(dir.prefix(), 10);
    ::umask(old);
    EXPECT_EQ(status, QCF_E_QTN_MISSING);
    struct stat st;
    ASSERT_EQ(::stat((dir.prefix() + kGoldenName + ".meta").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, c.mode);
  }
}

TEST(QueryCopyFile, PrefixIsJoinedAsItStands) {
  TempDir dir;
  ASSERT_EQ(::mkdir((dir.prefix() + "qtn").c_str(), 0700), 0);
  // Without a slash after "qtn", the record lands beside the folder as "qtn" plus the name, not
  // inside it.
  EXPECT_EQ(Query().run(dir.prefix() + "qtn", 10), QCF_E_QTN_MISSING);
  const auto entries = dir.entries();
  EXPECT_EQ(std::set<std::string>(entries.begin(), entries.end()),
            (std::set<std::string>{"qtn", std::string("qtn") + kGoldenName + ".meta"}));
}

// The record written while the copy was missing already counts once the copy arrives, so the
// second query answers recent. Ageing it by 60 minutes against a window of 10 brings a renewal,
// and that renewal makes the last query recent again.
TEST(QueryCopyFile, LifecycleOfOneCopy) {
  TempDir dir;
  std::string name;
  EXPECT_EQ(Query().run(dir.prefix(), 10, &name), QCF_E_QTN_MISSING);
  writeFile(dir.prefix() + name + ".qtn", "copy");
  EXPECT_EQ(Query().run(dir.prefix(), 10), QCF_S_RECENT);
  writeFile(dir.prefix() + name + ".meta", metaBytes(now() - 3600));
  EXPECT_EQ(Query().run(dir.prefix(), 10), QCF_S_RENEWED);
  EXPECT_EQ(Query().run(dir.prefix(), 10), QCF_S_RECENT);
}

TEST(MetaRecord, BytesAreBigEndianWithTheCheckValueFirst) {
  unsigned char rec[kMetaSize];
  copy_dedup::packMeta(0x0000000165A1B2C3LL, rec);
  // The check value is the high and low halves of the time XORed with a mask; here the halves
  // alone give 0x65A1B2C2. In the record it takes bytes 0 to 3, bytes 4 to 7 are reserved zeros,
  // and the time fills bytes 8 to 15.
  const std::uint32_t check = 0x00000001u ^ 0x65A1B2C3u ^ copy_dedup::kCheckMask;
  const unsigned char expected[kMetaSize] = {static_cast<unsigned char>(check >> 24),
                                             static_cast<unsigned char>(check >> 16),
                                             static_cast<unsigned char>(check >> 8),
                                             static_cast<unsigned char>(check),
                                             0,
                                             0,
                                             0,
                                             0,
                                             0x00,
                                             0x00,
                                             0x00,
                                             0x01,
                                             0x65,
                                             0xA1,
                                             0xB2,
                                             0xC3};
  EXPECT_EQ(0, std::memcmp(rec, expected, kMetaSize));
  std::int64_t ts = 0;
  EXPECT_TRUE(copy_dedup::unpackMeta(rec, ts));
  EXPECT_EQ(ts, 0x0000000165A1B2C3LL);
  rec[5] = 0xFF;  // reserved bytes are ignored
  EXPECT_TRUE(copy_dedup::unpackMeta(rec, ts));
}

TEST(MetaRecord, ElapsedMinutesTruncateTowardZeroModulo2To32) {
  const std::int64_t t = 1700000000;
  struct Case {
    std::int64_t age_seconds;
    std::uint32_t minutes;
  };
  // Division drops the fraction toward zero, so -59 seconds is 0 minutes but -60 is -1, stored as
  // 0xFFFFFFFF. The last row is 2^32 + 3 minutes, which keeps only its low 32 bits and gives 3.
  const Case cases[] = {{0, 0},
                        {59, 0},
                        {60, 1},
                        {601, 10},
                        {-30, 0},
                        {-59, 0},
                        {-60, 0xFFFFFFFFu},
                        {-121, 0xFFFFFFFEu},
                        {60LL * 0x100000003LL, 3}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.age_seconds);
    EXPECT_EQ(copy_dedup::get_elapsed_time_in_minute(t - c.age_seconds, t), c.minutes);
  }
  // Extreme timestamps stay defined.
  copy_dedup::get_elapsed_time_in_minute(INT64_MIN, t);
  // No result is compared for these two calls. The difference between t and INT64_MAX still fits
  // in a signed 64-bit value, while that between t and INT64_MIN does not.
  copy_dedup::get_elapsed_time_in_minute(INT64_MAX, t);
}

// Writers rewrite one meta file in place while readers check it: every record
// a reader accepts must be one that a writer wrote whole.
TEST(MetaRecord, ConcurrentReadersNeverAcceptATornRecord) {
  TempDir dir;
  const std::string path = dir.prefix() + "name.meta";
  const std::int64_t t = now();
  // Four known times whose check values differ, so the check value of one joined to the time of
  // another does not pass.
  const std::int64_t stamps[] = {t, t - 7200, t + 0x12345678, t - 0x0FEDCBA9};
  // Written before the threads start, so readers find a complete record from the beginning.
  ASSERT_EQ(copy_dedup::write_meta_file(path.c_str(), stamps[0]), QCF_S_META_WRITTEN);

  std::atomic<bool> stop{false};
  std::atomic<long> accepted{0}, rejected{0}, foreign{0};
  std::vector<std::thread> threads;
  for (int w = 0; w < 2; ++w) {
    threads.emplace_back([&, w] {
      // w is captured by value because the loop variable changes, and it starts the two writers on
      // different stamps so that their rewrites can clash.
      for (unsigned i = w; !stop; ++i) copy_dedup::write_meta_file(path.c_str(), stamps[i % 4]);
    });
  }
  for (int r = 0; r < 2; ++r) {
    threads.emplace_back([&] {
      while (!stop) {
        const std::string bytes = readFile(path);
        std::int64_t ts = 0;
        // A reader may catch the file shorter than a record; that counts as rejected and
        // unpackMeta is not called on it.
        if (bytes.size() >= kMetaSize &&
            copy_dedup::unpackMeta(reinterpret_cast<const unsigned char *>(bytes.data()), ts)) {
          ++accepted;
          // An accepted time outside the list was pieced together from different writes.
          if (std::find(std::begin(stamps), std::end(stamps), ts) == std::end(stamps)) ++foreign;
        } else {
          ++rejected;
        }
      }
    });
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  stop = true;
  for (auto &th : threads) th.join();
  EXPECT_EQ(foreign.load(), 0) << accepted << " accepted, " << rejected << " rejected";
  // Without at least one accepted record, the zero above would prove nothing.
  EXPECT_GT(accepted.load(), 0);
  EXPECT_EQ(readFile(path).size(), kMetaSize);
}

TEST(QueryCopyFile, ConcurrentQueriesOnOneNameStayConsistent) {
  TempDir dir;
  writeFile(dir.prefix() + kGoldenName + ".qtn", "copy");
  std::atomic<long> bad{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([&, i] {
      for (int n = 0; n < 500; ++n) {
        // Window 0 on odd threads, with a record that another thread may be
        // rewriting: only the two success statuses are possible.
        const int s = Query().run(dir.prefix(), i % 2 ? 0 : 10);
        if (s != QCF_S_RECENT && s != QCF_S_RENEWED) ++bad;
        // Each thread does this 10 times in its 500 rounds. The hour-old record makes the window
        // 10 threads renew too, and since writeFile empties the file first, a query may also meet
        // a record that is missing or partly written.
        if (n % 50 == 0) writeFile(dir.prefix() + kGoldenName + ".meta", metaBytes(now() - 3600));
      }
    });
  }
  for (auto &th : threads) th.join();
  EXPECT_EQ(bad.load(), 0);
  // Once all threads have ended, whichever write came last must have left a valid record.
  metaTimestamp(readFile(dir.prefix() + kGoldenName + ".meta"));
}

}  // namespace
