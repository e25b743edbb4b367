// Cache maintenance. The simulated board keeps memory coherent; every call is recorded (sim/cache.h)
// so tests can check that a driver flushes and invalidates what it must.
#pragma once

#include "xil_types.h"

#ifdef __cplusplus
extern "C" {
#endif

void Xil_DCacheFlushRange(INTPTR adr, u32 len);
void Xil_DCacheInvalidateRange(INTPTR adr, u32 len);
void Xil_DCacheStoreRange(INTPTR adr, u32 len);
void Xil_DCacheFlush(void);
void Xil_DCacheInvalidate(void);
void Xil_ICacheInvalidateRange(INTPTR adr, u32 len);
void Xil_ICacheInvalidate(void);

#ifdef __cplusplus
}
#endif
