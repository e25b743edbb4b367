// DMA-reachable buffers on the simulated board: the host's own heap and stacks lie outside the
// card's 32-bit address space, the mapped DDR does not.
#include <atomic>
#include <cstdint>

#include "bsp_dma.h"
#include "sim/memory.h"

namespace {

constexpr uint32_t kWindowBase = 0x0FF00000;
constexpr uint32_t kWindowEnd = sim::kDdrEnd;
std::atomic<uint32_t> g_next{kWindowBase};

}  // namespace

extern "C" void* BSP_DmaBuffer(uint32_t size) {
  const uint32_t rounded = (size + 31u) & ~31u;
  uint32_t at = g_next.load();
  do {
    if (rounded == 0 || rounded > kWindowEnd - at) return nullptr;
  } while (!g_next.compare_exchange_weak(at, at + rounded));
  sim::map_memory();
  return reinterpret_cast<void*>(static_cast<uintptr_t>(at));
}

extern "C" int BSP_DmaReachable(const void* p, uint32_t size) {
  const auto a = reinterpret_cast<uintptr_t>(p);
  return a <= 0xFFFFFFFFu && sim::is_ram(static_cast<uint32_t>(a), size) ? 1 : 0;
}
