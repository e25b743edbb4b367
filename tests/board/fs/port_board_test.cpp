// The file-system kit's port on the running kernel: its locks on kernel semaphores and platform
// mutexes, the per-task working directory, the print hook and the fatal-error hook.
#include <gtest/gtest.h>

#include <atomic>
#include <string>

#include "bsp_abort.h"
#include "cal/fs/CalFsPort.h"
#include "cal/kernel/CalKernel.h"
#include "common/syslog/Loggers.h"
#include "sim/board.h"
#include "sim/harness.h"
#include "xfs/xfs.h"
#include "xfs/xfs_port.h"

namespace {

using xfs_port::semPend;
using xfs_port::semPost;

bool has(const std::string &text, const std::string &part) {
  return text.find(part) != std::string::npos;
}

struct Waiter {
  xfs_port::SemHandle sem;
  std::atomic<int> state{0};  // 1 waiting, 2 obtained
};

// Posts the semaphore back after obtaining it, so the test can take it again once state is 2.
void waitOn(void *arg) {
  auto *w = static_cast<Waiter *>(arg);
  w->state = 1;
  EXPECT_EQ(semPend(w->sem, 1), 0);
  w->state = 2;
  semPost(w->sem);
}

TEST(FsPort, SemaphoresAndMutexes) {
  auto r = sim::run_board([] {
    xfs_port::SemHandle s = xfs_port::semCreate("a kit semaphore");
    EXPECT_EQ(semPend(s, 1), 0);
    EXPECT_EQ(semPend(s, 0), -1);  // taken: a try answers at once
    // A waiter blocks until the post.
    Waiter w{s};
    ThreadHandle t = nullptr;
    // No sleep or poll follows: the waiter must run up to its pend before the create returns, or
    // state would still be 0 in the next check.
    ASSERT_EQ(threadCreateExt(&t, waitOn, &w, "waiter", 2, 16384), CAL_OK);
    EXPECT_EQ(w.state.load(), 1);
    // The post must let the waiter run at once: it sets state to 2 and posts back before the test
    // goes on, so the try below succeeds.
    semPost(s);
    EXPECT_EQ(w.state.load(), 2);
    EXPECT_EQ(semPend(s, 0), 0);
    semPost(s);
    xfs_port::semDelete(&s);
    EXPECT_EQ(s, nullptr);
    threadDelete(t, false);

    // A platform mutex as kit semaphore: its owner nests.
    MutexHandle m = nullptr;
    ASSERT_EQ(mutexCreate(&m, "a mutex"), CAL_OK);
    // The same handle type carries either kind of object. Unlike with the semaphore above, a
    // second pend by the owner succeeds even as a try, and each pend gets its own post before the
    // delete.
    xfs_port::SemHandle h = m;
    EXPECT_EQ(semPend(h, 1), 0);
    EXPECT_EQ(semPend(h, 0), 0);
    semPost(h);
    semPost(h);
    xfs_port::semDelete(&h);
  });
  EXPECT_TRUE(r.returned) << r.detail << r.console;
}

struct Cwd {
  std::atomic<int> step{0};
};

void otherTask(void *arg) {
  auto *c = static_cast<Cwd *>(arg);
  FsSaveCWD(3, 4);
  c->step = 1;
  // Stays alive so that its pair (3, 4) can still be found; the test deletes it.
  threadSleep(0xFFFFFFFF);
}

TEST(FsPort, WorkingDirectoriesOfEveryTask) {
  auto r = sim::run_board([] {
    FsSaveCWD(1, 2);
    Cwd c;
    ThreadHandle t = nullptr;
    ASSERT_EQ(threadCreateExt(&t, otherTask, &c, "other", 2, 16384), CAL_OK);
    ASSERT_EQ(c.step.load(), 1);
    EXPECT_EQ(FsCwdInUse(1, 2), 1);
    EXPECT_EQ(FsCwdInUse(3, 4), 1);
    // 1 comes from one task's pair and 4 from the other's: both values must match within a single
    // task.
    EXPECT_EQ(FsCwdInUse(1, 4), 0);
    FsSaveCWD(5, 6);
    EXPECT_EQ(FsCwdInUse(1, 2), 0);
    uint16_t a = 1, b = 1;
    FsGetId(&a, &b);
    EXPECT_EQ(a, 0);
    EXPECT_EQ(b, 0);
    threadDelete(t, true);
  });
  EXPECT_TRUE(r.returned) << r.detail << r.console;
}

TEST(FsPort, PrintHookPassesTextAsText) {
  std::string logged;
  auto r = sim::run_board([&] {
    cc::syslog::consoleLogger().setCallback([&](const std::string &line) { logged += line; });
    TargetXFSPrintf("before %s\n", "the switch");
    TargetXFSSetPrintHook(1);
    // The text carries its own percent signs, so it must reach the logger without being formatted
    // a second time.
    TargetXFSPrintf("%s", "100%s done %d");
    TargetXFSSetPrintHook(0);
    cc::syslog::consoleLogger().setCallback(nullptr);
  });
  EXPECT_TRUE(r.returned) << r.detail;
  EXPECT_TRUE(has(r.console, "before the switch\r\n")) << r.console;
  EXPECT_TRUE(has(logged, "100%s done %d")) << logged;
}

// Ends the boot from the abort hook, so run_board comes back with returned false and the next case
// can run.
void haltOnAbort() { sim::end_boot(sim::BootEnd::Halt, "abort"); }

TEST(FsPort, BadHandlesAreFatal) {
  BSP_AbortHook = haltOnAbort;
  // The cases need a boot each, as a bad handle ends it. The junk handle is not null but points to
  // a plain int, so semPend must look at the object itself.
  struct Case {
    void (*call)();
    const char *text;
  } cases[] = {
      {[] { xfs_port::SemHandle h = nullptr; xfs_port::semDelete(&h); },
       "Invalid mutex or semaphore handle in semDelete().\nTargetXFSError: 2004, (0, 0)"},
      {[] { int junk = 7; semPend(&junk, 1); },
       "Invalid mutex or semaphore handle in semPend().\nTargetXFSError: 5004, (0, 0)"},
      {[] { semPost(nullptr); },
       "Invalid mutex or semaphore handle in semPost().\nTargetXFSError: 3003, (0, 0)"},
  };
  for (const Case &c : cases) {
    auto r = sim::run_board(c.call);
    EXPECT_FALSE(r.returned);
    std::string console = r.console;
    for (size_t at; (at = console.find('\r')) != std::string::npos;) console.erase(at, 1);
    EXPECT_TRUE(has(console, c.text)) << console;
    // The console gets 1.1 s to drain before the crash path.
    EXPECT_GE(r.end_ns, 1100000000u);
  }
  // The hook is global and would otherwise stay set for later tests in this process.
  BSP_AbortHook = nullptr;
}

}  // namespace
