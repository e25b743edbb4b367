// The large blocks of the card's heap, in the card's own DDR as on the card, so that a device's DMA
// (the configuration port taking a bitstream, say) reaches them by their 32-bit address.
#pragma once

#include <cstddef>
#include <cstdint>

namespace sim::card_heap {

constexpr uint32_t kBase = 0x0A000000;
constexpr uint32_t kEnd = 0x0F000000;  // the boot loader's own memory starts here
// Blocks from this size on come from DDR; smaller ones stay on the host's heap.
constexpr size_t kLargeBlock = 4 * 1024;

// Null when the arena has no room (the caller falls back to the host's heap).
void* allocate(size_t size);
// Whether p is one of the arena's blocks; frees it when it is.
bool release(void* p);

}  // namespace sim::card_heap
