#include "cal/kernel/SlcrAccess.h"

#include "xil_io.h"

namespace cal::kernel {

namespace {
constexpr uint32_t kSlcrLock = 0xF8000004;
constexpr uint32_t kSlcrUnlock = 0xF8000008;
constexpr uint32_t kLockKey = 0x767B;
constexpr uint32_t kUnlockKey = 0xDF0D;
}  // namespace

void slcrWrite(uint32_t address, uint32_t value) {
  Xil_Out32(kSlcrUnlock, kUnlockKey);
  Xil_Out32(address, value);
  Xil_Out32(kSlcrLock, kLockKey);
}

}  // namespace cal::kernel
