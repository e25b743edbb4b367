/*
 * Implements three memory sources behind one interface: the global heap, one that refuses every
 * request, and a pool of equal blocks cut from a single buffer. The pool tracks a block in two
 * ways, by its index on a lock-free free list and by an in-use flag. Allocation pops an index and
 * then sets its flag; release turns the address back into an index, clears the flag and pushes the
 * index last.
 */
#include "common/pmr/memory_resource.h"

#include <cstring>
#include <stdexcept>

#include "common/syslog/Loggers.h"

namespace cc::pmr {

namespace {
memory_resource_heap heapResource;
NullMemoryResource nullResource;

// Rounds down, so 100 bytes in blocks of 32 give 3 blocks and leave 4 bytes unused. It first runs
// while freeBlocks_ is initialised, so a block size of 0 throws before the buffer is allocated.
uint32_t blockCount(uint32_t totalSize, uint32_t blockSize) {
  if (blockSize == 0) throw std::invalid_argument("memory_resource_non_blocking: block size 0");
  return totalSize / blockSize;
}
}  // namespace

memory_resource_heap& heapMemoryResource() noexcept { return heapResource; }
NullMemoryResource& nullMemoryResource() noexcept { return nullResource; }

void* memory_resource_heap::do_allocate(uint32_t bytes, uint32_t /*alignment*/) { return ::operator new(bytes); }

void memory_resource_heap::do_deallocate(void* p, uint32_t /*bytes*/, uint32_t /*alignment*/) { ::operator delete(p); }

// Two heap resources are equal even as separate objects, since either can free what the other
// allocated through the global operators.
bool memory_resource_heap::do_is_equal(const memory_resource& other) const noexcept {
  return dynamic_cast<const memory_resource_heap*>(&other) != nullptr;
}

void* NullMemoryResource::do_allocate(uint32_t /*bytes*/, uint32_t /*alignment*/) { throw std::bad_alloc(); }

void NullMemoryResource::do_deallocate(void* /*p*/, uint32_t /*bytes*/, uint32_t /*alignment*/) {}

bool NullMemoryResource::do_is_equal(const memory_resource& other) const noexcept { return &other == this; }

memory_resource_non_blocking::memory_resource_non_blocking(uint32_t totalSize, uint32_t blockSize)
    : totalSize_(totalSize),
      blockSize_(blockSize),
      freeBlocks_(blockCount(totalSize, blockSize)),
      bufferSize_(totalSize),
      buffer_(new unsigned char[totalSize]()),
      inUse_(new std::atomic<uint8_t>[blockCount(totalSize, blockSize)]()) {
  // Whole blocks only: a short tail block would be handed out as a full one. Pushed last to first,
  // so blocks go out in address order.
  for (uint32_t i = freeBlocks_.capacity(); i-- > 0;) {
    freeBlocks_.push(i);
    freeCount_.fetch_add(1, std::memory_order_relaxed);
  }
}

memory_resource_non_blocking::~memory_resource_non_blocking() { delete[] buffer_; }

void* memory_resource_non_blocking::do_allocate(uint32_t bytes, uint32_t /*alignment*/) {
  if (bytes > blockSize_) throw std::bad_alloc();
  uint32_t index = 0;
  if (!freeBlocks_.pop(index)) throw std::bad_alloc();
  inUse_[index].store(1, std::memory_order_relaxed);
  freeCount_.fetch_sub(1, std::memory_order_relaxed);
  return buffer_ + static_cast<size_t>(index) * blockSize_;
}

void memory_resource_non_blocking::do_deallocate(void* p, uint32_t /*bytes*/, uint32_t /*alignment*/) {
  // A null pointer counts as foreign here too, and ends in the same exception.
  const long index = blockIndex(p);
  if (index < 0) {
    syslog::consoleLogger().log5() << "memory_resource_non_blocking: release of a pointer that is no block of the pool";
    throw std::bad_alloc();
  }
  uint8_t expected = 1;
  // Swapping 1 for 0 in one step lets a single release through when several race for the same
  // block; the others throw.
  if (!inUse_[static_cast<size_t>(index)].compare_exchange_strong(expected, 0, std::memory_order_relaxed)) {
    syslog::consoleLogger().log5() << "memory_resource_non_blocking: release of block " << index << " that is already free";
    throw std::bad_alloc();
  }
  freeCount_.fetch_add(1, std::memory_order_relaxed);
  // The push comes last: once the index is on the list, another thread may take the block and set
  // its flag again.
  freeBlocks_.push(static_cast<uint32_t>(index));
}

bool memory_resource_non_blocking::do_is_equal(const memory_resource& other) const noexcept {
  const auto* pool = dynamic_cast<const memory_resource_non_blocking*>(&other);
  return pool != nullptr && pool->buffer_ == buffer_;
}

long memory_resource_non_blocking::blockIndex(const void* p) const noexcept {
  // Compare as integers: pointers outside the buffer must not be subtracted from it.
  const auto address = reinterpret_cast<uintptr_t>(p);
  const auto first = reinterpret_cast<uintptr_t>(buffer_);
  if (address < first || address - first >= bufferSize_) return -1;
  const uintptr_t offset = address - first;
  // The offset must lie on a block boundary and leave a whole block. With 100 bytes in blocks of
  // 32, offset 64 gives index 2, 40 fails the first test, and 96 fails the second with 4 bytes
  // left.
  if (offset % blockSize_ != 0 || bufferSize_ - offset < blockSize_) return -1;
  return static_cast<long>(offset / blockSize_);
}

}  // namespace cc::pmr
