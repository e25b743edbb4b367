// Register access by physical address. Peripheral addresses reach the device models of the
// simulated board; addresses in DDR or on-chip memory are plain memory accesses.
#pragma once

#include "xil_types.h"

#ifdef __cplusplus
extern "C" {
#endif

u32 Xil_In32(UINTPTR addr);
u16 Xil_In16(UINTPTR addr);
u8 Xil_In8(UINTPTR addr);
void Xil_Out32(UINTPTR addr, u32 value);
void Xil_Out16(UINTPTR addr, u16 value);
void Xil_Out8(UINTPTR addr, u8 value);

#ifdef __cplusplus
}
#endif
