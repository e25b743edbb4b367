// Threads, mutexes, semaphores, sleeps and time of the platform layer.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "cal/kernel/CalKernel.h"
#include "cal/kernel/CalKernelRecords.h"
#include "cal/kernel/CalThreadList.h"
#include "os.h"
#include "sim/core.h"
#include "sim/harness.h"

namespace {

// Checks the results and timing of threads, mutexes, semaphores, sleeps and the counter on the
// simulated board. Time is read from the simulator's clock, which is why some tests can demand
// exact milliseconds. Spawn provides helper threads that signal when their function has returned.
// Lower numbers are more urgent: a helper of priority 2 runs as soon as it is created, while one
// of priority 9 waits until the test's own task blocks, and many expectations rest on that order.
uint64_t now_ms() { return sim::now_ns() / 1000000; }

// Runs fn on a new thread of the given priority and returns its handle; done is signalled when fn
// has returned.
struct Spawn {
  // Set before the constructor body runs, because the thread can call it before threadCreateExt
  // has returned.
  std::function<void()> fn;
  SemaphoreHandle done = nullptr;
  ThreadHandle handle = nullptr;
  Spawn(const char* name, uint8_t prio, std::function<void()> f) : fn(std::move(f)) {
    // The semaphore has to exist before the thread, since an urgent thread may run to its end and
    // signal during creation.
    EXPECT_EQ(semaphoreCreate(&done, 0, "done"), CAL_OK);
    // The thread receives the address of this object, so a Spawn must stay in place until its
    // thread has finished.
    EXPECT_EQ(threadCreateExt(&handle, entry, this, name, prio, 4096), CAL_OK);
  }
  static void entry(void* p) {
    auto* self = static_cast<Spawn*>(p);
    self->fn();
    semaphoreSignal(self->done);
  }
  void wait() { EXPECT_EQ(semaphoreWait(done, 0), CAL_OK); }
  ~Spawn() {
    // Its entry may still be on the way out when a less urgent thread signalled.
    while (handle && threadDelete(handle, false) == CAL_ERR_TIMEOUT) threadSleep(1);
    // Deleted after the thread is gone, because the thread's entry signals it last.
    semaphoreDelete(done);
  }
};

void noop(void*) {}

TEST(CalKernelResults, InvalidArgumentsGiveOne) {
  auto r = sim::run_board([] {
    ThreadHandle t = nullptr;
    // A marker that is neither null nor a real handle, so the check after the loop would show any
    // write by the refused create.
    SemaphoreHandle s = reinterpret_cast<SemaphoreHandle>(0x1);  // must stay untouched
    struct Case {
      const char* what;
      std::function<CalError()> call;
    };
    const Case cases[] = {
        {"threadCreateExt null out", [] { return threadCreateExt(nullptr, noop, nullptr, "x", 3, 1024); }},
        {"threadCreateExt null entry", [&] { return threadCreateExt(&t, nullptr, nullptr, "x", 3, 1024); }},
        {"threadCreateExt priority 12", [&] { return threadCreateExt(&t, noop, nullptr, "x", 12, 1024); }},
        {"threadDelete null", [] { return threadDelete(nullptr, true); }},
        {"threadWakeup null", [] { return threadWakeup(nullptr); }},
        {"mutexCreate null out", [] { return mutexCreate(nullptr, "m"); }},
        {"mutexDelete null", [] { return mutexDelete(nullptr); }},
        {"mutexLock null", [] { return mutexLock(nullptr); }},
        {"mutexTryLock null", [] { return mutexTryLock(nullptr); }},
        {"mutexUnlock null", [] { return mutexUnlock(nullptr); }},
        {"semaphoreCreate null out", [] { return semaphoreCreate(nullptr, 0, "s"); }},
        {"semaphoreCreate count -1", [&] { return semaphoreCreate(&s, -1, "s"); }},
        {"semaphoreDelete null", [] { return semaphoreDelete(nullptr); }},
        {"semaphoreWait null", [] { return semaphoreWait(nullptr, 10); }},
        {"semaphoreTryWait null", [] { return semaphoreTryWait(nullptr); }},
        {"semaphoreSignal null", [] { return semaphoreSignal(nullptr); }},
    };
    // Every listed call must give the same result, whether the handle, the output pointer, the
    // entry, the priority or the count is wrong.
    for (const Case& c : cases) EXPECT_EQ(c.call(), CAL_ERR_INVALID) << c.what;
    EXPECT_EQ(t, nullptr);
    EXPECT_EQ(s, reinterpret_cast<SemaphoreHandle>(0x1));
    EXPECT_STREQ(mutexGetName(nullptr), "");
    EXPECT_STREQ(semaphoreGetName(nullptr), "");
  });
  EXPECT_TRUE(r.returned) << r.detail;
}

TEST(CalKernelResults, ThreadLargerThanTheHeapGivesTwoAndLeavesNothing) {
  auto r = sim::run_board([] {
    auto& kernel = cal::Kernel::instance();
    // The number of listed threads before the attempt; a failed creation must not leave an entry
    // behind.
    const std::size_t listed = kernel.threads()->getThreadList()->size();
    ThreadHandle t = nullptr;
    // 32u << 20 is 33554432 bytes of stack.
    EXPECT_EQ(threadCreateExt(&t, noop, nullptr, "huge", 3, 32u << 20), CAL_ERR_NO_MEMORY);
    EXPECT_EQ(t, nullptr);
    EXPECT_EQ(kernel.threads()->getThreadList()->size(), listed);
  });
  EXPECT_TRUE(r.returned) << r.detail;
}

TEST(CalKernelResults, SecondCoreIsRefusedWithThreeWithoutTouchingTheKernel) {
  auto r = sim::run_board([] {
    MutexHandle m;
    SemaphoreHandle s;
    ASSERT_EQ(mutexCreate(&m, "m"), CAL_OK);
    // The count starts at 1, so a wait that got through by mistake could succeed and would not
    // return the expected error.
    ASSERT_EQ(semaphoreCreate(&s, 1, "s"), CAL_OK);
    ThreadHandle self = threadGetCurrent();
    MutexHandle m2 = nullptr;
    SemaphoreHandle s2 = nullptr;
    struct Case {
      const char* what;
      std::function<CalError()> call;
    };
    const Case cases[] = {
        {"mutexCreate", [&] { return mutexCreate(&m2, "x"); }},
        {"mutexLock", [&] { return mutexLock(m); }},
        {"mutexTryLock", [&] { return mutexTryLock(m); }},
        {"mutexUnlock", [&] { return mutexUnlock(m); }},
        {"mutexDelete", [&] { return mutexDelete(m); }},
        {"semaphoreCreate", [&] { return semaphoreCreate(&s2, 0, "x"); }},
        {"semaphoreWait", [&] { return semaphoreWait(s, 1); }},
        {"semaphoreTryWait", [&] { return semaphoreTryWait(s); }},
        {"semaphoreSignal", [&] { return semaphoreSignal(s); }},
        {"semaphoreDelete", [&] { return semaphoreDelete(s); }},
        {"threadWakeup", [&] { return threadWakeup(self); }},
    };
    for (const Case& c : cases) {
      CalError got = CAL_OK;
      // Runs the call on core 1 while the objects belong to the kernel of this core. got starts as
      // CAL_OK, so a call that did not happen would fail the check.
      sim::run_on_core(1, [&] { got = c.call(); });
      EXPECT_EQ(got, CAL_ERR_KERNEL) << c.what;
    }
    EXPECT_EQ(m2, nullptr);
    EXPECT_EQ(s2, nullptr);
    // No owner and a count still at 1 show that the refused calls changed nothing. The deletes
    // below then succeed, so both objects also survived the refused deletes.
    EXPECT_EQ(m->mutex.OwnerTCBPtr, nullptr);
    EXPECT_EQ(s->sem.Ctr, 1u);
    EXPECT_EQ(mutexDelete(m), CAL_OK);
    EXPECT_EQ(semaphoreDelete(s), CAL_OK);
  });
  EXPECT_TRUE(r.returned) << r.detail;
}

TEST(CalKernelMutex, NestedLocksNeedAsManyUnlocks) {
  auto r = sim::run_board([] {
    static MutexHandle m;
    ASSERT_EQ(mutexCreate(&m, "I2CMutex0"), CAL_OK);
    EXPECT_STREQ(mutexGetName(m), "I2CMutex0");
    EXPECT_EQ(mutexLock(m), CAL_OK);
    EXPECT_EQ(mutexLock(m), CAL_OK);
    std::vector<CalError> other;
    // Tries the lock from another thread, because the owner itself could simply lock again. A
    // successful try is undone at once, so the mutex is free for the next check.
    auto probe = [&] {
      Spawn s("probe", 2, [&] {
        CalError e = mutexTryLock(m);
        other.push_back(e);
        if (e == CAL_OK) mutexUnlock(m);
      });
      s.wait();
    };
    probe();
    EXPECT_EQ(mutexUnlock(m), CAL_OK);
    probe();
    EXPECT_EQ(mutexUnlock(m), CAL_OK);
    probe();
    // The probes see two locks held, then one, then none, so just the last try succeeds.
    EXPECT_EQ(other, (std::vector<CalError>{CAL_ERR_TIMEOUT, CAL_ERR_TIMEOUT, CAL_OK}));
    EXPECT_EQ(mutexUnlock(m), CAL_ERR_KERNEL);  // not the owner any more
    EXPECT_EQ(mutexDelete(m), CAL_OK);
  });
  EXPECT_TRUE(r.returned) << r.detail;
}

TEST(CalKernelMutex, DeleteWhileATaskWaitsWakesIt) {
  auto r = sim::run_board([] {
    static MutexHandle m;
    // A null name is allowed and reads back as an empty string.
    ASSERT_EQ(mutexCreate(&m, nullptr), CAL_OK);
    EXPECT_STREQ(mutexGetName(m), "");
    ASSERT_EQ(mutexLock(m), CAL_OK);
    CalError waiter_result = CAL_OK;
    // At priority 2 the waiter runs at once and is blocked on the mutex before the constructor
    // returns, so the delete below finds a waiting task.
    Spawn s("waiter", 2, [&] { waiter_result = mutexLock(m); });
    EXPECT_EQ(mutexDelete(m), CAL_OK);
    s.wait();
    // The variable started as CAL_OK, so the error must come from the interrupted lock.
    EXPECT_EQ(waiter_result, CAL_ERR_KERNEL);
  });
  EXPECT_TRUE(r.returned) << r.detail;
}

TEST(CalKernelSemaphore, WaitsTimeOutAndCountsCarry) {
  auto r = sim::run_board([] {
    SemaphoreHandle s;
    // Two units: the try takes one, the wait with a limit takes the other without waiting, and the
    // next try finds none.
    ASSERT_EQ(semaphoreCreate(&s, 2, "QuarnNetworkingThreadSemaphore"), CAL_OK);
    EXPECT_STREQ(semaphoreGetName(s), "QuarnNetworkingThreadSemaphore");
    EXPECT_EQ(semaphoreTryWait(s), CAL_OK);
    EXPECT_EQ(semaphoreWait(s, 5), CAL_OK);
    EXPECT_EQ(semaphoreTryWait(s), CAL_ERR_TIMEOUT);
    const uint64_t t0 = now_ms();
    EXPECT_EQ(semaphoreWait(s, 40), CAL_ERR_TIMEOUT);
    // Exact, because the simulated clock adds nothing beyond the 40 ms limit.
    EXPECT_EQ(now_ms() - t0, 40u);
    // At priority 9 the poster cannot run until this task blocks in the wait below, so that wait
    // is ended by the signal and does not find a unit ready.
    Spawn poster("poster", 9, [&] { EXPECT_EQ(semaphoreSignal(s), CAL_OK); });
    EXPECT_EQ(semaphoreWait(s, 0), CAL_OK);  // 0: no time limit
    poster.wait();
    EXPECT_EQ(semaphoreDelete(s), CAL_OK);
  });
  EXPECT_TRUE(r.returned) << r.detail;
}

TEST(CalKernelSleep, SleepAndWakeup) {
  auto r = sim::run_board([] {
    ThreadHandle self = threadGetCurrent();
    EXPECT_STREQ(self->name, "Main Thread");
    EXPECT_EQ(threadGetCurrent(), self);

    uint64_t t0 = now_ms();
    // A sleep of 0 succeeds and adds no time to the 25 ms measured below.
    EXPECT_EQ(threadSleep(0), CAL_OK);
    EXPECT_EQ(threadSleep(25), CAL_OK);
    EXPECT_EQ(now_ms() - t0, 25u);

    // A wake-up sent before the sleep is kept.
    EXPECT_EQ(threadWakeup(self), CAL_OK);
    t0 = now_ms();
    EXPECT_EQ(threadSleep(1000), CAL_OK);
    // The kept wake-up ends the 1000 ms sleep at once, so the clock has not moved.
    EXPECT_EQ(now_ms(), t0);

    // A sleep without limit ends with the wake-up, and earlier than a long limit would.
    Spawn waker("waker", 9, [&] {
      threadSleep(300);
      EXPECT_EQ(threadWakeup(self), CAL_OK);
    });
    // The waker has not run yet, so its 300 ms begin when this task goes to sleep and the
    // difference is exact.
    t0 = now_ms();
    EXPECT_EQ(threadSleep(0xFFFFFFFFu), CAL_OK);
    EXPECT_EQ(now_ms() - t0, 300u);
    waker.wait();
  });
  EXPECT_TRUE(r.returned) << r.detail;
}

TEST(CalKernelThreads, RecordHoldsTheCutNameAndItsOwnWakeup) {
  auto r = sim::run_board([] {
    const std::string name40(40, 'n');
    std::vector<ThreadHandle> seen;
    Spawn s(name40.c_str(), 2, [&] { seen.push_back(threadGetCurrent()); });
    // The entry has returned after this, but the record stays readable until the Spawn deletes the
    // thread.
    s.wait();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0], s.handle);
    EXPECT_EQ(std::string(s.handle->name), std::string(32, 'n'));
    // The stack size is given in bytes and stored in words: 4096 / 4 = 1024.
    EXPECT_EQ(s.handle->stackWords, 1024u);
    EXPECT_EQ(s.handle->tcb.Prio, 4u);  // thread priority 2 runs at kernel priority 4
    // Leads from the kernel's task block back to the thread record.
    EXPECT_EQ(s.handle->tcb.ExtPtr, s.handle);
    // The lookup needs the cut name of 32 characters, as that is what the record holds.
    EXPECT_EQ(cal::Kernel::instance().threads()->findThread(std::string(32, 'n')).handle, s.handle);
  });
  EXPECT_TRUE(r.returned) << r.detail;
}

TEST(CalKernelThreads, DeleteRules) {
  auto r = sim::run_board([] {
    static SemaphoreHandle gate;
    ASSERT_EQ(semaphoreCreate(&gate, 0, "gate"), CAL_OK);
    // Reads the name through the handle, so it may be used just while the thread has not been
    // deleted.
    auto registered = [](ThreadHandle h) {
      return cal::Kernel::instance().threads()->findThread(h->name).handle == h;
    };
    // Counts how many entries started. It is static like gate, so the entry lambda needs no
    // captures and can serve as a thread function.
    static int ran;
    ran = 0;
    auto waitForGate = [](void*) {
      ++ran;
      semaphoreWait(gate, 0);
    };

    // Running (blocked) thread: 4 without force, nothing changes; 0 once its entry returned.
    ThreadHandle t;
    // More urgent than this task, so the thread has already counted itself and is blocked on the
    // gate when the call returns.
    ASSERT_EQ(threadCreateExt(&t, waitForGate, nullptr, "blocked", 2, 2048), CAL_OK);
    EXPECT_EQ(threadDelete(t, false), CAL_ERR_TIMEOUT);
    EXPECT_TRUE(registered(t));
    // The thread runs to its end before this call returns, so the next line can already see its
    // task as deleted.
    EXPECT_EQ(semaphoreSignal(gate), CAL_OK);
    EXPECT_EQ(t->tcb.TaskState, OS_TASK_STATE_DEL);
    EXPECT_EQ(threadDelete(t, false), CAL_OK);

    // Forced: gone at once, never runs again.
    ASSERT_EQ(threadCreateExt(&t, waitForGate, nullptr, "forced", 2, 2048), CAL_OK);
    EXPECT_EQ(threadDelete(t, true), CAL_OK);
    // With no thread left waiting, the signal stays in the count, where the try below picks it up.
    EXPECT_EQ(semaphoreSignal(gate), CAL_OK);
    threadSleep(10);
    EXPECT_EQ(semaphoreTryWait(gate), CAL_OK);  // nobody took it

    // Forced before it ever ran (less urgent than this task): its entry never runs.
    ASSERT_EQ(threadCreateExt(&t, waitForGate, nullptr, "never-ran", 9, 2048), CAL_OK);
    EXPECT_EQ(threadDelete(t, true), CAL_OK);
    threadSleep(10);
    // Two entries started, "blocked" and "forced"; the sleep above would have let the third one
    // run had it still existed.
    EXPECT_EQ(ran, 2);
    EXPECT_EQ(semaphoreDelete(gate), CAL_OK);
  });
  EXPECT_TRUE(r.returned) << r.detail;
}

TEST(CalKernelTime, CounterRunsAt325MHzOnBoardTime) {
  auto r = sim::run_board([] {
    EXPECT_EQ(timeGetCounterFrequency(), 325000000u);
    const uint64_t c0 = timeGetCounter();
    threadSleep(1000);
    const uint64_t c1 = timeGetCounter();
    // One second at 325 MHz is 325000000 ticks. The extra 3250 allow 10 microseconds for the reads
    // themselves.
    EXPECT_GE(c1 - c0, 325000000u);
    EXPECT_LT(c1 - c0, 325000000u + 3250u);  // a read lets only a little time pass
  });
  EXPECT_TRUE(r.returned) << r.detail;
}

}  // namespace
