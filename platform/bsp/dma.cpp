// DMA-reachable and static buffers on the simulated board: the host's own heap, stacks and data lie
// outside the card's 32-bit address space, the mapped DDR does not.
#include <atomic>
#include <cstdint>

#include "bsp_dma.h"
#include "sim/memory.h"

namespace {

// Two windows at the top of DDR, above what a boot set may be loaded into.
struct Window {
  uint32_t end;
  std::atomic<uint32_t> next;
};
Window g_static{0x0FF00000, {0x0F000000}};
Window g_dma{sim::kDdrEnd, {0x0FF00000}};

void* take(Window& w, uint32_t size) {
  const uint32_t rounded = (size + 31u) & ~31u;
  uint32_t at = w.next.load();
  do {
    if (rounded == 0 || rounded > w.end - at) return nullptr;
  } while (!w.next.compare_exchange_weak(at, at + rounded));
  sim::map_memory();
  return reinterpret_cast<void*>(static_cast<uintptr_t>(at));
}

}  // namespace

extern "C" void* BSP_DmaBuffer(uint32_t size) { return take(g_dma, size); }

extern "C" void* BSP_StaticBuffer(uint32_t size) { return take(g_static, size); }

extern "C" int BSP_DmaReachable(const void* p, uint32_t size) {
  const auto a = reinterpret_cast<uintptr_t>(p);
  return a <= 0xFFFFFFFFu && sim::is_ram(static_cast<uint32_t>(a), size) ? 1 : 0;
}
