// Data-cache maintenance over whole lines: a DMA buffer's first and last lines may hold other
// data too, so a driver cleans or invalidates every line the buffer touches.
#pragma once

#include <stdint.h>

#include "xil_cache.h"

#define BSP_CACHE_LINE 32u

#ifdef __cplusplus
extern "C" {
#endif

// op (Xil_DCacheFlushRange, Xil_DCacheInvalidateRange, ...) over the lines of [start, start + length).
static inline void BSP_DCacheLines(uintptr_t start, uint32_t length, void (*op)(INTPTR, u32)) {
  const uintptr_t first = start & ~(uintptr_t)(BSP_CACHE_LINE - 1);
  const uintptr_t end = (start + length + BSP_CACHE_LINE - 1) & ~(uintptr_t)(BSP_CACHE_LINE - 1);
  op((INTPTR)first, (u32)(end - first));
}

#ifdef __cplusplus
}
#endif
