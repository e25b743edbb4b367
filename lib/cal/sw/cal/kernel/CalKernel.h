// Kernel services of the platform layer: named threads, recursive mutexes, counting semaphores,
// sleeps with wake-up and the free-running time counter. Handles are opaque pointers to records
// allocated here. Every call that touches a kernel object refuses the second core with 3.
#pragma once

#include <cstdint>

enum CalError : uint32_t {
  CAL_OK = 0,
  CAL_ERR_INVALID = 1,     // null handle or handle pointer, null entry, negative count
  CAL_ERR_NO_MEMORY = 2,
  CAL_ERR_KERNEL = 3,      // kernel refusal, or called from the second core
  CAL_ERR_TIMEOUT = 4,     // time-out, not available without waiting, or thread still running
};

struct CalThread;
struct CalMutex;
struct CalSemaphore;
typedef CalThread* ThreadHandle;
typedef CalMutex* MutexHandle;
typedef CalSemaphore* SemaphoreHandle;

typedef void (*ThreadEntry)(void* arg);

// Threads. Priorities 0 (most urgent) to 11; names are cut to 32 characters.
CalError threadCreateExt(ThreadHandle* out, ThreadEntry entry, void* arg, const char* name, uint8_t priority,
                         uint32_t stackSize);
CalError threadDelete(ThreadHandle thread, bool force);
ThreadHandle threadGetCurrent();
// 0 returns at once; 0xFFFFFFFF waits for threadWakeup; else waits at most ms. Always 0.
CalError threadSleep(uint32_t ms);
CalError threadWakeup(ThreadHandle thread);

// Mutexes: recursive for their owner, with priority inheritance.
CalError mutexCreate(MutexHandle* out, const char* name);
CalError mutexDelete(MutexHandle mutex);
CalError mutexLock(MutexHandle mutex);
CalError mutexTryLock(MutexHandle mutex);
CalError mutexUnlock(MutexHandle mutex);
const char* mutexGetName(MutexHandle mutex);

// Counting semaphores. A time-out of 0 waits without limit.
CalError semaphoreCreate(SemaphoreHandle* out, int32_t count, const char* name);
CalError semaphoreDelete(SemaphoreHandle semaphore);
CalError semaphoreWait(SemaphoreHandle semaphore, uint32_t timeoutMs);
CalError semaphoreTryWait(SemaphoreHandle semaphore);
CalError semaphoreSignal(SemaphoreHandle semaphore);
const char* semaphoreGetName(SemaphoreHandle semaphore);

// The processor's global timer.
uint64_t timeGetCounter();
uint32_t timeGetCounterFrequency();

// Start-up: main stores the application's start-up routine here and starts the kernel with
// BSP_OS_Start(calRunStartupHook); the board support's "Main Task" then runs the hook.
extern void (*calStartupHook)(void);
void calRunStartupHook(void);
