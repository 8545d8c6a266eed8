#include "hc_state_file.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>

#include "hc_test_util.h"

namespace {

using hctest::HcTest;
using hctest::readFile;
using hctest::writeFile;
using Bytes = std::string;

// Golden bytes of one written file: count 2, states 2 and 1, mask
// 0x80000024, big-endian on every CPU.
const Bytes kGolden("\x00\x00\x00\x02\x02\x01\x80\x00\x00\x24", 10);

TEST(StateFilePack, WritesTheGoldenBytes) {
  const uint8_t states[2] = {2, 1};
  uint8_t out[kStateFileSize];
  packStateFile(states, 0x80000024u, out);
  EXPECT_EQ(Bytes(reinterpret_cast<char*>(out), sizeof out), kGolden);
}

struct UnpackCase {
  const char* name;
  Bytes file;
  int result;         // -1: states untouched
  uint8_t states[2];  // starting from 0x55, 0x66
};

TEST(StateFileUnpack, AppliesOnlyWhatTheCountCovers) {
  const UnpackCase cases[] = {
      {"empty", Bytes(), -1, {0x55, 0x66}},
      {"short count", Bytes("\x00\x00\x00", 3), -1, {0x55, 0x66}},
      {"written file", kGolden, 2, {2, 1}},
      {"mask missing", Bytes("\x00\x00\x00\x02\x02\x01", 6), 2, {2, 1}},
      {"counted bytes missing", Bytes("\x00\x00\x00\x02\x02", 5), -1, {0x55, 0x66}},
      {"count 0", Bytes("\x00\x00\x00\x00", 4), 0, {0x55, 0x66}},
      {"count 1", Bytes("\x00\x00\x00\x01\x01", 5), 1, {1, 0x66}},
      {"count 3", Bytes("\x00\x00\x00\x03\x02\x01\x07\x00\x00\x00\x04", 11), 2, {2, 1}},
      {"count 3 short", Bytes("\x00\x00\x00\x03\x02\x01", 6), -1, {0x55, 0x66}},
      {"huge count", Bytes("\xff\xff\xff\xff\x02\x01\x00\x00\x00\x00", 10), -1, {0x55, 0x66}},
      {"count is big-endian", Bytes("\x02\x00\x00\x00\x02\x01\x00\x00\x00\x00", 10), -1, {0x55, 0x66}},
      {"damaged values kept", Bytes("\x00\x00\x00\x02\xee\xff\x00\x00\x00\x00", 10), 2, {0xee, 0xff}},
  };
  for (const UnpackCase& c : cases) {
    SCOPED_TRACE(c.name);
    uint8_t states[2] = {0x55, 0x66};
    const auto* data = reinterpret_cast<const uint8_t*>(c.file.data());
    EXPECT_EQ(unpackStateFile(data, c.file.size(), c.file.size(), states), c.result);
    EXPECT_EQ(states[0], c.states[0]);
    EXPECT_EQ(states[1], c.states[1]);
    // Only the head is needed when the size is known.
    uint8_t fromHead[2] = {0x55, 0x66};
    size_t head = std::min(c.file.size(), kStateFileHeadSize);
    EXPECT_EQ(unpackStateFile(data, head, c.file.size(), fromHead), c.result);
    EXPECT_EQ(fromHead[1], c.states[1]);
  }
}

struct ReadCase {
  const char* name;
  bool present;
  Bytes file;
  uint8_t state0, state1;
};

TEST_F(HcTest, EngineReadsTheStateFileOnConstruction) {
  const ReadCase cases[] = {
      {"missing", false, Bytes(), 0, 0},
      {"full", true, Bytes("\x00\x00\x00\x02\x02\x01\x00\x00\x00\x04", 10), 2, 1},
      {"five bytes", true, Bytes("\x00\x00\x00\x02\x02", 5), 0, 0},
      {"count 1", true, Bytes("\x00\x00\x00\x01\x01", 5), 1, 0},
      {"oversized", true, Bytes("\x00\x00\x00\x02\x02\x01", 6) + Bytes(100000, '\x07'), 2, 1},
      {"garbage", true, Bytes("garbage!"), 0, 0},
  };
  for (const ReadCase& c : cases) {
    SCOPED_TRACE(c.name);
    unlink(kStateFileName);
    if (c.present) writeFile(kStateFileName, c.file);
    hchost::clearLog();
    {
      HCEngine engine;
      EXPECT_EQ(hctest::statesOf(engine), (std::vector<uint8_t>{c.state0, c.state1}));
      EXPECT_EQ(engine.m_common.m_state, c.state0);
      EXPECT_EQ(hctest::failopenOf(engine), 0u);
      size_t reads = hctest::countLogged("[HealthCheck] Read health state for category[");
      EXPECT_EQ(reads, c.present ? 2u : 0u);
      if (c.present) {
        char line[80];
        snprintf(line, sizeof line, "[HealthCheck] Read health state for category[1]=0x%02X", c.state1);
        EXPECT_TRUE(hchost::logged(line)) << line;
      }
    }
    // The engine rewrites the file as it ends, whatever it read.
    Bytes expected("\x00\x00\x00\x02", 4);
    expected += static_cast<char>(c.state0);
    expected += static_cast<char>(c.state1);
    expected += Bytes(4, '\0');
    EXPECT_EQ(readFile(kStateFileName), expected);
  }
}

TEST_F(HcTest, AFifoUnderTheNameIsNotWaitedFor) {
  ASSERT_EQ(mkfifo(kStateFileName, 0600), 0);
  uint8_t states[2] = {0, 0};
  EXPECT_EQ(readStateFile(states), kStateFileUnreadable);
  unlink(kStateFileName);
}

TEST_F(HcTest, FailOpenChangesAreWrittenAndRepeatsAreNot) {
  HCEngine engine;
  engine.UpdateServiceFailOpenState(5, true);
  EXPECT_EQ(hctest::failopenOf(engine), 0x20u);
  EXPECT_EQ(readFile(kStateFileName), Bytes("\x00\x00\x00\x02\x00\x00\x00\x00\x00\x20", 10));
  EXPECT_TRUE(hchost::logged("[HealthCheck] Update service failopen state to 0x00000020"));
  EXPECT_TRUE(hchost::logged("[HealthCheck] Write services fail-oepn state: 0x00000020"));
  EXPECT_TRUE(hchost::logged("[HealthCheck] Write health state for category[0]=0x00"));

  unlink(kStateFileName);
  hchost::clearLog();
  engine.UpdateServiceFailOpenState(5, true);
  engine.UpdateServiceFailOpenState(37, true);  // the same bit
  EXPECT_TRUE(hchost::logLines().empty());
  EXPECT_NE(access(kStateFileName, F_OK), 0);

  engine.UpdateServiceFailOpenState(37, false);
  EXPECT_EQ(hctest::failopenOf(engine), 0u);
  EXPECT_EQ(readFile(kStateFileName), Bytes("\x00\x00\x00\x02\x00\x00\x00\x00\x00\x00", 10));
}

struct UnwritableCase {
  const char* name;
  std::function<void(const std::string& dir)> prepare;
  const char* error;
};

// When neither a new file nor the old one can be written, an error says so
// and no success is reported; the state in memory is kept.
TEST_F(HcTest, AStateThatCannotBeWrittenIsReportedAsAnError) {
  const UnwritableCase cases[] = {
      {"working directory removed",
       [](const std::string& dir) {
         std::string gone = dir + "/gone";
         ASSERT_EQ(mkdir(gone.c_str(), 0700), 0);
         ASSERT_EQ(chdir(gone.c_str()), 0);
         ASSERT_EQ(rmdir(gone.c_str()), 0);
       },
       "[nq_am/3] | [HealthCheck] Write health state failed: No such file or directory(2)"},
      // The temporary file is written, but cannot be renamed over a folder.
      {"a folder under the name", [](const std::string&) { ASSERT_EQ(mkdir(kStateFileName, 0700), 0); },
       "[nq_am/3] | [HealthCheck] Write health state failed: Is a directory(21)"},
  };
  for (const UnwritableCase& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(chdir(m_dir.c_str()), 0);
    c.prepare(m_dir);
    {
      HCEngine engine;
      hchost::clearLog();
      engine.UpdateServiceFailOpenState(1, true);
      EXPECT_EQ(hctest::failopenOf(engine), 2u);
      EXPECT_TRUE(hchost::logged(c.error));
      EXPECT_EQ(hctest::countLogged("[HealthCheck] Write health state for"), 0u);
      EXPECT_EQ(hctest::countLogged("[HealthCheck] Write services"), 0u);
      EXPECT_EQ(hctest::countLogged("Write health state failed"), 1u);
    }
    struct stat st;
    if (stat(kStateFileName, &st) == 0) {
      EXPECT_TRUE(S_ISDIR(st.st_mode));
      EXPECT_EQ(hctest::listing(), std::vector<std::string>{kStateFileName});  // no temporary left
      rmdir(kStateFileName);
    }
  }
  ASSERT_EQ(chdir(m_dir.c_str()), 0);
}

// A write cut short (here by the file size limit, which binds root too)
// fails the temporary file and, with no "health_state" to write over, the
// whole write: an error says so, the temporary file is gone, and the state
// kept in memory reaches the file with the next write.
TEST_F(HcTest, AWriteCutShortIsReportedAndLeavesNoTemporaryFile) {
  struct rlimit old;
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old), 0);
  struct rlimit cut = old;
  cut.rlim_cur = kStateFileSize / 2;
  {
    HCEngine engine;
    hchost::clearLog();
    void (*oldHandler)(int) = signal(SIGXFSZ, SIG_IGN);  // a failed write, not a killed test
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &cut), 0);
    engine.UpdateServiceFailOpenState(1, true);
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &old), 0);
    signal(SIGXFSZ, oldHandler);
    EXPECT_TRUE(hchost::logged("[nq_am/3] | [HealthCheck] Write health state failed: File too large(27)"));
    EXPECT_EQ(hctest::countLogged("[HealthCheck] Write services"), 0u);
    EXPECT_EQ(hctest::failopenOf(engine), 2u);
    EXPECT_TRUE(hctest::listing().empty());
  }
  EXPECT_EQ(readFile(kStateFileName), Bytes("\x00\x00\x00\x02\x00\x00\x00\x00\x00\x02", 10));
}

// A folder that takes no new file (no temporary file can be made there)
// while "health_state" itself may be written: the record is written in
// place, and a longer file is cut to the record.
TEST_F(HcTest, AFolderThatRefusesNewFilesGetsTheRecordInPlace) {
  writeFile(kStateFileName, Bytes("\x00\x00\x00\x02\x02\x01\x00\x00\x00\x00zz", 12));
  // Permission bits deny nothing to root: the child then runs as nobody.
  bool asNobody = geteuid() == 0;
  ASSERT_EQ(chmod(m_dir.c_str(), asNobody ? 0755 : 0555), 0);
  ASSERT_EQ(chmod(kStateFileName, asNobody ? 0666 : 0644), 0);
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    alarm(20);
    if (asNobody && (setgid(65534) != 0 || setuid(65534) != 0)) _exit(3);
    HCEngine engine;
    hchost::clearLog();
    engine.UpdateServiceFailOpenState(3, true);
    HC_CHILD_CHECK(hchost::logged("[HealthCheck] Write services fail-oepn state: 0x00000008"));
    HC_CHILD_CHECK(!hchost::logged("[nq_am/3]"));
    _exit(0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_EQ(chmod(m_dir.c_str(), 0700), 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "child status " << status;
  EXPECT_EQ(readFile(kStateFileName), Bytes("\x00\x00\x00\x02\x02\x01\x00\x00\x00\x08", 10));
  EXPECT_EQ(hctest::listing(), std::vector<std::string>{kStateFileName});
}

hctest::Gate* snapshotGate;
void holdSnapshotOfBit1(uint32_t failopenMask) {
  if (failopenMask == 0x2u) snapshotGate->pass();
}

// Two writers: the one whose snapshot is older reaches the file last, and
// must leave the newer record there.
TEST_F(HcTest, AnOlderSnapshotIsNeverWrittenOverANewerOne) {
  hctest::Gate gate;
  snapshotGate = &gate;
  HCEngine engine;
  hcStateSnapshotHook = holdSnapshotOfBit1;
  std::thread older([&] { engine.UpdateServiceFailOpenState(1, true); });
  ASSERT_TRUE(gate.waitEntered(1));
  engine.UpdateServiceFailOpenState(2, true);
  const Bytes newest("\x00\x00\x00\x02\x00\x00\x00\x00\x00\x06", 10);
  EXPECT_EQ(readFile(kStateFileName), newest);
  gate.open();
  older.join();
  hcStateSnapshotHook = nullptr;
  EXPECT_EQ(readFile(kStateFileName), newest);
}

// Writers on several threads: a reader always finds one whole record, and
// the last state written is the newest.
TEST_F(HcTest, ConcurrentWritersLeaveOneWholeNewestRecord) {
  hchost::setLogMask(0);
  HCEngine engine;
  std::atomic<bool> stop{false};
  std::atomic<int> badReads{0};
  std::thread reader([&] {
    while (!stop) {
      Bytes bytes = readFile(kStateFileName);
      if (!bytes.empty() && (bytes.size() != kStateFileSize || bytes.compare(0, 4, Bytes("\0\0\0\2", 4)) != 0))
        ++badReads;
    }
  });
  std::vector<std::thread> writers;
  for (unsigned int t = 0; t < 4; ++t) {
    writers.emplace_back([&engine, t] {
      for (int i = 0; i < 200; ++i) engine.UpdateServiceFailOpenState(t, i % 2 == 0);
    });
  }
  for (std::thread& w : writers) w.join();
  engine.UpdateServiceFailOpenState(9, true);
  stop = true;
  reader.join();
  EXPECT_EQ(badReads.load(), 0);
  uint32_t mask = hctest::failopenOf(engine);
  EXPECT_EQ(mask, 1u << 9);  // each writer ended on a clear
  Bytes bytes = readFile(kStateFileName);
  ASSERT_EQ(bytes.size(), kStateFileSize);
  EXPECT_EQ(bytes.substr(6), Bytes("\x00\x00\x02\x00", 4));
  // No temporary file is left behind.
  DIR* dir = opendir(".");
  ASSERT_NE(dir, nullptr);
  std::vector<std::string> names;
  while (dirent* entry = readdir(dir))
    if (entry->d_name[0] != '.') names.push_back(entry->d_name);
  closedir(dir);
  EXPECT_EQ(names, std::vector<std::string>{kStateFileName});
}

}  // namespace

namespace {

// Temporary files of a write killed before its rename are removed when the
// next engine starts, once they are old enough not to be a live writer's;
// other names are left alone.
TEST_F(HcTest, TemporaryFilesOfAnInterruptedWriteAreRemovedAtStart) {
  const struct {
    const char* name;
    int ageSeconds;
    bool removed;
  } cases[] = {
      {"health_state.tmp-Ab3xYz", 3600, true},
      {"health_state.tmp-Qw9rTy", 0, false},  // may be another process's write
      {"health_state.tmp-Ab3xYzz", 3600, false},
      {"health_state.backup", 3600, false},
      {"other.tmp-Ab3xYz", 3600, false},
  };
  for (const auto& c : cases) {
    hctest::writeFile(c.name, "partial");
    struct timespec times[2] = {{time(nullptr) - c.ageSeconds, 0}, {time(nullptr) - c.ageSeconds, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, c.name, times, 0), 0);
  }
  HCEngine engine;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(access(c.name, F_OK) != 0, c.removed);
  }
}

}  // namespace
