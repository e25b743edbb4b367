// Writes to the system-level control registers. The block ignores writes while locked, so each
// change is made between an unlock and a lock.
#pragma once

#include <cstdint>

namespace cal::kernel {

constexpr uint32_t kSlcrLock = 0xF8000004;
constexpr uint32_t kSlcrUnlock = 0xF8000008;
constexpr uint32_t kSlcrLockKey = 0x767B;
constexpr uint32_t kSlcrUnlockKey = 0xDF0D;
constexpr uint32_t kSlcrWdtClkSel = 0xF8000304;
constexpr uint32_t kSlcrMioPin15 = 0xF800073C;

// Runs `change` with the block unlocked; `out32` is the register writer the caller uses.
template <class Out32, class Change>
void slcrUnlocked(Out32 out32, Change change) {
  out32(kSlcrUnlock, kSlcrUnlockKey);
  change();
  out32(kSlcrLock, kSlcrLockKey);
}

void slcrWrite(uint32_t address, uint32_t value);
// Read-modify-write: the bits of `mask` take those of `value`.
void slcrModify(uint32_t address, uint32_t mask, uint32_t value);

}  // namespace cal::kernel
