// The system-level control registers as the card's drivers see them.
#include <gtest/gtest.h>

#include <cstdint>

#include "sim/harness.h"
#include "sim/intc.h"
#include "support/services_board.h"
#include "xil_io.h"

namespace {

using namespace sim;

// Tries register writes while locked, after a wrong key, after the right key and after locking
// again. The final count of 3 is the two early pin writes and the clock select write after the
// relock; the wrong key itself is not counted.
TEST(SlcrModel, IgnoresWritesWhileLockedAndOnlyTheRightKeysChangeTheLock) {
  ServicesBoard board;
  run_board([&] {
    // Each pin has a 4-byte register, so pin 15 is 60 bytes in.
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

}  // namespace
