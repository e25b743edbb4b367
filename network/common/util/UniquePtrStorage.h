// Parks unique pointers while a C interface holds what they own, behind an opaque handle.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <new>
#include <utility>

#include <boost/lockfree/queue.hpp>

#include "common/pmr/memory_resource.h"

namespace fieldbus::common::util {

template <class Ptr>
class UniquePtrStorage {
 public:
  // Throws std::runtime_error for count >= 65535 (the free queue's node limit).
  explicit UniquePtrStorage(unsigned count) : count_(count), free_(count) {
    auto& heap = cc::pmr::heapMemoryResource();
    slots_ = static_cast<Slot*>(heap.allocate(bytes(), alignof(Slot)));
    for (unsigned i = 0; i < count_; ++i) {
      new (&slots_[i]) Slot();
      free_.bounded_push(&slots_[i]);
    }
  }

  ~UniquePtrStorage() {
    for (unsigned i = 0; i < count_; ++i) slots_[i].~Slot();
    cc::pmr::heapMemoryResource().deallocate(slots_, bytes(), alignof(Slot));
  }

  UniquePtrStorage(const UniquePtrStorage&) = delete;
  UniquePtrStorage& operator=(const UniquePtrStorage&) = delete;

  // The handle of the slot that now holds p; null (p untouched) when p is empty or no slot is free.
  void* push(Ptr&& p) {
    if (!p) return nullptr;
    Slot* slot = nullptr;
    if (!free_.pop(slot)) return nullptr;
    slot->pointer = std::move(p);
    slot->parked.store(true, std::memory_order_release);
    return slot;
  }

  // The pointer parked under handle. A handle that is null, not one of ours, or not parked (popped
  // already) gives an empty pointer and frees nothing, so no slot is ever queued twice.
  Ptr pop(void* handle) {
    Slot* slot = slotOf(handle);
    if (slot == nullptr || !slot->parked.exchange(false, std::memory_order_acq_rel)) return Ptr();
    Ptr p = std::move(slot->pointer);
    free_.bounded_push(slot);
    return p;
  }

  unsigned count() const { return count_; }

 private:
  struct Slot {
    Ptr pointer;
    std::atomic<bool> parked{false};
  };

  uint32_t bytes() const { return static_cast<uint32_t>(sizeof(Slot) * count_); }

  Slot* slotOf(void* handle) const {
    const auto address = reinterpret_cast<uintptr_t>(handle);
    const auto first = reinterpret_cast<uintptr_t>(slots_);
    if (handle == nullptr || address < first || address >= first + sizeof(Slot) * count_) return nullptr;
    if ((address - first) % sizeof(Slot) != 0) return nullptr;
    return static_cast<Slot*>(handle);
  }

  unsigned count_;
  boost::lockfree::queue<Slot*, boost::lockfree::fixed_sized<true>> free_;
  Slot* slots_ = nullptr;
};

}  // namespace fieldbus::common::util
