// Memory that a device's DMA reaches by its 32-bit bus address, for drivers whose callers may hand
// them buffers it cannot reach. On the card all of the program's RAM is such memory; on the
// simulated board it is a window at the top of the boot loader's own DDR.
#pragma once

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// A buffer of size bytes aligned to 32 (a cache line) for the life of the program, or null when
// the window is used up. Never freed.
void* BSP_DmaBuffer(uint32_t size);
// A block of the program's static RAM, aligned to 32, where the card's linker places the program's
// large buffers; on the simulated board in the boot loader's own DDR (from 0x0F000000), so that the
// address is a card address and the same in every run. Null when that memory is used up.
void* BSP_StaticBuffer(uint32_t size);
// A block of the heap that DMA reaches, aligned to 64, or null when that heap has no room. On the
// simulated board it lies in the card's DDR between 0x0A000000 and 0x0F000000.
void* BSP_DmaAlloc(size_t size);
// Frees a block of BSP_DmaAlloc; 0 (and nothing done) when p is not one.
int BSP_DmaFree(void* p);
// Whether [p, p + size) is reachable by DMA.
int BSP_DmaReachable(const void* p, uint32_t size);

#ifdef __cplusplus
}
#endif
