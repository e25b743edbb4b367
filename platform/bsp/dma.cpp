// DMA-reachable and static buffers on the simulated board: the host's own heap, stacks and data lie
// outside the card's 32-bit address space, the mapped DDR does not.
#include <atomic>
#include <cstdint>
#include <iterator>
#include <map>
#include <mutex>

#include "bsp_cache.h"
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
  const uint32_t rounded = (size + BSP_CACHE_LINE - 1) & ~(BSP_CACHE_LINE - 1);
  uint32_t at = w.next.load();
  do {
    if (rounded == 0 || rounded > w.end - at) return nullptr;
  } while (!w.next.compare_exchange_weak(at, at + rounded));
  sim::map_memory();
  return reinterpret_cast<void*>(static_cast<uintptr_t>(at));
}

// The heap of DMA-reachable blocks below the windows. Free ranges by address (start -> size) and
// handed-out blocks (start -> size), kept on the host so that nothing the card's code writes can
// damage them.
constexpr uint32_t kHeapBase = 0x0A000000;
constexpr uint32_t kHeapEnd = 0x0F000000;
constexpr uint32_t kHeapAlign = 64;
std::mutex g_heapLock;
std::map<uint32_t, uint32_t> g_free{{kHeapBase, kHeapEnd - kHeapBase}};
std::map<uint32_t, uint32_t> g_used;

}  // namespace

extern "C" void* BSP_DmaAlloc(size_t size) {
  if (size == 0 || size > kHeapEnd - kHeapBase) return nullptr;
  const uint32_t need = uint32_t((size + kHeapAlign - 1) & ~size_t{kHeapAlign - 1});
  std::lock_guard<std::mutex> lock(g_heapLock);
  for (auto it = g_free.begin(); it != g_free.end(); ++it) {
    if (it->second < need) continue;
    const uint32_t at = it->first, left = it->second - need;
    g_free.erase(it);
    if (left) g_free.emplace(at + need, left);
    g_used.emplace(at, need);
    sim::map_memory();
    return reinterpret_cast<void*>(uintptr_t(at));
  }
  return nullptr;
}

extern "C" int BSP_DmaFree(void* p) {
  const uintptr_t a = reinterpret_cast<uintptr_t>(p);
  if (a < kHeapBase || a >= kHeapEnd) return 0;
  std::lock_guard<std::mutex> lock(g_heapLock);
  const auto used = g_used.find(uint32_t(a));
  if (used == g_used.end()) return 0;
  uint32_t start = used->first, size = used->second;
  g_used.erase(used);
  auto next = g_free.lower_bound(start);
  if (next != g_free.end() && start + size == next->first) {
    size += next->second;
    next = g_free.erase(next);
  }
  if (next != g_free.begin()) {
    auto prev = std::prev(next);
    if (prev->first + prev->second == start) {
      start = prev->first;
      size += prev->second;
      g_free.erase(prev);
    }
  }
  g_free.emplace(start, size);
  return 1;
}

extern "C" void* BSP_DmaBuffer(uint32_t size) { return take(g_dma, size); }

extern "C" void* BSP_StaticBuffer(uint32_t size) { return take(g_static, size); }

extern "C" int BSP_DmaReachable(const void* p, uint32_t size) {
  const auto a = reinterpret_cast<uintptr_t>(p);
  return a <= 0xFFFFFFFFu && sim::is_ram(static_cast<uint32_t>(a), size) ? 1 : 0;
}
