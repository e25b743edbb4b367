// The processor's global timer: a free-running 64-bit counter.
#pragma once

#include "xil_types.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef u64 XTime;

#define COUNTS_PER_SECOND 325000000u
#define GLOBAL_TMR_BASEADDR 0xF8F00200u

// Reading the counter lets a little board time pass, so that a busy wait on it ends.
void XTime_GetTime(XTime* now);

#ifdef __cplusplus
}
#endif
