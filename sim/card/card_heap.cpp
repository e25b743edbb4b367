/*
 * A first-fit allocator over the address range from kBase to kEnd, safe to call from several
 * threads. Every block moves between two maps under one lock: allocate cuts it from a free range
 * and notes its size, and release looks that size up and merges the block with its free
 * neighbours. No two free ranges therefore ever touch.
 */
#include "sim/card/card_heap.h"

#include <map>
#include <mutex>


namespace sim::card_heap {
namespace {

constexpr size_t kAlign = 64;

std::mutex g_lock;
// Free ranges by address (start -> size) and handed-out blocks (start -> size); kept on the host so
// that nothing the card's code writes can damage them.
std::map<uint32_t, uint32_t> g_free{{kBase, kEnd - kBase}};
std::map<uint32_t, uint32_t> g_used;

}  // namespace

void* allocate(size_t size) {
  if (size == 0 || size > kEnd - kBase) return nullptr;
  // Rounds up to whole 64-byte units: 5000 becomes 5056, so a first block at 0x0A000000 leaves the
  // free range starting at 0x0A0013C0. The size check above keeps the sum from wrapping.
  const uint32_t need = uint32_t((size + kAlign - 1) & ~(kAlign - 1));
  std::lock_guard<std::mutex> lock(g_lock);
  for (auto it = g_free.begin(); it != g_free.end(); ++it) {
    if (it->second < need) continue;
    const uint32_t at = it->first, left = it->second - need;
    g_free.erase(it);
    if (left) g_free.emplace(at + need, left);
    g_used.emplace(at, need);
    return reinterpret_cast<void*>(uintptr_t(at));
  }
  return nullptr;
}

bool release(void* p) {
  const uintptr_t a = reinterpret_cast<uintptr_t>(p);
  // Foreign pointers are turned away before the lock, so a map node freed while g_lock is held
  // cannot block here.
  if (a < kBase || a >= kEnd) return false;
  std::lock_guard<std::mutex> lock(g_lock);
  const auto used = g_used.find(uint32_t(a));
  // Only the exact start of a live block matches; an inner address or a second release gives
  // false.
  if (used == g_used.end()) return false;
  uint32_t start = used->first, size = used->second;
  g_used.erase(used);
  auto next = g_free.lower_bound(start);
  if (next != g_free.end() && start + size == next->first) {
    size += next->second;
    next = g_free.erase(next);
  }
  if (next != g_free.begin()) {
    // The block itself is not in the free map yet, so the entry before next is its nearest lower
    // neighbour.
    auto prev = std::prev(next);
    if (prev->first + prev->second == start) {
      start = prev->first;
      size += prev->second;
      g_free.erase(prev);
    }
  }
  g_free.emplace(start, size);
  return true;
}

}  // namespace sim::card_heap
