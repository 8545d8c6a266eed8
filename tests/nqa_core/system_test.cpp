/*
 * Exercises process-level helpers against the real system: pid files, running programs,
 * restricting file modes, crash dumps and the clock. A pid file counts as owned only while its
 * holder lives, so those tests fork children and use pipes to fix when each one writes and when it
 * dies. Crash tests let a child process of EXPECT_EXIT die, and the parent then examines what was
 * left at the dump path.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "nqa_core/runnable.h"
#include "nqa_core/system.h"
#include "test_support.h"

using testsupport::ReadFile;

namespace {

// A child process that writes its pid into a pid file, as the daemon's
// supervisor does, says whether that worked, and lives until Release().
class PidFileWriter {
 public:
  explicit PidFileWriter(const wxString& path) {
    // If a pipe cannot be made, pid_ stays -1 and wrote_ false, so tests check pid() before they
    // rely on the child.
    if (pipe(ready_) != 0 || pipe(release_) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      char c = NqaCore::WritePidFile(path) ? 'y' : 'n';
      (void)!write(ready_[1], &c, 1);
      (void)!read(release_[0], &c, 1);
      // _exit skips the destructors of objects copied by fork; a normal return would let the child
      // run the rest of the test and remove the parent's temporary folder.
      _exit(0);
    }
    char c = 0;
    // Reading the answer makes the constructor wait until the child has tried to write, so the
    // file is settled when it returns. The pid_ > 0 test comes first because after a failed fork
    // nobody would ever answer.
    wrote_ = pid_ > 0 && read(ready_[0], &c, 1) == 1 && c == 'y';
  }
  ~PidFileWriter() {
    // The child holds its own copy of the write end, so closing the pipes would not wake it. The
    // byte sent by Release() has to come first.
    Release();
    for (int fd : {ready_[0], ready_[1], release_[0], release_[1]})
      if (fd >= 0) close(fd);
  }
  // A copy would release the same child and close the same descriptors twice.
  PidFileWriter(const PidFileWriter&) = delete;
  PidFileWriter& operator=(const PidFileWriter&) = delete;

  pid_t pid() const { return pid_; }
  bool wrote() const { return wrote_; }
  // Lets the child end and waits for it.
  void Release() {
    if (pid_ <= 0) return;
    (void)!write(release_[1], "x", 1);
    // Once waitpid returns, the kernel has closed the child's descriptors and dropped its locks,
    // so a following ReadPidFile gives a definite answer. Setting pid_ to 0 turns the later call
    // from the destructor into a no-op.
    waitpid(pid_, nullptr, 0);
    pid_ = 0;
  }

 private:
  int ready_[2] = {-1, -1};
  int release_[2] = {-1, -1};
  pid_t pid_ = -1;
  bool wrote_ = false;
};

TEST(PidFile, RecordsTheWriterWhileItLives) {
  testsupport::TempDir tmp;
  const wxString path = tmp / "agent.pid";
  EXPECT_EQ(NqaCore::ReadPidFile(path), 0) << "missing file";

  PidFileWriter writer(path);
  const pid_t child = writer.pid();
  ASSERT_GT(child, 0);
  ASSERT_TRUE(writer.wrote());
  // The format is the decimal pid and one newline, compared byte for byte.
  EXPECT_EQ(ReadFile(tmp / "agent.pid"), std::to_string(child) + "\n");
  EXPECT_EQ(NqaCore::ReadPidFile(path), child);
  EXPECT_FALSE(NqaCore::WritePidFile(path)) << "a second instance sees the live owner";

  writer.Release();
  EXPECT_EQ(NqaCore::ReadPidFile(path), 0) << "the writer died: its pid may be reused";
}

TEST(PidFile, OwnFileStaysLockedAfterReading) {
  testsupport::TempDir tmp;
  const wxString path = tmp / "own.pid";
  ASSERT_TRUE(NqaCore::WritePidFile(path));
  // Reading opens and closes another descriptor; the lock must survive that.
  EXPECT_EQ(NqaCore::ReadPidFile(path), getpid());
  // The second read is the real check: if closing the first reader's descriptor had dropped the
  // lock, as it does with POSIX record locks, the file would now look unowned.
  EXPECT_EQ(NqaCore::ReadPidFile(path), getpid());
  struct stat st;
  ASSERT_EQ(stat((tmp / "own.pid").c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
}

TEST(PidFile, SymlinksAreNeitherReadNorFollowed) {
  testsupport::TempDir tmp;
  const std::string target = tmp / "victim";
  testsupport::WriteText(target, "precious");
  ASSERT_EQ(symlink(target.c_str(), (tmp / "agent.pid").c_str()), 0);
  EXPECT_EQ(NqaCore::ReadPidFile(tmp / "agent.pid"), 0);
  pid_t pid = 0;
  // The result is kFailed and not kHeld, so a caller can tell an unusable path from a running
  // owner.
  EXPECT_EQ(NqaCore::TakePidFile(tmp / "agent.pid", pid), NqaCore::PidFileTake::kFailed);
  EXPECT_FALSE(NqaCore::WritePidFile(tmp / "agent.pid"));
  // Comparing the content also catches a target that was merely truncated through the link.
  EXPECT_EQ(ReadFile(target), "precious");
}

TEST(PidFile, StaleOrMalformedFilesReadAsNone) {
  testsupport::TempDir tmp;
  // No process holds these files, so even the well-formed "12345\n" must read as 0. The others
  // cover letters, an empty file, a negative number and one too large for a 32-bit pid_t.
  for (const char* text : {"12345\n", "abc", "", "-5", "99999999999999"}) {
    SCOPED_TRACE(text);
    testsupport::WriteText(tmp / "x.pid", text);
    EXPECT_EQ(NqaCore::ReadPidFile(tmp / "x.pid"), 0);
  }
}

TEST(PidFile, StaleFileIsTakenWithThePidItNamed) {
  testsupport::TempDir tmp;
  struct Case {
    const char* text;
    pid_t pid;
  } const cases[] = {{"12345\n", 12345}, {"", 0}, {"junk", 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    testsupport::WriteText(tmp / "x.pid", c.text);
    // Starting from -1 shows that the 0 expected for an empty or junk file was set by the call.
    pid_t pid = -1;
    ASSERT_EQ(NqaCore::TakePidFile(tmp / "x.pid", pid), NqaCore::PidFileTake::kTaken);
    EXPECT_EQ(pid, c.pid);
    EXPECT_EQ(ReadFile(tmp / "x.pid"), "") << "no stale pid while the new owner starts";
    // This process already holds the file from TakePidFile, and writing its pid must succeed on
    // top of that.
    ASSERT_TRUE(NqaCore::WritePidFile(tmp / "x.pid"));
    EXPECT_EQ(NqaCore::ReadPidFile(tmp / "x.pid"), getpid());
    // Removing the file also gives up the hold, so the next case starts with a file nobody owns.
    EXPECT_TRUE(NqaCore::RemovePidFile(tmp / "x.pid"));
  }
}

// Many processes let go at once: exactly one takes the file, and it stays
// taken while the winner lives.
TEST(PidFile, OneOfManySimultaneousTakersWins) {
  testsupport::TempDir tmp;
  const wxString path = tmp / "race.pid";
  constexpr int kTakers = 16;
  // The go pipe starts all children together, results carries one letter from each, and done keeps
  // them alive until the parent has looked at the file. Nothing is ever written to go or done: end
  // of file is the signal.
  int go[2], results[2], done[2];
  ASSERT_EQ(pipe(go), 0);
  ASSERT_EQ(pipe(results), 0);
  ASSERT_EQ(pipe(done), 0);
  std::vector<pid_t> children;
  for (int i = 0; i < kTakers; ++i) {
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      // End of file arrives only when no write end is open. A child that kept its own copies of
      // these two would block in its reads for ever.
      close(go[1]);
      close(done[1]);
      char c;
      (void)!read(go[0], &c, 1);
      pid_t pid = 0;
      const NqaCore::PidFileTake taken = NqaCore::TakePidFile(path, pid);
      // T means taken, H held by another process and F failed. A taker that then cannot write its
      // pid reports W, so the final comparison shows which step went wrong.
      c = taken == NqaCore::PidFileTake::kTaken ? 'T' : taken == NqaCore::PidFileTake::kHeld ? 'H' : 'F';
      if (c == 'T' && !NqaCore::WritePidFile(path)) c = 'W';
      (void)!write(results[1], &c, 1);
      (void)!read(done[0], &c, 1);
      _exit(0);
    }
    children.push_back(child);
  }
  close(go[0]);
  // Closing the last write end wakes every waiting child at once.
  close(go[1]);
  std::string got;
  // All answers are collected while the winner is still alive. If children could leave earlier, a
  // late taker might rightly win as well.
  for (int i = 0; i < kTakers; ++i) {
    char c = 0;
    ASSERT_EQ(read(results[0], &c, 1), 1);
    got += c;
  }
  std::sort(got.begin(), got.end());
  // The answers arrive in any order, so they are sorted first. With 16 takers the result must be
  // 15 times H and then one T, and an F or W anywhere breaks the match.
  EXPECT_EQ(got, std::string(kTakers - 1, 'H') + "T");
  const pid_t holder = NqaCore::ReadPidFile(path);
  EXPECT_NE(std::find(children.begin(), children.end(), holder), children.end());
  // This ends all children, and the waits make sure the winner's hold is gone before the file is
  // read again.
  close(done[1]);
  for (pid_t child : children) waitpid(child, nullptr, 0);
  EXPECT_EQ(NqaCore::ReadPidFile(path), 0);
  for (int fd : {done[0], results[0], results[1]}) close(fd);
}

TEST(PidFile, HandedDownAcrossAFork) {
  testsupport::TempDir tmp;
  const wxString path = tmp / "fork.pid";
  pid_t pid = 0;
  ASSERT_EQ(NqaCore::TakePidFile(path, pid), NqaCore::PidFileTake::kTaken);
  // The daemon's supervisor: it writes into the file its parent took.
  PidFileWriter writer(path);
  const pid_t child = writer.pid();
  ASSERT_GT(child, 0);
  EXPECT_TRUE(writer.wrote());
  // The forked child inherited the hold, so dropping the parent's share must not free the file.
  NqaCore::ClosePidFile();  // the starting process leaves
  EXPECT_EQ(NqaCore::ReadPidFile(path), child);
  EXPECT_EQ(NqaCore::TakePidFile(path, pid), NqaCore::PidFileTake::kHeld);
  // A taker that is turned away learns the pid of the holder.
  EXPECT_EQ(pid, child);
  writer.Release();
  EXPECT_EQ(NqaCore::ReadPidFile(path), 0);
}

TEST(PidFile, OnlyTheOwnFileIsRemoved) {
  testsupport::TempDir tmp;
  const std::string path = tmp / "agent.pid";
  // The hold belongs to the file and moves with it in the rename below, so the path then names a
  // file this process never owned.
  ASSERT_TRUE(NqaCore::WritePidFile(path));
  // Someone else's file has taken the path.
  ASSERT_EQ(rename(path.c_str(), (tmp / "moved.pid").c_str()), 0);
  testsupport::WriteText(path, "4242\n");
  EXPECT_FALSE(NqaCore::RemovePidFile(path));
  EXPECT_EQ(ReadFile(path), "4242\n");

  ASSERT_EQ(unlink(path.c_str()), 0);
  // Having lost its earlier file does not stop the process from claiming the path again.
  ASSERT_TRUE(NqaCore::WritePidFile(path));
  EXPECT_TRUE(NqaCore::RemovePidFile(path));
  EXPECT_FALSE(testsupport::Exists(path));
  EXPECT_FALSE(NqaCore::RemovePidFile(path)) << "no longer held";
}

TEST(Execute, CapturesOutputAndStatusWithoutAShell) {
  // The error field is a fragment to look for, while output must match exactly, with standard
  // output and standard error in one string. A status of -1 means the program could not be
  // started, and death by signal gives 128 plus the signal number, here 137.
  struct Case {
    const char* what;
    wxString program;
    std::vector<wxString> args;
    bool ok;
    int status;
    const char* output;
    const char* error;
  } cases[] = {
      {"success", "/bin/echo", {"hello", "world"}, true, 0, "hello world\n", ""},
      {"arguments are not shell text",
       "/bin/echo",
       {"a; touch /tmp/nq_never", "$(id)"},
       true,
       0,
       "a; touch /tmp/nq_never $(id)\n",
       ""},
      {"exit status",
       "/bin/sh",
       {"-c", "echo out; echo err >&2; exit 3"},
       false,
       3,
       "out\nerr\n",
       "exited with status 3"},
      {"signal", "/bin/sh", {"-c", "kill -9 $$"}, false, 128 + 9, "", "killed by signal 9"},
      {"missing program", "/nonexistent/program", {}, false, -1, "", "cannot run /nonexistent/program"},
      {"no PATH search", "echo", {"x"}, false, -1, "", "cannot run echo"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    wxArrayString args;
    for (const auto& a : c.args) args.Add(a);
    wxString output, error;
    // No case expects 12345, so a status that Execute leaves unset is noticed.
    int status = 12345;
    EXPECT_EQ(NqaCore::Execute(c.program, args, output, status, error), c.ok);
    EXPECT_EQ(status, c.status);
    EXPECT_EQ(output, wxString(c.output));
    EXPECT_NE(error.Find(c.error), wxNOT_FOUND) << error;
  }
  // This file would exist if a shell had interpreted the "; touch" argument.
  EXPECT_FALSE(testsupport::Exists("/tmp/nq_never"));
}

TEST(Execute, ChildStartsWithCleanSignals) {
  sigset_t block, old;
  sigemptyset(&block);
  sigaddset(&block, SIGTERM);
  // A blocked signal stays blocked across fork and exec. Without a reset in the child, SIGTERM
  // (15) would show up as bit 14, and the mask would read 0000000000004000.
  pthread_sigmask(SIG_BLOCK, &block, &old);
  wxArrayString args;
  args.Add("-c");
  // grep reads its own status here, having inherited its mask from the shell that Execute started.
  args.Add("grep SigBlk /proc/self/status");
  wxString output, error;
  int status = -1;
  EXPECT_TRUE(NqaCore::Execute("/bin/sh", args, output, status, error));
  // Later tests run on this same thread, so the mask is put back.
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  EXPECT_NE(output.Find("0000000000000000"), wxNOT_FOUND) << output;
}

TEST(Secure, OwnerOnlyAndSymlinksLeftAlone) {
  testsupport::TempDir tmp;
  const std::string dir = tmp / "d";
  ASSERT_EQ(mkdir(dir.c_str(), 0777), 0);
  // mkdir's mode is reduced by the umask, so chmod sets the wide mode exactly.
  chmod(dir.c_str(), 0777);
  testsupport::WriteText(dir + "/f", "x");
  chmod((dir + "/f").c_str(), 0666);
  const std::string outsideFile = tmp / "outside";
  testsupport::WriteText(outsideFile, "y");
  chmod(outsideFile.c_str(), 0644);
  ASSERT_EQ(symlink(outsideFile.c_str(), (dir + "/link").c_str()), 0);

  EXPECT_TRUE(NqaCore::SecureFileOrDirectory(dir, false));
  struct stat st;
  stat(dir.c_str(), &st);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  stat((dir + "/f").c_str(), &st);
  EXPECT_EQ(st.st_mode & 0777, 0666u) << "not recursive";

  EXPECT_TRUE(NqaCore::SecureFileOrDirectory(dir, true));
  stat((dir + "/f").c_str(), &st);
  // Folders end with 0700 but files with 0600, as only folders need the execute bit to be entered.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  stat(outsideFile.c_str(), &st);
  EXPECT_EQ(st.st_mode & 0777, 0644u) << "symlink targets are not touched";
  EXPECT_FALSE(NqaCore::SecureFileOrDirectory(tmp / "missing", false));
}

TEST(CrashHandler, WritesADumpAndDiesBySignal) {
  testsupport::TempDir tmp;
  const std::string dump = tmp / "nq_agent.mdmp";
  // The handler is installed and triggered only in the child, so the test runner keeps its own
  // signal setup. Expecting SIGSEGV means the handler must finish by letting the signal kill the
  // process, not by exiting.
  EXPECT_EXIT(
      {
        NqaCore::InitCrashHandler(dump, "nq_agent", true);
        raise(SIGSEGV);
      },
      ::testing::KilledBySignal(SIGSEGV), "");
  const std::string text = ReadFile(dump);
  EXPECT_NE(text.find("nq_agent crashed"), std::string::npos) << text;
  EXPECT_NE(text.find("signal: 11 (SIGSEGV)"), std::string::npos);
  EXPECT_NE(text.find("backtrace:"), std::string::npos);
  EXPECT_NE(text.find("memory map:"), std::string::npos);
  struct stat st;
  ASSERT_EQ(stat(dump.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // The dump from the first crash is still at this path and must not prevent a new one.
  EXPECT_EXIT(
      {
        NqaCore::InitCrashHandler(dump, "nq_agent", false);
        abort();
      },
      ::testing::KilledBySignal(SIGABRT), "");
  EXPECT_NE(ReadFile(dump).find("(SIGABRT)"), std::string::npos);
}

TEST(CrashHandler, NeverWaitsOnADumpPathThatIsNotAFile) {
  testsupport::TempDir tmp;
  const std::string dump = tmp / "nq_agent.mdmp";
  ASSERT_EQ(mkfifo(dump.c_str(), 0600), 0);
  // Without a reader, opening the FIFO for writing would wait for ever; the
  // alarm ends such a child with SIGALRM instead.
  EXPECT_EXIT(
      {
        alarm(10);
        NqaCore::InitCrashHandler(dump, "nq_agent", false);
        raise(SIGSEGV);
      },
      ::testing::KilledBySignal(SIGSEGV), "");
  struct stat st;
  // lstat looks at the FIFO without opening it; reading it like a dump could block the test
  // itself.
  ASSERT_EQ(lstat(dump.c_str(), &st), 0);
  EXPECT_TRUE(S_ISFIFO(st.st_mode)) << "left as it was";
}

// Recurses until the thread's stack is gone; the frames cannot be folded.
volatile long g_depthLimit = 1L << 40;
// Each call puts at least 512 bytes on the stack, so 2^40 calls would need 2^49 bytes and the
// stack ends long before the limit is reached. Using frame[0] after the inner call prevents a tail
// call, which would reuse the frame.
long Overflow(volatile char* previous) {
  volatile char frame[512];
  frame[0] = previous != nullptr ? previous[0] : 1;
  if (--g_depthLimit == 0) return 0;
  return Overflow(frame) + frame[0];
}

class Overflowing : public NqaCore::CRunnable {
 public:
  Overflowing() : CRunnable(false, -1, false) {}

 protected:
  int OnRun() override { return static_cast<int>(Overflow(nullptr)); }
};

TEST(CrashHandler, StackOverflowOnAThreadWritesADump) {
  testsupport::TempDir tmp;
  const std::string dump = tmp / "nq_agent.mdmp";
  // The handler cannot run on the exhausted stack, so it needs an alternate one. That is a
  // per-thread setting, and one for the main thread alone would not help here. If the overflow did
  // not kill the process, _exit(0) would fail the expectation.
  EXPECT_EXIT(
      {
        alarm(30);
        NqaCore::InitCrashHandler(dump, "nq_agent", false);
        Overflowing thread;
        thread.start(50, true, 0);
        thread.join();
        _exit(0);
      },
      ::testing::KilledBySignal(SIGSEGV), "");
  const std::string text = ReadFile(dump);
  EXPECT_NE(text.find("nq_agent crashed"), std::string::npos) << text;
  EXPECT_NE(text.find("signal: 11 (SIGSEGV)"), std::string::npos) << text;
}

TEST(Clock, MillisecondsSinceTheEpoch) {
  const int64_t a = NqaCore::TimeNowMillis();
  // A clock that counted seconds would give a value about a thousand times too small and fail
  // here.
  EXPECT_GT(a, int64_t{1600000000000});
  // Both calls may fall in the same millisecond, so equality is allowed.
  EXPECT_LE(a, NqaCore::TimeNowMillis());
}

}  // namespace
