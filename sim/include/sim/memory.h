// The card's memory, mapped in the host process at its real addresses, so that a load address or
// a descriptor-ring address is a valid pointer in both builds.
#pragma once

#include <cstdint>

namespace sim {

constexpr uint32_t kOcmBase = 0x00010000;  // on-chip memory (the first 64 KiB are not mapped)
constexpr uint32_t kOcmEnd = 0x00040000;
constexpr uint32_t kDdrBase = 0x00100000;  // DDR, up to 256 MiB
constexpr uint32_t kDdrEnd = 0x10000000;

// Maps both ranges once per process; stops the process with a clear message when the host refuses.
void map_memory();
// Whether [address, address + size) lies wholly in mapped memory.
bool is_ram(uint32_t address, uint32_t size);
// Zero fill of both ranges (power-on), cheap: the pages are dropped, not written.
void clear_memory();

}  // namespace sim
