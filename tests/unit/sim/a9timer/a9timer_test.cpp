// The A9 private timer and watchdog as the card's drivers see them.
#include <gtest/gtest.h>

#include <cstdint>

#include "sim/harness.h"
#include "sim/intc.h"
#include "support/services_board.h"
#include "xil_io.h"

namespace {

using namespace sim;

constexpr uint32_t kWd = a9timer::kBase + a9timer::kWatchdogBlock;
constexpr uint32_t kTimer = a9timer::kBase + a9timer::kTimerBlock;

TEST(A9TimerModel, CountsDownScaledByThePrescalerAndStopsAtZeroWithoutAutoReload) {
  ServicesBoard board;
  run_board([&] {
    Xil_Out32(kTimer + a9timer::kLoad, 3250000);  // 10 ms at prescaler 0
    // The prescaler divides by its value plus one, so 1 halves the rate and doubles the 10 ms. The
    // auto-reload bit is left clear.
    Xil_Out32(kTimer + a9timer::kControl, a9timer::kEnable | (1u << 8));  // prescaler 1: 20 ms
    OS_ERR err;
    OSTimeDly(10, OS_OPT_TIME_DLY, &err);
    // Half of the 20 ms has passed, leaving 1625000. The tolerance of 2000 counts is roughly 12
    // microseconds at this rate.
    EXPECT_NEAR(double(Xil_In32(kTimer + a9timer::kCounter)), 3250000 / 2.0, 2000.0);
    EXPECT_EQ(Xil_In32(kTimer + a9timer::kIntStatus), 0u);
    // 10 + 15 = 25 ms, past the expiry at 20 ms.
    OSTimeDly(15, OS_OPT_TIME_DLY, &err);
    EXPECT_EQ(Xil_In32(kTimer + a9timer::kCounter), 0u);
    EXPECT_EQ(Xil_In32(kTimer + a9timer::kIntStatus), 1u);
    // Writing a 1 clears the event flag.
    Xil_Out32(kTimer + a9timer::kIntStatus, 1);
    EXPECT_EQ(Xil_In32(kTimer + a9timer::kIntStatus), 0u);
    // A reloading timer would expire again within these 50 ms, and the count below would exceed 1.
    OSTimeDly(50, OS_OPT_TIME_DLY, &err);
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

TEST(A9TimerModel, WatchdogModeResetsTheBoardUnlessLeftByTheDisableSequence) {
  // Each pass builds its own board, so the restart in one cannot affect the other.
  for (bool disabled : {true, false}) {
    SCOPED_TRACE(disabled);
    ServicesBoard board;
    const BoardResult r = run_board([&] {
      // 3250000 counts last 10 ms at prescaler 0, so 325000 last 1 ms.
      Xil_Out32(kWd + a9timer::kLoad, 325000);
      Xil_Out32(kWd + a9timer::kControl, a9timer::kEnable | a9timer::kWatchdogMode);
      Xil_Out32(kWd + a9timer::kControl, a9timer::kEnable);  // cannot clear the mode
      if (disabled) {
        // The two words must be written in this order. They leave watchdog mode but not the enable
        // bit, so the block goes on counting as an ordinary timer and still records one expiry.
        Xil_Out32(a9timer::kBase + a9timer::kWdDisable, 0x12345678);
        Xil_Out32(a9timer::kBase + a9timer::kWdDisable, 0x87654321);
      }
      OS_ERR err;
      // 5 ms is well past the 1 ms expiry. In watchdog mode the board restarts during this delay,
      // so the run ends without returning.
      OSTimeDly(5, OS_OPT_TIME_DLY, &err);
    });
    if (disabled) {
      EXPECT_TRUE(r.returned) << r.detail;
      EXPECT_EQ(board.timers.expiries(true), 1u);
    } else {
      EXPECT_EQ(r.end, BootEnd::Restart);
      EXPECT_EQ(r.detail, "private watchdog expired");
    }
  }
}

}  // namespace
