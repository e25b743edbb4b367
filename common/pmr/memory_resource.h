// Polymorphic memory resources: containers and objects of the platform layer are handed a resource
// to allocate from, so a caller decides whether memory comes from the heap or a fixed pool.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>
#include <type_traits>
#include <utility>

#include "common/lockfree/IndexStack.h"

namespace cc::pmr {

class memory_resource {
 public:
  virtual ~memory_resource() = default;

  void* allocate(uint32_t bytes, uint32_t alignment = alignof(std::max_align_t)) {
    return do_allocate(bytes, alignment);
  }
  void deallocate(void* p, uint32_t bytes, uint32_t alignment = alignof(std::max_align_t)) {
    do_deallocate(p, bytes, alignment);
  }
  bool is_equal(const memory_resource& other) const noexcept { return do_is_equal(other); }

 protected:
  constexpr memory_resource() noexcept = default;

 private:
  virtual void* do_allocate(uint32_t bytes, uint32_t alignment) = 0;
  virtual void do_deallocate(void* p, uint32_t bytes, uint32_t alignment) = 0;
  virtual bool do_is_equal(const memory_resource& other) const noexcept = 0;
};

// The global heap; the heap's own guard serialises it.
class memory_resource_heap : public memory_resource {
 public:
  constexpr memory_resource_heap() noexcept = default;

 private:
  void* do_allocate(uint32_t bytes, uint32_t alignment) override;
  void do_deallocate(void* p, uint32_t bytes, uint32_t alignment) override;
  bool do_is_equal(const memory_resource& other) const noexcept override;
};

// Refuses every allocation: for objects that must not allocate at all.
class NullMemoryResource : public memory_resource {
 public:
  constexpr NullMemoryResource() noexcept = default;

 private:
  void* do_allocate(uint32_t bytes, uint32_t alignment) override;
  void do_deallocate(void* p, uint32_t bytes, uint32_t alignment) override;
  bool do_is_equal(const memory_resource& other) const noexcept override;
};

// The program-wide instances. Both are constant-initialised, so they may be used from any static
// initialiser.
memory_resource_heap& heapMemoryResource() noexcept;
NullMemoryResource& nullMemoryResource() noexcept;

// Fixed-size blocks carved from one buffer. Never blocks and never touches the heap after
// construction, so it may be used where taking the heap lock is not allowed.
class memory_resource_non_blocking : public memory_resource {
 public:
  memory_resource_non_blocking(uint32_t totalSize, uint32_t blockSize);
  ~memory_resource_non_blocking() override;

  memory_resource_non_blocking(const memory_resource_non_blocking&) = delete;
  memory_resource_non_blocking& operator=(const memory_resource_non_blocking&) = delete;

  uint32_t totalSize() const noexcept { return totalSize_; }
  uint32_t blockSize() const noexcept { return blockSize_; }
  int32_t freeCount() const noexcept { return freeCount_.load(std::memory_order_relaxed); }

 private:
  void* do_allocate(uint32_t bytes, uint32_t alignment) override;
  void do_deallocate(void* p, uint32_t bytes, uint32_t alignment) override;
  bool do_is_equal(const memory_resource& other) const noexcept override;

  // The block index of p, or -1 when p is not the start of one of our blocks.
  long blockIndex(const void* p) const noexcept;

  uint32_t totalSize_;
  uint32_t blockSize_;
  std::atomic<int32_t> freeCount_{0};
  cc::lockfree::IndexStack freeBlocks_;  // indices of the free blocks
  uint32_t bufferSize_;
  unsigned char* buffer_;
  // One flag per block, set while the block is handed out: a second release of the same block
  // would otherwise put it twice on the free list and hand it to two owners.
  std::unique_ptr<std::atomic<uint8_t>[]> inUse_;
};

namespace detail {
// Storage from the resource, or from the global heap when the resource is null.
inline void* acquire(memory_resource* resource, uint32_t size, uint32_t alignment) {
  if (resource != nullptr) return resource->allocate(size, alignment);
  if (alignment > __STDCPP_DEFAULT_NEW_ALIGNMENT__) return ::operator new(size, std::align_val_t(alignment));
  return ::operator new(size);
}

inline void release(memory_resource* resource, void* p, uint32_t size, uint32_t alignment) {
  if (resource != nullptr) {
    resource->deallocate(p, size, alignment);
  } else if (alignment > __STDCPP_DEFAULT_NEW_ALIGNMENT__) {
    ::operator delete(p, size, std::align_val_t(alignment));
  } else {
    ::operator delete(p, size);
  }
}
}  // namespace detail

// Deleter that returns an object to the resource it came from (the global heap when the resource
// is null). It remembers the size and alignment of the object actually allocated, so a handle to a
// base class releases the derived object's storage correctly.
template <class T>
class deleter_alloc {
 public:
  deleter_alloc() noexcept = default;
  explicit deleter_alloc(memory_resource* resource) noexcept : resource_(resource) {}

  template <class U, class = std::enable_if_t<std::is_convertible_v<U*, T*>>>
  deleter_alloc(const deleter_alloc<U>& other) noexcept  // NOLINT: converting like std::default_delete
      : resource_(other.resource()), size_(other.size()), alignment_(other.alignment()) {}

  void operator()(T* p) const {
    if (p == nullptr) return;
    void* storage = mostDerived(p);
    p->~T();
    detail::release(resource_, storage, size_, alignment_);
  }

  memory_resource* resource() const noexcept { return resource_; }
  uint32_t size() const noexcept { return size_; }
  uint32_t alignment() const noexcept { return alignment_; }

 private:
  static void* mostDerived(T* p) noexcept {
    if constexpr (std::is_polymorphic_v<T>) {
      return dynamic_cast<void*>(p);
    } else {
      return static_cast<void*>(p);
    }
  }

  memory_resource* resource_ = nullptr;
  uint32_t size_ = sizeof(T);
  uint32_t alignment_ = alignof(T);
};

template <class T>
using unique_ptr = std::unique_ptr<T, deleter_alloc<T>>;

// Makes a T in storage from the resource (the global heap when null); the handle gives it back.
template <class T, class... Args>
unique_ptr<T> make_unique(memory_resource* resource, Args&&... args) {
  void* storage = detail::acquire(resource, sizeof(T), alignof(T));
  try {
    return unique_ptr<T>(new (storage) T(std::forward<Args>(args)...), deleter_alloc<T>(resource));
  } catch (...) {
    detail::release(resource, storage, sizeof(T), alignof(T));
    throw;
  }
}

}  // namespace cc::pmr
