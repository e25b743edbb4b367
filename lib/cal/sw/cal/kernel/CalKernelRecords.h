// The records behind the kernel layer's handles.
#pragma once

#include <cstddef>

#include "cal/kernel/CalKernel.h"
#include "os.h"

constexpr std::size_t kCalNameMax = 32;

// One allocation: control block, name, wake-up semaphore, stack size in words, then the stack
// and one spare word.
struct CalThread {
  OS_TCB tcb;
  char name[kCalNameMax + 1];
  SemaphoreHandle wakeup;
  uint32_t stackWords;

  CPU_STK* stack() { return reinterpret_cast<CPU_STK*>(this + 1); }
};
static_assert(sizeof(CalThread) % alignof(CPU_STK) == 0, "stack follows the record");

struct CalMutex {
  OS_MUTEX mutex;  // first: its type tag tells a mutex from a semaphore
  char name[kCalNameMax + 1];
};

struct CalSemaphore {
  OS_SEM sem;
  char name[kCalNameMax + 1];
};
