/*
 * Writes a whole register or selected bits through the Xilinx register calls, inside the unlock
 * and lock pair.
 */
#include "cal/kernel/SlcrAccess.h"

#include "xil_io.h"

namespace cal::kernel {

void slcrWrite(uint32_t address, uint32_t value) {
  slcrUnlocked(Xil_Out32, [&] { Xil_Out32(address, value); });
}

void slcrModify(uint32_t address, uint32_t mask, uint32_t value) {
  // With 0xF0 read, mask 0x3C and value 0x18, the result is 0xC0 | 0x18 = 0xD8.
  slcrUnlocked(Xil_Out32, [&] { Xil_Out32(address, (Xil_In32(address) & ~mask) | (value & mask)); });
}

}  // namespace cal::kernel
