// Per-task runtime context and the allocator guard.
#pragma once

#include <cstddef>

#include "os.h"

// Task-local slots taken at kernel start: the runtime context, the file-system ids and the
// working directory.
extern OS_TLS_ID calTlsReentId;
extern OS_TLS_ID calTlsXfsIdId;
extern OS_TLS_ID calTlsXfsCwdId;

namespace cal::kernel {

constexpr std::size_t kTlsContextBlocks = 1024;
// The card's heap section; no single request larger than it can be met.
constexpr std::size_t kHeapSectionBytes = 20971520;

// Stops the program when the allocator is used on another core than 0 or from an interrupt.
void allocatorGuard();

// Holds the allocator lock for its lifetime; nothing before the kernel runs.
class AllocatorLock {
 public:
  AllocatorLock();
  ~AllocatorLock();
  AllocatorLock(const AllocatorLock&) = delete;
  AllocatorLock& operator=(const AllocatorLock&) = delete;
};

// The system's allocation calls: size check, guard, allocator lock.
void* guardedMalloc(std::size_t size);
void* guardedCalloc(std::size_t count, std::size_t size);
void* guardedRealloc(void* p, std::size_t size);
void* guardedMemalign(std::size_t alignment, std::size_t size);
void guardedFree(void* p);

// The heap profiler's hooks, run under the allocator lock: after every successful allocation, and
// before a block is released; null while no profiler exists.
extern void (*heapProfilerAllocationHook)(void* p);
extern void (*heapProfilerFreeHook)(void* p);

// The allocator's own figures, read without taking its lock (callers that need a consistent view hold it).
struct HeapFigures {
  std::size_t arena, ordblks, hblks, hblkhd, uordblks, fordblks, keepcost;
};
HeapFigures heapFigures();

// Free context blocks left in the pool (for the state dump and tests).
std::size_t tlsContextBlocksFree();

}  // namespace cal::kernel
