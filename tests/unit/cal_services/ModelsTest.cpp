// The timer and watchdog blocks and the control registers as the card's drivers see them.
#include <gtest/gtest.h>

#include <cstdint>

#include "ServicesBoard.h"
#include "sim/harness.h"
#include "sim/intc.h"
#include "xil_io.h"

namespace {

using namespace sim;

constexpr uint32_t kWd = a9timer::kBase + a9timer::kWatchdogBlock;
constexpr uint32_t kTimer = a9timer::kBase + a9timer::kTimerBlock;

// Three writes are dropped: the one before any key, the one after the wrong key and the one after
// locking again. Writes to the key registers are not counted, not even the one with the wrong key.
TEST(SlcrModel, IgnoresWritesWhileLockedAndOnlyTheRightKeysChangeTheLock) {
  ServicesBoard board;
  run_board([&] {
    // Pin registers are 4 bytes apart; this is the one for pin 15.
    const uint32_t pin = slcr::kBase + slcr::kMioPin0 + 4 * 15;
    EXPECT_EQ(Xil_In32(slcr::kBase + slcr::kLockStatus), 1u) << "left locked by the first-stage loader";
    Xil_Out32(pin, 0x660);
    EXPECT_EQ(Xil_In32(pin), slcr::kMioPinReset);
    Xil_Out32(slcr::kBase + slcr::kUnlock, 0xDF0E);
    Xil_Out32(pin, 0x660);
    EXPECT_EQ(Xil_In32(pin), slcr::kMioPinReset) << "a wrong key unlocks nothing";
    Xil_Out32(slcr::kBase + slcr::kUnlock, slcr::kUnlockKey);
    EXPECT_EQ(Xil_In32(slcr::kBase + slcr::kLockStatus), 0u);
    Xil_Out32(pin, 0x660);
    Xil_Out32(slcr::kBase + slcr::kLock, slcr::kLockKey);
    Xil_Out32(slcr::kBase + slcr::kWdtClkSel, 1);
    EXPECT_EQ(Xil_In32(pin), 0x660u);
    EXPECT_EQ(Xil_In32(slcr::kBase + slcr::kWdtClkSel), 0u);
  });
  EXPECT_EQ(board.slcr.ignoredWrites(), 3u);
}

// Each register checks its own key, so three bad writes leave the watchdog stopped and three
// rejections counted. With the interrupt enabled and no reset asked for, expiry must call the
// handler once and let the body finish.
TEST(SwdtModel, RefusesWritesWithoutTheirKeysAndInterruptsWithoutResetWhenAskedTo) {
  ServicesBoard board;
  // Lives outside the board run, so the count can still be read after the run has ended.
  unsigned interrupts = 0;
  const BoardResult r = run_board([&] {
    intc::connect(swdt::kIrq, [](void* n) { ++*static_cast<unsigned*>(n); }, &interrupts);
    intc::enable(swdt::kIrq);
    Xil_Out32(swdt::kBase + swdt::kCcr, 0x00000000);               // no key
    Xil_Out32(swdt::kBase + swdt::kZmr, swdt::kZmrEnable);         // no key
    Xil_Out32(swdt::kBase + swdt::kRestart, 0x1998);               // wrong key
    EXPECT_EQ(board.swdt.rejectedWrites(), 3u);
    EXPECT_FALSE(board.swdt.running());
    // Prescaler 8, restart value 0: 4095 x 8 clocks, about 302 us.
    Xil_Out32(swdt::kBase + swdt::kCcr, (swdt::kCcrKey << 14) | 0);
    // Starts the count, so the prescaler and restart value have to be written before it.
    Xil_Out32(swdt::kBase + swdt::kZmr, (swdt::kZmrKey << 12) | swdt::kZmrEnable | swdt::kZmrIrqEnable);
    OS_ERR err;
    OSTimeDly(1, OS_OPT_TIME_DLY, &err);
    EXPECT_EQ(Xil_In32(swdt::kBase + swdt::kStatus), 1u);
  });
  EXPECT_TRUE(r.returned) << r.detail;
  EXPECT_EQ(interrupts, 1u);
}

TEST(A9TimerModel, CountsDownScaledByThePrescalerAndStopsAtZeroWithoutAutoReload) {
  ServicesBoard board;
  run_board([&] {
    Xil_Out32(kTimer + a9timer::kLoad, 3250000);  // 10 ms at prescaler 0
    Xil_Out32(kTimer + a9timer::kControl, a9timer::kEnable | (1u << 8));  // prescaler 1: 20 ms
    OS_ERR err;
    OSTimeDly(10, OS_OPT_TIME_DLY, &err);
    // The timer runs 20 ms in all, so after 10 ms half the load is left, 1625000. The tolerance of
    // 2000 counts is about 12 us at this rate.
    EXPECT_NEAR(double(Xil_In32(kTimer + a9timer::kCounter)), 3250000 / 2.0, 2000.0);
    EXPECT_EQ(Xil_In32(kTimer + a9timer::kIntStatus), 0u);
    // 25 ms have now passed, more than the 20 ms period, so the counter has reached zero and set
    // its status bit.
    OSTimeDly(15, OS_OPT_TIME_DLY, &err);
    EXPECT_EQ(Xil_In32(kTimer + a9timer::kCounter), 0u);
    EXPECT_EQ(Xil_In32(kTimer + a9timer::kIntStatus), 1u);
    // Writing 1 clears the status bit.
    Xil_Out32(kTimer + a9timer::kIntStatus, 1);
    EXPECT_EQ(Xil_In32(kTimer + a9timer::kIntStatus), 0u);
    OSTimeDly(50, OS_OPT_TIME_DLY, &err);
    // Another 50 ms would have held two more periods; without auto-reload the count of expiries
    // stays at one.
    EXPECT_EQ(board.timers.expiries(false), 1u);
    // Disabled, the counter holds its value.
    Xil_Out32(kTimer + a9timer::kCounter, 1000);
    OSTimeDly(5, OS_OPT_TIME_DLY, &err);
    Xil_Out32(kTimer + a9timer::kControl, 0);
    const uint32_t held = Xil_In32(kTimer + a9timer::kCounter);
    OSTimeDly(5, OS_OPT_TIME_DLY, &err);
    EXPECT_EQ(Xil_In32(kTimer + a9timer::kCounter), held);
  });
}

// With a load of 325000 the watchdog runs out after 1 ms, well within the 5 ms delay. Both passes
// let it expire; they differ in whether that is an ordinary timer event or a board reset.
TEST(A9TimerModel, WatchdogModeResetsTheBoardUnlessLeftByTheDisableSequence) {
  for (bool disabled : {true, false}) {
    SCOPED_TRACE(disabled);
    // A new board for each pass, so the reset in the second one starts from untouched registers.
    ServicesBoard board;
    const BoardResult r = run_board([&] {
      Xil_Out32(kWd + a9timer::kLoad, 325000);
      Xil_Out32(kWd + a9timer::kControl, a9timer::kEnable | a9timer::kWatchdogMode);
      Xil_Out32(kWd + a9timer::kControl, a9timer::kEnable);  // cannot clear the mode
      if (disabled) {
        // The control write above leaves watchdog mode on; these two writes end it, and the block
        // carries on as a plain timer.
        Xil_Out32(a9timer::kBase + a9timer::kWdDisable, 0x12345678);
        Xil_Out32(a9timer::kBase + a9timer::kWdDisable, 0x87654321);
      }
      OS_ERR err;
      OSTimeDly(5, OS_OPT_TIME_DLY, &err);
    });
    if (disabled) {
      EXPECT_TRUE(r.returned) << r.detail;
      // Still enabled but no longer a watchdog, it expires once and the body runs to its end.
      EXPECT_EQ(board.timers.expiries(true), 1u);
    } else {
      EXPECT_EQ(r.end, BootEnd::Restart);
      EXPECT_EQ(r.detail, "private watchdog expired");
    }
  }
}

}  // namespace
