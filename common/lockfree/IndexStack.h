// A lock-free stack of the indices 0 .. n-1, for free lists of fixed pools. Every shared access is
// atomic, and a tag on the head keeps a stale pop from succeeding (ABA).
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

namespace cc::lockfree {

class IndexStack {
 public:
  // Capacity for n indices; the stack starts empty.
  explicit IndexStack(uint32_t n);

  uint32_t capacity() const noexcept { return n_; }
  void push(uint32_t index) noexcept;  // index < capacity, and not already on the stack
  bool pop(uint32_t& index) noexcept;  // false when empty; never waits
  bool empty() const noexcept { return (head_.load(std::memory_order_acquire) & kIndexMask) == kEmpty; }

 private:
  static constexpr uint64_t kIndexMask = 0xFFFFFFFFu;
  static constexpr uint32_t kEmpty = 0xFFFFFFFFu;

  uint32_t n_;
  std::unique_ptr<std::atomic<uint32_t>[]> next_;
  std::atomic<uint64_t> head_;  // tag in the high half, top index (or kEmpty) in the low half
};

}  // namespace cc::lockfree
