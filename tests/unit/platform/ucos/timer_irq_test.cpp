// Software timers and interrupts on the kernel stand-in.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "bsp_int.h"
#include "support/kernel_fixture.h"
#include "os.h"
#include "sim/clock.h"
#include "sim/harness.h"
#include "xil_exception.h"

namespace {

using test::now_ticks;
using test::Task;
using test::Trace;

// The fixture is handed to the kernel as the callback argument, so it has to outlive the board run
// that uses it.
struct TimerFixture {
  static void note(void* tmr, void* arg) {
    auto* self = static_cast<TimerFixture*>(arg);
    self->fired.push_back(now_ticks());
    // One call from any other task turns this false for good. With no calls at all it stays true,
    // so it only means something next to a check of fired.
    self->in_timer_task = self->in_timer_task && OSTCBCurPtr == &OSTmrTaskTCB;
    (void)tmr;
  }
  std::vector<OS_TICK> fired;
  bool in_timer_task = true;
  OS_TMR tmr{};
};

TEST(KernelTimer, OneShotFiresOnceAfterItsDelayOnTheTimerTask) {
  TimerFixture f;
  auto r = sim::run_board([&] {
    OS_ERR err;
    // The delay of 3 counts timer ticks of 10 ms, while note records kernel ticks, so the expiry
    // shows up as 30.
    OSTmrCreate(&f.tmr, const_cast<CPU_CHAR*>("t"), 3, 0, OS_OPT_TMR_ONE_SHOT, TimerFixture::note, &f, &err);
    ASSERT_EQ(err, OS_ERR_NONE);
    EXPECT_EQ(OSTmrStateGet(&f.tmr, &err), OS_TMR_STATE_STOPPED);
    EXPECT_EQ(OSTmrRemainGet(&f.tmr, &err), 3u);
    OSTmrStart(&f.tmr, &err);
    OSTimeDly(12, OS_OPT_TIME_DLY, &err);
    // At 12 ms one timer tick has passed, at 10, which leaves 3 - 1 = 2.
    EXPECT_EQ(OSTmrRemainGet(&f.tmr, &err), 2u);  // timer ticks of 10 ms
    // This runs on to tick 212, far beyond 30, so a second firing would be recorded too.
    OSTimeDly(200, OS_OPT_TIME_DLY, &err);
    EXPECT_EQ(OSTmrStateGet(&f.tmr, &err), OS_TMR_STATE_COMPLETED);
    EXPECT_EQ(OSTmrRemainGet(&f.tmr, &err), 0u);
  });
  ASSERT_TRUE(r.returned) << r.detail;
  EXPECT_EQ(f.fired, (std::vector<OS_TICK>{30}));
  EXPECT_TRUE(f.in_timer_task);
}

TEST(KernelTimer, PeriodicFiresEveryPeriodUntilStopped) {
  TimerFixture f;
  auto r = sim::run_board([&] {
    OS_ERR err;
    // With a delay of 0 the first expiry comes after one full period: 2 timer ticks, or kernel
    // tick 20.
    OSTmrCreate(&f.tmr, nullptr, 0, 2, OS_OPT_TMR_PERIODIC, TimerFixture::note, &f, &err);
    OSTmrStart(&f.tmr, &err);
    // Tick 75 lies between the third expiry at 60 and a fourth at 80, so the stop does not
    // coincide with a firing.
    OSTimeDly(75, OS_OPT_TIME_DLY, &err);
    EXPECT_EQ(OSTmrStop(&f.tmr, OS_OPT_TMR_NONE, nullptr, &err), DEF_TRUE);
    EXPECT_EQ(err, OS_ERR_NONE);
    // Stopping a stopped timer is reported through err, not silently accepted.
    OSTmrStop(&f.tmr, OS_OPT_TMR_NONE, nullptr, &err);
    EXPECT_EQ(err, OS_ERR_TMR_STOPPED);
    // Had the stop not worked, expiries at 80, 100 and so on up to 160 would land in fired during
    // this delay.
    OSTimeDly(100, OS_OPT_TIME_DLY, &err);
  });
  ASSERT_TRUE(r.returned) << r.detail;
  EXPECT_EQ(f.fired, (std::vector<OS_TICK>{20, 40, 60}));
}

TEST(KernelTimer, CreationRefusesTimesThatCannotRun) {
  auto r = sim::run_board([] {
    static OS_TMR t;
    struct Case {
      OS_TICK dly, period;
      OS_OPT opt;
      OS_ERR want;
    };
    // The accepted case comes last because all cases share one timer object, and creating it
    // successfully earlier would leave the later calls working on a live timer.
    for (const Case& c : {Case{0, 5, OS_OPT_TMR_ONE_SHOT, OS_ERR_TMR_INVALID_DLY},
                          Case{5, 0, OS_OPT_TMR_PERIODIC, OS_ERR_TMR_INVALID_PERIOD},
                          Case{5, 5, OS_OPT_TMR_NONE, OS_ERR_OPT_INVALID},
                          Case{5, 0, OS_OPT_TMR_ONE_SHOT, OS_ERR_NONE}}) {
      OS_ERR err;
      OSTmrCreate(&t, nullptr, c.dly, c.period, c.opt, nullptr, nullptr, &err);
      EXPECT_EQ(err, c.want) << c.dly << " " << c.period << " " << c.opt;
    }
  });
  EXPECT_TRUE(r.returned) << r.detail;
}

constexpr unsigned kIrq = 61;

struct IrqFixture {
  static void handler(void* arg) {
    auto* self = static_cast<IrqFixture*>(arg);
    // An interrupt that has not interrupted another one sees a nesting count of 1.
    self->nesting.push_back(OSIntNestingCtr);
    OS_ERR err;
    OSSemPost(&self->sem, OS_OPT_POST_1, &err);
  }
  std::vector<unsigned> nesting;
  OS_SEM sem{};
};

TEST(KernelInterrupt, DeviceEventRaisesAnInterruptThatWakesATask) {
  IrqFixture f;
  Trace trace;
  auto r = sim::run_board([&] {
    OS_ERR err;
    OSSemCreate(&f.sem, nullptr, 0, &err);
    // The handler is installed before the source is enabled, so the first delivery already finds
    // it.
    ASSERT_TRUE(BSP_IntVectSet(kIrq, 10, 1, IrqFixture::handler, &f));
    BSP_IntSrcEn(kIrq);
    // 3.5 ms falls between two kernel ticks. Waking at exactly 3500000 shows that the interrupt
    // itself readied the task, not the next tick at 4 ms.
    sim::schedule_at(sim::now_ns() + 3500000, [] { sim::raise_interrupt(kIrq); });
    // The semaphore starts at 0 and a timeout of 0 waits forever, so only the handler's post can
    // end this call.
    OSSemPend(&f.sem, 0, OS_OPT_PEND_BLOCKING, nullptr, &err);
    EXPECT_EQ(err, OS_ERR_NONE);
    trace.add("woke at " + std::to_string(sim::now_ns()));
  });
  ASSERT_TRUE(r.returned) << r.detail;
  EXPECT_EQ(f.nesting, (std::vector<unsigned>{1}));
  EXPECT_EQ(trace.lines, (std::vector<std::string>{"woke at 3500000"}));
}

TEST(KernelInterrupt, MaskDisableAndEndOfInterruptHoldDeliveryBack) {
  IrqFixture f;
  auto r = sim::run_board([&] {
    OS_ERR err;
    OSSemCreate(&f.sem, nullptr, 0, &err);
    BSP_IntVectSet(kIrq, 10, 1, IrqFixture::handler, &f);

    sim::raise_interrupt(kIrq);  // not enabled yet: stays pending
    OSTimeDly(1, OS_OPT_TIME_DLY, &err);
    EXPECT_TRUE(f.nesting.empty());
    // Masking the processor before enabling the source leaves the mask as the only thing holding
    // back the pending interrupt.
    Xil_ExceptionDisable();
    BSP_IntSrcEn(kIrq);
    EXPECT_TRUE(f.nesting.empty());  // masked
    Xil_ExceptionEnable();
    // No delay comes before this check: the pending interrupt is taken as soon as the mask is
    // lifted.
    EXPECT_EQ(f.nesting.size(), 1u);

    BSP_IntEOIModeSet(kIrq, 1);  // the handler must end it
    sim::raise_interrupt(kIrq);
    OSTimeDly(1, OS_OPT_TIME_DLY, &err);
    EXPECT_EQ(f.nesting.size(), 2u);
    // The previous delivery has not been ended, so this one stays pending until BSP_IntEOI below
    // releases it and the count goes from 2 to 3.
    sim::raise_interrupt(kIrq);
    OSTimeDly(1, OS_OPT_TIME_DLY, &err);
    EXPECT_EQ(f.nesting.size(), 2u);  // still active
    BSP_IntEOI(kIrq);
    OSTimeDly(1, OS_OPT_TIME_DLY, &err);
    EXPECT_EQ(f.nesting.size(), 3u);
  });
  EXPECT_TRUE(r.returned) << r.detail;
}

TEST(KernelInterrupt, KernelCallsThatWouldBlockAreRefusedInInterruptContext) {
  // The handler is a lambda without captures, as a plain function pointer requires, so its results
  // go to a static. Clearing it keeps a repeated run in the same process from seeing old entries.
  static std::vector<OS_ERR> got;
  got.clear();
  auto r = sim::run_board([] {
    static OS_SEM sem;
    OS_ERR err;
    OSSemCreate(&sem, nullptr, 0, &err);
    BSP_IntVectSet(kIrq, 10, 1, [](void*) {
      OS_ERR e;
      OSSemPend(&sem, 0, OS_OPT_PEND_BLOCKING, nullptr, &e);
      // Each result is stored before the next call overwrites e, which makes the order in got the
      // order of the calls.
      got.push_back(e);
      OSTimeDly(1, OS_OPT_TIME_DLY, &e);
      got.push_back(e);
      OSSchedLock(&e);
      got.push_back(e);
    }, nullptr);
    BSP_IntSrcEn(kIrq);
    sim::raise_interrupt(kIrq);
    OSTimeDly(1, OS_OPT_TIME_DLY, &err);
  });
  EXPECT_TRUE(r.returned) << r.detail;
  EXPECT_EQ(got, (std::vector<OS_ERR>{OS_ERR_PEND_ISR, OS_ERR_TIME_DLY_ISR, OS_ERR_SCHED_LOCK_ISR}));
}

TEST(KernelRealTime, BoardTimeFollowsTheWallClockAndOutsideInterruptsWakeIt) {
  IrqFixture f;
  sim::BoardOptions options;
  options.time = sim::TimeMode::Real;
  const auto t0 = std::chrono::steady_clock::now();
  auto r = sim::run_board(
      [&] {
        OS_ERR err;
        OSTimeDly(20, OS_OPT_TIME_DLY, &err);
        EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(20));
        OSSemCreate(&f.sem, nullptr, 0, &err);
        BSP_IntVectSet(kIrq, 10, 1, IrqFixture::handler, &f);
        BSP_IntSrcEn(kIrq);
        // This is a host thread, not a kernel task, so the interrupt arrives from outside the
        // board's own scheduling.
        std::thread outside([] {  // a wire's reader, say
          std::this_thread::sleep_for(std::chrono::milliseconds(10));
          sim::raise_interrupt(kIrq);
        });
        // The timeout turns a lost interrupt into an error in err instead of a hang.
        OSSemPend(&f.sem, 5000, OS_OPT_PEND_BLOCKING, nullptr, &err);
        EXPECT_EQ(err, OS_ERR_NONE);
        // A std::thread destroyed while still joinable terminates the process.
        outside.join();
      },
      options);
  EXPECT_TRUE(r.returned) << r.detail;
  // The expected run is about 20 + 10 ms. The limit lies below the 5000-tick timeout, so a wait
  // that timed out fails here as well.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(2));
  EXPECT_EQ(f.nesting, (std::vector<unsigned>{1}));
}

}  // namespace
