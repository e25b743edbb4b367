// The kernel stand-in on the simulated board: scheduling, virtual time, semaphores and mutexes.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "bsp_sleep.h"
#include "support/kernel_fixture.h"
#include "os.h"
#include "sim/core.h"
#include "sim/harness.h"
#include "xtime_l.h"

namespace {

using test::now_ticks;
using test::Task;
using test::Trace;

// Checks the kernel calls by the order in which tasks run and the tick at which they do. Each test
// passes a lambda to run_board(), which runs it as the main task at priority 5. A lower number is
// more urgent, so a Task of priority 3 or 4 runs as soon as it is created, while one of priority
// 10 or 20 waits until main blocks. Where order matters the tasks add lines to a Trace that is
// compared after the board has ended. A tick is one millisecond of virtual time, and join() keeps
// main from leaving while a task still uses its locals.
TEST(KernelScheduling, PostThatReadiesHigherPriorityTaskSwitchesAtOnce) {
  Trace trace;
  static OS_SEM sem;
  auto r = sim::run_board([&] {
    OS_ERR err;
    OSSemCreate(&sem, const_cast<CPU_CHAR*>("s"), 0, &err);
    // Runs inside this constructor up to its pend, which is why "high waits" is recorded before
    // "main posts".
    Task high("high", 3, [&] {
      OS_ERR e;
      trace.add("high waits");
      OSSemPend(&sem, 0, OS_OPT_PEND_BLOCKING, nullptr, &e);
      trace.add("high woke");
    });
    trace.add("main posts");
    // The switch happens within this call: "high woke" is recorded before the post returns to
    // main.
    OSSemPost(&sem, OS_OPT_POST_1, &err);
    trace.add("main after post");
    high.join();
  });
  ASSERT_TRUE(r.returned) << r.detail;
  EXPECT_EQ(trace.lines, (std::vector<std::string>{"high waits", "main posts", "high woke", "main after post"}));
}

TEST(KernelScheduling, LowerPriorityTaskWaitsWhileHigherOneIsReady) {
  Trace trace;
  auto r = sim::run_board([&] {
    // Created first but expected last: priority decides, not the order of creation.
    Task low("low", 10, [&] { trace.add("low runs"); });
    Task same("same", 5, [&] { trace.add("same-priority runs"); });
    // A busy main task keeps both out: neither a timer read nor a register access yields to a
    // task that is not more urgent.
    test::busy_wait(COUNTS_PER_SECOND / 100);
    trace.add("main blocks");
    // The first point where main blocks. The task of equal priority then runs before the one at
    // 10.
    low.join();
    same.join();
  });
  ASSERT_TRUE(r.returned) << r.detail;
  EXPECT_EQ(trace.lines, (std::vector<std::string>{"main blocks", "same-priority runs", "low runs"}));
}

TEST(KernelScheduling, TickReadiesHigherPriorityTaskDuringBusyWait) {
  Trace trace;
  auto r = sim::run_board([&] {
    Task high("high", 3, [&] {
      OS_ERR e;
      OSTimeDly(5, OS_OPT_TIME_DLY, &e);
      trace.add("high after 5 ms at " + std::to_string(now_ticks()));
    });
    // The delay of the high task ends at tick 5, in the middle of this wait, and it must run then,
    // not when main is done at tick 20.
    test::busy_wait(COUNTS_PER_SECOND / 50);  // 20 ms
    trace.add("main done busy");
    high.join();
    // Created at tick 20, so its delay of 3 ends at 23. Main sleeps 10 ms from the same tick and
    // is back at 30.
    Task again("again", 3, [&] {
      OS_ERR e;
      OSTimeDly(3, OS_OPT_TIME_DLY, &e);
      trace.add("again at " + std::to_string(now_ticks()));
    });
    BSP_USleep(10000);
    trace.add("main slept until " + std::to_string(now_ticks()));
    again.join();
  });
  ASSERT_TRUE(r.returned) << r.detail;
  EXPECT_EQ(trace.lines, (std::vector<std::string>{"high after 5 ms at 5", "main done busy", "again at 23",
                                                   "main slept until 30"}));
}

TEST(KernelScheduling, SchedulerLockHoldsOffTheSwitchUntilUnlock) {
  Trace trace;
  static OS_SEM sem;
  auto r = sim::run_board([&] {
    OS_ERR err;
    OSSemCreate(&sem, nullptr, 0, &err);
    Task high("high", 3, [&] {
      OS_ERR e;
      OSSemPend(&sem, 0, OS_OPT_PEND_BLOCKING, nullptr, &e);
      trace.add("high");
    });
    OSSchedLock(&err);
    // Makes the high task ready, but the lock holds back the switch that the post would otherwise
    // make.
    OSSemPost(&sem, OS_OPT_POST_1, &err);
    trace.add("main still runs");
    // Returns with the error at once; the delay does not take place.
    OSTimeDly(1, OS_OPT_TIME_DLY, &err);
    EXPECT_EQ(err, OS_ERR_SCHED_LOCKED);  // no blocking with the scheduler locked
    // The held-back switch is made inside this call, so "high" comes before "main after unlock".
    OSSchedUnlock(&err);
    trace.add("main after unlock");
    high.join();
  });
  ASSERT_TRUE(r.returned) << r.detail;
  EXPECT_EQ(trace.lines, (std::vector<std::string>{"main still runs", "high", "main after unlock"}));
}

TEST(KernelTime, DelaysEndInDeadlineOrderOnTheTick) {
  Trace trace;
  auto r = sim::run_board([&] {
    // Held by pointer so that a Task, with the control block inside it, keeps its address when the
    // vector grows.
    std::vector<std::unique_ptr<Task>> tasks;
    // Less urgent than main, the three tasks start only when main blocks in the first join. That
    // is still tick 0, so each delay ends at its own number whatever the order of creation.
    for (OS_TICK d : {30u, 10u, 20u}) {
      tasks.push_back(std::make_unique<Task>("d", 8, [&trace, d] {
        OS_ERR e;
        OSTimeDly(d, OS_OPT_TIME_DLY, &e);
        trace.add(std::to_string(d) + "@" + std::to_string(now_ticks()));
      }));
    }
    for (auto& t : tasks) t->join();
  });
  ASSERT_TRUE(r.returned) << r.detail;
  EXPECT_EQ(trace.lines, (std::vector<std::string>{"10@10", "20@20", "30@30"}));
}

TEST(KernelTime, LongWaitsTakeNoWallTime) {
  const auto t0 = std::chrono::steady_clock::now();
  auto r = sim::run_board([] {
    static OS_SEM sem;
    OS_ERR err;
    OSSemCreate(&sem, nullptr, 0, &err);
    // Nobody posts, so the wait runs to its limit of 300000 ticks. With nothing else to run,
    // virtual time can jump ahead.
    OSSemPend(&sem, 300000, OS_OPT_PEND_BLOCKING, nullptr, &err);  // 300 s
    EXPECT_EQ(err, OS_ERR_TIMEOUT);
    EXPECT_EQ(now_ticks(), 300000u);
  });
  EXPECT_TRUE(r.returned) << r.detail;
  // Far below the 300 s the wait lasts on the board, however loaded the host (the speed itself is
  // the kernel benchmark's figure).
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(30));
}

TEST(KernelSemaphore, ResultsOfPendAndPost) {
  auto r = sim::run_board([] {
    static OS_SEM sem;
    OS_ERR err;
    OSSemCreate(&sem, nullptr, 1, &err);
    // Takes the single count the semaphore was created with and returns the 0 that remains.
    EXPECT_EQ(OSSemPend(&sem, 0, OS_OPT_PEND_NON_BLOCKING, nullptr, &err), 0u);
    EXPECT_EQ(err, OS_ERR_NONE);
    // The count is now 0, so a pend that may not block fails at once and no time passes.
    OSSemPend(&sem, 0, OS_OPT_PEND_NON_BLOCKING, nullptr, &err);
    EXPECT_EQ(err, OS_ERR_PEND_WOULD_BLOCK);
    const OS_TICK t0 = now_ticks();
    OSSemPend(&sem, 25, OS_OPT_PEND_BLOCKING, nullptr, &err);
    EXPECT_EQ(err, OS_ERR_TIMEOUT);
    EXPECT_EQ(now_ticks() - t0, 25u);
    EXPECT_EQ(sem.Ctr, 0u);  // a time-out consumes nothing
    // No task waits, so the post raises the count from 0 to 1 and returns the new value.
    EXPECT_EQ(OSSemPost(&sem, OS_OPT_POST_1, &err), 1u);
    OSSemPend(nullptr, 0, OS_OPT_PEND_BLOCKING, nullptr, &err);
    EXPECT_EQ(err, OS_ERR_OBJ_PTR_NULL);
    static OS_MUTEX not_a_sem;
    OSMutexCreate(&not_a_sem, nullptr, &err);
    // The control block carries its type, so a mutex passed as a semaphore is refused instead of
    // being changed.
    OSSemPost(reinterpret_cast<OS_SEM*>(&not_a_sem), OS_OPT_POST_1, &err);
    EXPECT_EQ(err, OS_ERR_OBJ_TYPE);
  });
  EXPECT_TRUE(r.returned) << r.detail;
}

TEST(KernelSemaphore, DeleteAlwaysWakesEveryWaiterWithObjectDeleted) {
  static OS_SEM sem;
  std::vector<OS_ERR> results;
  auto r = sim::run_board([&] {
    OS_ERR err;
    OSSemCreate(&sem, nullptr, 0, &err);
    std::vector<std::unique_ptr<Task>> waiters;
    // At priority 4 both tasks run at once and are waiting by the time the loop ends.
    for (int i = 0; i < 2; ++i) {
      waiters.push_back(std::make_unique<Task>("w", 4, [&] {
        OS_ERR e;
        OSSemPend(&sem, 0, OS_OPT_PEND_BLOCKING, nullptr, &e);
        results.push_back(e);
      }));
    }
    // This option refuses to delete while tasks wait. It returns their number and leaves them
    // waiting, so the next call finds two again.
    EXPECT_EQ(OSSemDel(&sem, OS_OPT_DEL_NO_PEND, &err), 2u);
    EXPECT_EQ(err, OS_ERR_TASK_WAITING);
    EXPECT_EQ(OSSemDel(&sem, OS_OPT_DEL_ALWAYS, &err), 2u);
    EXPECT_EQ(err, OS_ERR_NONE);
    for (auto& w : waiters) w->join();
  });
  ASSERT_TRUE(r.returned) << r.detail;
  EXPECT_EQ(results, (std::vector<OS_ERR>{OS_ERR_OBJ_DEL, OS_ERR_OBJ_DEL}));
}

TEST(KernelMutex, RecursiveNestingResults) {
  auto r = sim::run_board([] {
    static OS_MUTEX m;
    OS_ERR err;
    OSMutexCreate(&m, nullptr, &err);
    OSMutexPend(&m, 0, OS_OPT_PEND_BLOCKING, nullptr, &err);
    EXPECT_EQ(err, OS_ERR_NONE);
    // The owner does not block on its own mutex. The code OS_ERR_MUTEX_OWNER tells it that the
    // nesting went up, here to 2, so it needs two posts.
    OSMutexPend(&m, 0, OS_OPT_PEND_BLOCKING, nullptr, &err);
    EXPECT_EQ(err, OS_ERR_MUTEX_OWNER);
    EXPECT_EQ(m.OwnerNestingCtr, 2u);
    // Undoes one level only; the mutex stays with this task until the count reaches 0.
    OSMutexPost(&m, OS_OPT_POST_NONE, &err);
    EXPECT_EQ(err, OS_ERR_MUTEX_NESTING);
    EXPECT_EQ(m.OwnerTCBPtr, OSTCBCurPtr);
    OSMutexPost(&m, OS_OPT_POST_NONE, &err);
    EXPECT_EQ(err, OS_ERR_NONE);
    EXPECT_EQ(m.OwnerTCBPtr, nullptr);
    // One post more than pends: nobody owns the mutex now, so the call is refused.
    OSMutexPost(&m, OS_OPT_POST_NONE, &err);
    EXPECT_EQ(err, OS_ERR_MUTEX_NOT_OWNER);
  });
  EXPECT_TRUE(r.returned) << r.detail;
}

TEST(KernelMutex, OwnedByAnotherTaskWouldBlockOrTimesOut) {
  auto r = sim::run_board([] {
    static OS_MUTEX m;
    OS_ERR err;
    OSMutexCreate(&m, nullptr, &err);
    // More urgent than main, so it has the mutex and sleeps until tick 100 before main goes on.
    Task owner("owner", 4, [] {
      OS_ERR e;
      OSMutexPend(&m, 0, OS_OPT_PEND_BLOCKING, nullptr, &e);
      OSTimeDly(100, OS_OPT_TIME_DLY, &e);
      OSMutexPost(&m, OS_OPT_POST_NONE, &e);
    });
    OSMutexPend(&m, 0, OS_OPT_PEND_NON_BLOCKING, nullptr, &err);
    EXPECT_EQ(err, OS_ERR_PEND_WOULD_BLOCK);
    // Gives up at tick 10. The next pend has no limit and gets the mutex when the owner posts at
    // tick 100.
    OSMutexPend(&m, 10, OS_OPT_PEND_BLOCKING, nullptr, &err);
    EXPECT_EQ(err, OS_ERR_TIMEOUT);
    OSMutexPend(&m, 0, OS_OPT_PEND_BLOCKING, nullptr, &err);
    EXPECT_EQ(err, OS_ERR_NONE);
    EXPECT_EQ(now_ticks(), 100u);
    OSMutexPost(&m, OS_OPT_POST_NONE, &err);
    owner.join();
  });
  EXPECT_TRUE(r.returned) << r.detail;
}

TEST(KernelMutex, OwnerInheritsTheWaitersPriorityUntilRelease) {
  Trace trace;
  static OS_MUTEX m;
  static OS_SEM go;
  auto r = sim::run_board([&] {
    OS_ERR err;
    OSMutexCreate(&m, nullptr, &err);
    OSSemCreate(&go, nullptr, 0, &err);
    Task low("low", 20, [&] {
      OS_ERR e;
      OSMutexPend(&m, 0, OS_OPT_PEND_BLOCKING, nullptr, &e);
      // Keeps low inside the mutex until the high task has been created, so the release cannot
      // come before there is a waiter.
      OSSemPend(&go, 0, OS_OPT_PEND_BLOCKING, nullptr, &e);
      trace.add("low releases at prio " + std::to_string(OSTCBCurPtr->Prio));
      // Hands the mutex to high and drops low back to 20. High runs at once, and low records its
      // own priority only after more urgent tasks have blocked or ended.
      OSMutexPost(&m, OS_OPT_POST_NONE, &e);
      trace.add("low back at prio " + std::to_string(OSTCBCurPtr->Prio));
    });
    Task medium("medium", 10, [&] { trace.add("medium"); });  // ready, below main
    OSTimeDly(1, OS_OPT_TIME_DLY, &err);                      // low takes the mutex (medium ran too)
    Task high("high", 3, [&] {
      OS_ERR e;
      // Readies low, but low is still at 20 and high keeps running. Only the pend that follows
      // lends low priority 3, which puts it ahead of main at 5.
      OSSemPost(&go, OS_OPT_POST_1, &e);
      OSMutexPend(&m, 0, OS_OPT_PEND_BLOCKING, nullptr, &e);
      trace.add("high owns");
      OSMutexPost(&m, OS_OPT_POST_NONE, &e);
    });
    low.join();
    high.join();
    medium.join();
  });
  ASSERT_TRUE(r.returned) << r.detail;
  EXPECT_EQ(trace.lines, (std::vector<std::string>{"medium", "low releases at prio 3", "high owns", "low back at prio 20"}));
}

TEST(KernelMutex, WaiterThatTimesOutNoLongerLendsItsPriority) {
  auto r = sim::run_board([] {
    static OS_MUTEX m;
    static Task* owner_task;
    OS_ERR err;
    OSMutexCreate(&m, nullptr, &err);
    Task owner("owner", 20, [] {
      OS_ERR e;
      OSMutexPend(&m, 0, OS_OPT_PEND_BLOCKING, nullptr, &e);
      OSTimeDly(1000, OS_OPT_TIME_DLY, &e);
      OSMutexPost(&m, OS_OPT_POST_NONE, &e);
    });
    owner_task = &owner;
    // The owner is at 20, below main, and gets to take the mutex only while main sleeps.
    OSTimeDly(1, OS_OPT_TIME_DLY, &err);
    // Shows that the owner holds the mutex. As it does not wait, it lends no priority either.
    OSMutexPend(&m, 0, OS_OPT_PEND_NON_BLOCKING, nullptr, &err);
    ASSERT_EQ(err, OS_ERR_PEND_WOULD_BLOCK);
    // Runs at once and blocks on the mutex, so the owner is already raised to 3 when main reads it
    // below.
    Task waiter("waiter", 3, [] {
      OS_ERR e;
      OSMutexPend(&m, 50, OS_OPT_PEND_BLOCKING, nullptr, &e);
      EXPECT_EQ(e, OS_ERR_TIMEOUT);
    });
    EXPECT_EQ(owner_task->tcb.Prio, 3u);
    waiter.join();
    // The owner still sleeps with the mutex held until tick 1000, so the drop to 20 comes from the
    // waiter's time-out and not from a release.
    EXPECT_EQ(owner_task->tcb.Prio, 20u);
    owner.join();
  });
  EXPECT_TRUE(r.returned) << r.detail;
}

TEST(KernelMutex, DeletedOwnerPassesTheMutexOn) {
  auto r = sim::run_board([] {
    static OS_MUTEX m;
    OS_ERR err;
    OSMutexCreate(&m, nullptr, &err);
    auto owner = std::make_unique<Task>("owner", 4, [] {
      OS_ERR e;
      OSMutexPend(&m, 0, OS_OPT_PEND_BLOCKING, nullptr, &e);
      OSTimeDly(0xFFFFFFF, OS_OPT_TIME_DLY, &e);
    });
    // The owner is deleted asleep with the mutex in its hands and never reaches a post.
    OSTaskDel(&owner->tcb, &err);
    ASSERT_EQ(err, OS_ERR_NONE);
    EXPECT_EQ(owner->tcb.TaskState, OS_TASK_STATE_DEL);
    // Succeeds without waiting, so the deletion itself must have released the mutex.
    OSMutexPend(&m, 0, OS_OPT_PEND_NON_BLOCKING, nullptr, &err);
    EXPECT_EQ(err, OS_ERR_NONE);
    owner.release();  // its thread stays parked for good; the block stays valid with it
  });
  EXPECT_TRUE(r.returned) << r.detail;
}

TEST(KernelTasks, DeletedTaskNeverRunsAgainAndTaskListsFollow) {
  Trace trace;
  auto r = sim::run_board([&] {
    static OS_SEM sem;
    OS_ERR err;
    OSSemCreate(&sem, nullptr, 0, &err);
    const OS_OBJ_QTY before = OSTaskQty;
    // Priority 3 makes the victim run at once, so it is already waiting on the semaphore when main
    // checks its control block.
    auto victim = std::make_unique<Task>("victim", 3, [&] {
      OS_ERR e;
      OSSemPend(&sem, 0, OS_OPT_PEND_BLOCKING, nullptr, &e);
      trace.add("victim woke");
    });
    EXPECT_EQ(OSTaskQty, before + 1);
    // The debug list starts with the newest task.
    EXPECT_EQ(OSTaskDbgListPtr, &victim->tcb);
    EXPECT_EQ(victim->tcb.PendOn, OS_TASK_PEND_ON_SEM);
    EXPECT_EQ(victim->tcb.PendObjPtr, reinterpret_cast<OS_PEND_OBJ*>(&sem));
    OSTaskDel(&victim->tcb, &err);
    EXPECT_EQ(err, OS_ERR_NONE);
    EXPECT_EQ(OSTaskQty, before);
    // The deletion has to take the victim off the semaphore's wait list; otherwise the post below
    // would ready a deleted task.
    EXPECT_EQ(sem.PendList.NbrEntries, 0u);
    OSSemPost(&sem, OS_OPT_POST_1, &err);
    // Main steps aside for 10 ticks, so a victim wrongly made ready would get to run and leave a
    // line in the trace.
    OSTimeDly(10, OS_OPT_TIME_DLY, &err);
    OSTaskDel(&victim->tcb, &err);
    EXPECT_EQ(err, OS_ERR_TASK_DEL_INVALID);
    OSTaskDel(&OSIdleTaskTCB, &err);
    EXPECT_EQ(err, OS_ERR_TASK_DEL_IDLE);
    victim.release();
  });
  ASSERT_TRUE(r.returned) << r.detail;
  EXPECT_TRUE(trace.lines.empty());
}

TEST(KernelTasks, KernelTasksAndReadyListsAreInPlace) {
  auto r = sim::run_board([] {
    std::vector<std::string> names;
    // Walks from the newest task to the oldest, so the main task, created after the kernel's own,
    // comes first.
    for (OS_TCB* t = OSTaskDbgListPtr; t; t = t->DbgNextPtr) names.push_back(t->NamePtr);
    EXPECT_EQ(names, (std::vector<std::string>{"Main Task", "uC/OS-III Timer Task", "uC/OS-III Stat Task",
                                               "uC/OS-III Tick Task", "uC/OS-III Idle Task"}));
    EXPECT_EQ(OSTaskQty, 5u);
    EXPECT_EQ(OSTCBCurPtr->Prio, 5u);
    EXPECT_EQ(OSRdyList[5].HeadPtr, OSTCBCurPtr);
    EXPECT_EQ(OSRdyList[5].NbrEntries, 1u);
    EXPECT_EQ(OSRdyList[OS_CFG_IDLE_TASK_PRIO].HeadPtr, &OSIdleTaskTCB);
    // The size counts 4-byte stack entries, not bytes: 128 KiB make 32768.
    EXPECT_EQ(OSTCBCurPtr->StkSize, 128u * 1024u / 4u);
  });
  EXPECT_TRUE(r.returned) << r.detail;
}

TEST(KernelTasks, SwitchHookRunsOnEverySwitchWithTheNextTask) {
  // The hook is a plain function pointer and its lambda can capture nothing, so it reaches the
  // local vector through this static pointer.
  static std::vector<const OS_TCB*>* seen;
  std::vector<const OS_TCB*> hooks;
  seen = &hooks;
  OS_CTX_SW_CTR switches = 0;
  auto r = sim::run_board([&] {
    // When the hook runs, OSTCBHighRdyPtr already names the task being switched to.
    OS_AppTaskSwHookPtr = [] { seen->push_back(OSTCBHighRdyPtr); };
    // Read after the hook is in place, with no switch in between, so the counter and the vector
    // cover the same switches.
    const OS_CTX_SW_CTR c0 = OSTaskCtxSwCtr;
    Task a("a", 3, [] {
      OS_ERR e;
      OSTimeDly(1, OS_OPT_TIME_DLY, &e);
    });
    a.join();
    switches = OSTaskCtxSwCtr - c0;
    // Taken out before main blocks again, so the vector and the recorded count stay equal.
    OS_AppTaskSwHookPtr = nullptr;
  });
  ASSERT_TRUE(r.returned) << r.detail;
  ASSERT_EQ(hooks.size(), switches);
  // At least the switch to the new task, the one away from it when it sleeps and one when it
  // wakes.
  ASSERT_GE(hooks.size(), 3u);
  EXPECT_STREQ(hooks[0]->NamePtr, "a");  // created, more urgent: runs at once
}

TEST(KernelTasks, CallsFromAnotherCoreAreRefused) {
  auto r = sim::run_board([] {
    static OS_SEM sem;
    OS_ERR err;
    OSSemCreate(&sem, nullptr, 0, &err);
    OS_ERR from_core1 = OS_ERR_NONE;
    // Runs the post on core 1 and brings its error code back through the captured variable.
    sim::run_on_core(1, [&] { OSSemPost(&sem, OS_OPT_POST_1, &from_core1); });
    EXPECT_EQ(from_core1, OS_ERR_ILLEGAL_CORE);
    // The refused post must leave no trace: the count is still 0.
    EXPECT_EQ(sem.Ctr, 0u);
  });
  EXPECT_TRUE(r.returned) << r.detail;
}

TEST(KernelMemory, PartitionGivesOutEveryBlockOnceAndTakesOnlyItsOwn) {
  auto r = sim::run_board([] {
    static OS_MEM mem;
    alignas(8) static unsigned char blocks[3 * 4];
    OS_ERR err;
    OSMemCreate(&mem, const_cast<CPU_CHAR*>("p"), blocks, 3, 4, &err);
    ASSERT_EQ(err, OS_ERR_NONE);
    void* got[3];
    for (void*& b : got) {
      b = OSMemGet(&mem, &err);
      EXPECT_EQ(err, OS_ERR_NONE);
    }
    EXPECT_NE(got[0], got[1]);
    EXPECT_NE(got[1], got[2]);
    EXPECT_EQ(OSMemGet(&mem, &err), nullptr);
    EXPECT_EQ(err, OS_ERR_MEM_NO_FREE_BLKS);
    // The address lies in the storage but not at the start of a 4-byte block, so it is refused.
    OSMemPut(&mem, blocks + 1, &err);
    EXPECT_EQ(err, OS_ERR_MEM_INVALID_P_BLK);
    OSMemPut(&mem, got[1], &err);
    EXPECT_EQ(err, OS_ERR_NONE);
    // The two other blocks are still out, so the one just returned is the only one to give.
    EXPECT_EQ(OSMemGet(&mem, &err), got[1]);
    OSMemCreate(&mem, nullptr, blocks, 3, 2, &err);
    EXPECT_EQ(err, OS_ERR_MEM_INVALID_SIZE);
  });
  EXPECT_TRUE(r.returned) << r.detail;
}

TEST(KernelBoot, EndsWhenEveryTaskWaitsForEver) {
  auto r = sim::run_board([] {
    static OS_SEM sem;
    OS_ERR err;
    OSSemCreate(&sem, nullptr, 0, &err);
    // A limit of 0 means no time-out, and nobody posts. With no task ready and no delay running,
    // the board ends itself.
    OSSemPend(&sem, 0, OS_OPT_PEND_BLOCKING, nullptr, &err);
    ADD_FAILURE() << "woke up";
  });
  // Ending this way is not a return of the main task, so returned is false and the reason is in
  // end and detail.
  EXPECT_FALSE(r.returned);
  EXPECT_EQ(r.end, sim::BootEnd::Halt);
  EXPECT_EQ(r.detail, "every task waits and nothing is scheduled");
}

TEST(KernelBoot, EndBootFromATaskStopsTheBoard) {
  Trace trace;
  auto r = sim::run_board([&] {
    Task other("other", 10, [&] { trace.add("other ran"); });
    OS_ERR err;
    // Blocks main for 7 ticks, which lets the less urgent task run before the boot ends.
    OSTimeDly(7, OS_OPT_TIME_DLY, &err);
    sim::end_boot(sim::BootEnd::Restart, "MIO 15");
  });
  EXPECT_FALSE(r.returned);
  EXPECT_EQ(r.end, sim::BootEnd::Restart);
  EXPECT_EQ(r.detail, "MIO 15");
  // 7 ticks of 1000000 ns each; ending the boot adds no virtual time.
  EXPECT_EQ(r.end_ns, 7000000u);
  EXPECT_EQ(trace.lines, (std::vector<std::string>{"other ran"}));
}

TEST(KernelBoot, BoardsRunOneAfterAnotherFromZero) {
  for (int i = 0; i < 3; ++i) {
    auto r = sim::run_board([] {
      // The tick count of the board before, which ended at 50, must not carry over.
      EXPECT_EQ(now_ticks(), 0u);
      OS_ERR err;
      OSTimeDly(50, OS_OPT_TIME_DLY, &err);
    });
    EXPECT_TRUE(r.returned) << r.detail;
    EXPECT_EQ(r.end_ns, 50000000u);
  }
}

}  // namespace
