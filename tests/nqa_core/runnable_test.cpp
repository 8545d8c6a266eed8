/*
 * Checks that a CRunnable thread can be stopped while it is blocked in a system call, and that its
 * signal mask follows the constructor argument. The two subclasses note what they observe in
 * atomics, and the test bodies read those once join() has handed back OnRun's value.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

#include "nqa_core/dom.h"
#include "nqa_core/runnable.h"

namespace {

class Worker : public NqaCore::CRunnable {
 public:
  Worker() : CRunnable(false, -1, false) {}
  std::atomic<int> readResult{0};
  std::atomic<int> readErrno{0};
  int fd = -1;

 protected:
  int OnRun() override {
    char c;
    // Blocks until requestExit interrupts it.
    while (!IsExitRequested()) {
      const ssize_t n = read(fd, &c, 1);
      readResult = static_cast<int>(n);
      // After a successful read errno may hold an old value, so it means something only beside a
      // result of -1.
      readErrno = errno;
      if (n >= 0) break;
    }
    // 7 shows that the dom set before start() is visible on the thread.
    return GetDom() != nullptr ? 7 : 8;
  }
  wxString GetThreadName() const override { return "Worker"; }
};

// An ignored signal would not interrupt read, so a handler is needed even though it does nothing.
void NothingHandler(int) {}

TEST(Runnable, RequestExitInterruptsABlockingCall) {
  struct sigaction sa {
  }, old{};
  sa.sa_handler = NothingHandler;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = 0;  // no SA_RESTART: the blocked read must fail with EINTR
  ASSERT_EQ(sigaction(NqaCore::CRunnable::SigThreadDelete, &sa, &old), 0);

  int p[2];
  ASSERT_EQ(pipe(p), 0);
  NqaCore::CDom* dom = NqaCore::CDom::New(nullptr, nullptr, nullptr, true);
  Worker worker;
  worker.fd = p[0];
  worker.SetDom(dom);
  ASSERT_TRUE(worker.start(50, true, 0));
  usleep(50 * 1000);  // let it block in read
  worker.requestExit();
  EXPECT_EQ(worker.join(), 7);
  EXPECT_EQ(worker.readResult.load(), -1);
  EXPECT_EQ(worker.readErrno.load(), EINTR);
  close(p[0]);
  // Closing the write end before join() would end the read with 0 instead of EINTR.
  close(p[1]);
  dom->Release();
  sigaction(NqaCore::CRunnable::SigThreadDelete, &old, nullptr);
}

class Quick : public NqaCore::CRunnable {
 public:
  explicit Quick(bool blockSignals) : CRunnable(false, 0, blockSignals) {}
  std::atomic<bool> termBlocked{false};

 protected:
  int OnRun() override {
    sigset_t mask;
    // With a null set this call only reports the current mask.
    pthread_sigmask(SIG_SETMASK, nullptr, &mask);
    termBlocked = sigismember(&mask, SIGTERM) == 1;
    return 3;
  }
};

TEST(Runnable, SignalMaskIsInheritedOrBlocked) {
  {
    Quick q(true);
    ASSERT_TRUE(q.start(50, true, 0));
    EXPECT_EQ(q.join(), 3);
    EXPECT_TRUE(q.termBlocked.load());
  }
  {
    Quick q(false);
    ASSERT_TRUE(q.start(50, false, 64 * 1024));
    EXPECT_EQ(q.join(), 3);
    EXPECT_FALSE(q.termBlocked.load());
  }
  Quick never(false);
  EXPECT_EQ(never.join(), -1) << "never started";
  never.requestExit();  // harmless without a thread
}

}  // namespace
