/*
 * Threads the free indices into a linked list: head_ names the top, next_ the index below each
 * one, and push and pop swap in a new head or retry with the fresh one.
 */
#include "common/lockfree/IndexStack.h"

#include <stdexcept>

namespace cc::lockfree {

IndexStack::IndexStack(uint32_t n) : n_(n), next_(new std::atomic<uint32_t>[n == 0 ? 1 : n]), head_(kEmpty) {
  if (n == kEmpty) throw std::length_error("IndexStack: too many entries");
  for (uint32_t i = 0; i < n; ++i) next_[i].store(kEmpty, std::memory_order_relaxed);
}

void IndexStack::push(uint32_t index) noexcept {
  uint64_t head = head_.load(std::memory_order_relaxed);
  for (;;) {
    // With tag 4 and top 7 in the head, pushing 2 sets next_[2] to 7 and makes the head tag 5, top
    // 2.
    next_[index].store(static_cast<uint32_t>(head & kIndexMask), std::memory_order_relaxed);
    const uint64_t tag = (head >> 32) + 1;
    if (head_.compare_exchange_weak(head, (tag << 32) | index, std::memory_order_acq_rel, std::memory_order_relaxed)) {
      return;
    }
  }
}

bool IndexStack::pop(uint32_t& index) noexcept {
  uint64_t head = head_.load(std::memory_order_acquire);
  for (;;) {
    const auto top = static_cast<uint32_t>(head & kIndexMask);
    if (top == kEmpty) return false;
    // This may be stale if another thread has just taken top; the changed tag then makes the swap
    // below fail.
    const uint32_t next = next_[top].load(std::memory_order_relaxed);
    const uint64_t tag = (head >> 32) + 1;
    if (head_.compare_exchange_weak(head, (tag << 32) | next, std::memory_order_acq_rel, std::memory_order_acquire)) {
      index = top;
      return true;
    }
  }
}

}  // namespace cc::lockfree
