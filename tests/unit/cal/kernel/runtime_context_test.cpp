// Per-task runtime context, the context pool and the allocator guard.
#include <gtest/gtest.h>

#include <cerrno>
#include <functional>
#include <vector>

#include "support/kernel_fixture.h"
#include "bsp_int.h"
#include "cal/kernel/CalKernel.h"
#include "cal/kernel/CalRuntimeContext.h"
#include "os.h"
#include "rt_reent.h"
#include "sim/clock.h"
#include "sim/core.h"
#include "sim/harness.h"

namespace {

using cal::kernel::guardedFree;
using cal::kernel::guardedMalloc;
using test::Task;

// The threadsafe style runs the test binary afresh for a death test instead of continuing in a
// bare fork, which is unreliable once the process has threads.
class RuntimeContext : public ::testing::Test {
 protected:
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

TEST_F(RuntimeContext, EachTaskHasItsOwnErrno) {
  auto r = sim::run_board([] {
    *rt_errno() = 1;
    std::vector<int> seen;
    static OS_SEM turn;
    OS_ERR err;
    OSSemCreate(&turn, nullptr, 0, &err);
    // The raw task is more urgent, so it sets 22 and blocks on the semaphore before the
    // constructor returns to the main task.
    Task a("raw", 3, [&] {
      *rt_errno() = 22;
      OS_ERR e;
      OSSemPend(&turn, 0, OS_OPT_PEND_BLOCKING, nullptr, &e);  // main runs and sets its own
      seen.push_back(*rt_errno());
    });
    seen.push_back(*rt_errno());
    *rt_errno() = 5;
    // The post lets the raw task run at once and record its 22 before main records 5. With a
    // shared errno the list would be 1 or 22 in the wrong places, for example 22 first.
    OSSemPost(&turn, OS_OPT_POST_1, &err);
    seen.push_back(*rt_errno());
    a.join();
    EXPECT_EQ(seen, (std::vector<int>{1, 22, 5}));
  });
  EXPECT_TRUE(r.returned) << r.detail;
}

// A task created without local storage has no context of its own, so _impure_ptr must point to the
// global one while it runs and back to main's context after the switch.
TEST_F(RuntimeContext, TaskWithoutLocalStorageRunsOnTheGlobalContext) {
  auto r = sim::run_board([] {
    struct _reent* mine = _impure_ptr;
    EXPECT_NE(mine, _global_impure_ptr);
    std::vector<struct _reent*> seen;
    std::vector<OS_ERR> errs;
    Task plain("raw", 3, [&] {
      seen.push_back(_impure_ptr);
      *rt_errno() = 77;
      OS_ERR e;
      OS_TLS_GetValue(nullptr, calTlsReentId, &e);
      errs.push_back(e);
      // The last table slot has no registered id. The id is judged before the task's missing
      // storage, which is why the same task sees two different errors.
      OS_TLS_GetValue(nullptr, OS_CFG_TLS_TBL_SIZE - 1, &e);
      errs.push_back(e);
    }, OS_OPT_TASK_NO_TLS);
    plain.join();
    EXPECT_EQ(seen, (std::vector<struct _reent*>{_global_impure_ptr}));
    EXPECT_EQ(_impure_ptr, mine);
    EXPECT_NE(*rt_errno(), 77);
    // The 77 written by the raw task landed in the global context and left main's errno alone.
    EXPECT_EQ(_global_impure_ptr->_errno, 77);
    EXPECT_EQ(errs, (std::vector<OS_ERR>{OS_ERR_TLS_NOT_EN, OS_ERR_TLS_ID_INVALID}));
    // Every task with local storage got its file-system blocks.
    OS_ERR e;
    EXPECT_NE(OS_TLS_GetValue(nullptr, calTlsXfsIdId, &e), nullptr);
    EXPECT_NE(OS_TLS_GetValue(nullptr, calTlsXfsCwdId, &e), nullptr);
  });
  EXPECT_TRUE(r.returned) << r.detail;
  // Asked again after the board has ended, the same call reports that the kernel is not running.
  OS_ERR e;
  OS_TLS_GetValue(nullptr, calTlsReentId, &e);
  EXPECT_EQ(e, OS_ERR_OS_NOT_RUNNING);
}

TEST_F(RuntimeContext, MoreThan1024ThreadsOneAfterAnotherReuseTheContexts) {
  auto r = sim::run_board([] {
    // Taken inside the main task, so whatever the running tasks already hold is not counted as a
    // loss.
    const std::size_t free0 = cal::kernel::tlsContextBlocksFree();
    for (int i = 0; i < 1100; ++i) {
      ThreadHandle t;
      ASSERT_EQ(threadCreateExt(&t, [](void*) { *rt_errno() = ENOENT; }, nullptr, "cycle", 2, 1024), CAL_OK) << i;
      // Deleting before the next creation is what lets 1100 threads pass through the pool; the
      // equal free count at the end would expose even a single block not given back.
      ASSERT_EQ(threadDelete(t, false), CAL_OK) << i;
    }
    EXPECT_EQ(cal::kernel::tlsContextBlocksFree(), free0);
  });
  EXPECT_TRUE(r.returned) << r.detail;
}

TEST_F(RuntimeContext, ExhaustedPoolStopsTheProgram) {
  EXPECT_DEATH(sim::run_board([] {
                 // One control block more than the pool has contexts, so the pool runs out on the
                 // last pass at the latest.
                 static OS_TCB tcbs[cal::kernel::kTlsContextBlocks + 1];
                 for (OS_TCB& t : tcbs) OS_TLS_TaskCreate(&t);
               }),
               "");
}

TEST_F(RuntimeContext, ContextFromOutsideThePoolStopsTheProgram) {
  EXPECT_DEATH(sim::run_board([] {
                 static OS_TCB t;
                 // The block has the right size, so its address is what tells it apart from a pool
                 // context.
                 static unsigned char foreign[RT_REENT_BLOCK_SIZE];
                 t.TLS_Tbl[calTlsReentId] = foreign;
                 OS_TLS_TaskDel(&t);
               }),
               "");
}

TEST_F(RuntimeContext, AllocatorLockNestsOnItsTask) {
  auto r = sim::run_board([] {
    __malloc_lock(_impure_ptr);
    // The main task already holds the allocator lock here, so a lock that did not nest would block
    // the task on itself.
    void* p = guardedMalloc(16);  // the allocator calling itself
    EXPECT_NE(p, nullptr);
    guardedFree(p);
    __malloc_unlock(_impure_ptr);
    bool other_got_it = false;
    // Lock and unlock calls must balance: if the nested calls had left the lock held, this task
    // would wait for it and the join would not finish.
    Task other("raw", 3, [&] {
      void* q = guardedMalloc(8);
      other_got_it = q != nullptr;
      guardedFree(q);
    });
    other.join();
    EXPECT_TRUE(other_got_it);
  });
  EXPECT_TRUE(r.returned) << r.detail;
}

TEST_F(RuntimeContext, SizeOverflowIsRefusedBeforeTheGuard) {
  auto r = sim::run_board([] {
    sim::run_on_core(1, [] {
      *rt_errno() = 0;
      // The product wraps: SIZE_MAX / 2 times 4 comes out as SIZE_MAX - 3. Running on the second
      // core, where the guard ends the program, shows that the size check comes first.
      EXPECT_EQ(cal::kernel::guardedCalloc(SIZE_MAX / 2, 4), nullptr);
      EXPECT_EQ(*rt_errno(), ENOMEM);
      guardedFree(nullptr);  // no guard, no lock
    });
  });
  EXPECT_TRUE(r.returned) << r.detail;
}

TEST_F(RuntimeContext, GuardStopsAllocationFromTheSecondCore) {
  EXPECT_DEATH(sim::run_board([] { sim::run_on_core(1, [] { guardedFree(guardedMalloc(8)); }); }), "");
  EXPECT_DEATH(sim::run_board([] {
                 sim::run_on_core(1, [] {
                   // Thread creation from the second core must stop the program as well, not just
                   // a direct allocation.
                   ThreadHandle t;
                   threadCreateExt(&t, [](void*) {}, nullptr, "x", 3, 1024);
                 });
               }),
               "");
}

TEST_F(RuntimeContext, GuardStopsAllocationFromAnInterrupt) {
  EXPECT_DEATH(sim::run_board([] {
                 BSP_IntVectSet(62, 10, 1, [](void*) { guardedFree(guardedMalloc(8)); }, nullptr);
                 BSP_IntSrcEn(62);
                 sim::raise_interrupt(62);
                 // Keeps the board running for a moment so that the raised interrupt is taken
                 // before the body returns.
                 threadSleep(1);
               }),
               "");
}

TEST_F(RuntimeContext, FreeRunsTheProfilerHookWithTheBlock) {
  // Static, so that the captureless hook can reach it; it is cleared first because it outlives one
  // run of the test.
  static std::vector<void*> freed;
  freed.clear();
  cal::kernel::heapProfilerFreeHook = [](void* p) { freed.push_back(p); };
  void* p = guardedMalloc(32);
  guardedFree(p);
  guardedFree(nullptr);
  // The hook is global, so it is removed before other tests free memory.
  cal::kernel::heapProfilerFreeHook = nullptr;
  // A single entry shows that freeing null does not call the hook.
  EXPECT_EQ(freed, (std::vector<void*>{p}));
}

}  // namespace
