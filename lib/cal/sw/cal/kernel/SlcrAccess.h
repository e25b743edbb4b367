// Writes to the system-level control registers. The block ignores writes while locked, so each
// write is made between an unlock and a lock.
#pragma once

#include <cstdint>

namespace cal::kernel {

constexpr uint32_t kSlcrWdtClkSel = 0xF8000304;
constexpr uint32_t kSlcrMioPin15 = 0xF800073C;

void slcrWrite(uint32_t address, uint32_t value);

}  // namespace cal::kernel
