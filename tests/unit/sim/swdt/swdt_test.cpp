// The system watchdog as the card's drivers see it.
#include <gtest/gtest.h>

#include <cstdint>

#include "sim/harness.h"
#include "sim/intc.h"
#include "support/services_board.h"
#include "xil_io.h"

namespace {

using namespace sim;

TEST(SwdtModel, RefusesWritesWithoutTheirKeysAndInterruptsWithoutResetWhenAskedTo) {
  ServicesBoard board;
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
    Xil_Out32(swdt::kBase + swdt::kZmr, (swdt::kZmrKey << 12) | swdt::kZmrEnable | swdt::kZmrIrqEnable);
    OS_ERR err;
    OSTimeDly(1, OS_OPT_TIME_DLY, &err);
    EXPECT_EQ(Xil_In32(swdt::kBase + swdt::kStatus), 1u);
  });
  EXPECT_TRUE(r.returned) << r.detail;
  EXPECT_EQ(interrupts, 1u);
}

}  // namespace
