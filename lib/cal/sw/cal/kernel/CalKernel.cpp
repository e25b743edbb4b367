// Kernel services over the real-time kernel.
#include "cal/kernel/CalKernel.h"

#include <cstring>

#include "bsp_cpu.h"
#include "bsp_os.h"
#include "cal/kernel/CalKernelRecords.h"
#include "cal/kernel/CalRuntimeContext.h"
#include "cal/kernel/CalThreadList.h"
#include "xtime_l.h"

void (*calStartupHook)(void) = nullptr;

void calRunStartupHook(void) { calStartupHook(); }

namespace {

using cal::kernel::guardedFree;
using cal::kernel::guardedMalloc;

// Indexed by the caller's priority: 0 becomes kernel priority 2 and 11 becomes 13; a lower number
// is more urgent.
constexpr OS_PRIO kKernelPriority[12] = {2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13};
constexpr CPU_STK_SIZE kStackLimitWords = 10;
constexpr OS_MSG_QTY kQueueSize = 5;
constexpr OS_TICK kTimeQuanta = 10;

struct StartRecord {
  ThreadEntry entry;
  void* arg;
};

// The low bits of MPIDR hold the core number, which is 0 on the first core.
bool onSecondCore() { return (BSP_ReadMpidr() & 0xFu) != 0; }

// The checks every call on a kernel object makes first: a handle, and the first core.
CalError refusal(const void* handle) {
  if (!handle) return CAL_ERR_INVALID;
  return onSecondCore() ? CAL_ERR_KERNEL : CAL_OK;
}

// Copies at most kCalNameMax characters and always ends the text, so the target needs one byte
// more. A null name becomes an empty one.
void copyName(char* to, const char* from) {
  std::size_t n = 0;
  if (from) {
    while (n < kCalNameMax && from[n] != '\0') ++n;
    std::memcpy(to, from, n);
  }
  to[n] = '\0';
}

// Mutex and semaphore records: a kernel object followed by its name.
template <typename Record, typename MakeObject>
CalError createRecord(Record** out, const char* name, MakeObject make) {
  auto* rec = static_cast<Record*>(guardedMalloc(sizeof(Record)));
  if (!rec) {
    *out = nullptr;
    return CAL_ERR_NO_MEMORY;
  }
  // The name is copied before the object is made, because the kernel keeps only a pointer to it;
  // it has to live as long as the record.
  copyName(rec->name, name);
  OS_ERR err;
  make(rec, &err);
  if (err != OS_ERR_NONE) {
    guardedFree(rec);
    *out = nullptr;
    return CAL_ERR_KERNEL;
  }
  *out = rec;
  return CAL_OK;
}

template <typename Record, typename DeleteObject>
CalError deleteRecord(Record* rec, DeleteObject del) {
  if (const CalError refused = refusal(rec)) return refused;
  OS_ERR err;
  // The kernel object lies inside the record, so the memory may go only after the kernel has let
  // go of it.
  del(rec, &err);
  if (err != OS_ERR_NONE) return CAL_ERR_KERNEL;  // the record stays
  guardedFree(rec);
  return CAL_OK;
}

// The first code of each created thread. It copies the start record and frees it before calling
// entry, so the record is gone even if entry never returns. A returning entry ends in OSTaskDel,
// after which threadDelete succeeds without force.
void trampoline(void* p) {
  auto* start = static_cast<StartRecord*>(p);
  const ThreadEntry entry = start->entry;
  void* const arg = start->arg;
  guardedFree(start);
  entry(arg);
  OS_ERR err;
  OSTaskDel(nullptr, &err);  // the record stays, in the deleted state, until threadDelete
}

// Stands for every task not made by threadCreateExt.
CalThread g_mainThread;
bool g_mainThreadReady = false;

}  // namespace

// ---- threads ---------------------------------------------------------------------------------------

CalError threadCreateExt(ThreadHandle* out, ThreadEntry entry, void* arg, const char* name, uint8_t priority,
                         uint32_t stackSize) {
  if (!out || !entry) return CAL_ERR_INVALID;
  // sizeof serves as the entry count because OS_PRIO is one byte wide.
  if (priority >= sizeof kKernelPriority) return CAL_ERR_INVALID;
  // Rounds bytes up to 4-byte words: 1000 gives 250, 1001 gives 251. The 64-bit sum keeps sizes
  // near the 32-bit limit from wrapping to a tiny stack.
  const uint32_t words = static_cast<uint32_t>((uint64_t{stackSize} + 3) / 4);
  // Record and stack share one allocation, so freeing the record frees the stack too and must wait
  // until the task is gone.
  const std::size_t bytes = sizeof(CalThread) + (std::size_t{words} + 1) * sizeof(CPU_STK);

  auto* rec = static_cast<CalThread*>(guardedMalloc(bytes));
  if (!rec) return CAL_ERR_NO_MEMORY;
  std::memset(static_cast<void*>(rec), 0, bytes);
  auto* start = static_cast<StartRecord*>(guardedMalloc(sizeof(StartRecord)));
  if (!start) {
    guardedFree(rec);
    return CAL_ERR_NO_MEMORY;
  }
  start->entry = entry;
  start->arg = arg;
  copyName(rec->name, name);
  rec->stackWords = words;

  // The semaphore must exist before the task does: a more urgent thread can run before
  // OSTaskCreate returns and may sleep at once.
  if (semaphoreCreate(&rec->wakeup, 0, "") != CAL_OK) {
    guardedFree(start);
    guardedFree(rec);
    return CAL_ERR_KERNEL;  // whatever the semaphore call said
  }
  OS_ERR err;
  // rec goes in as the task's ExtPtr, where threadGetCurrent finds it. The cleared stack lets the
  // kernel's stack check count untouched words.
  OSTaskCreate(&rec->tcb, rec->name, trampoline, start, kKernelPriority[priority], rec->stack(), kStackLimitWords,
               words, kQueueSize, kTimeQuanta, rec, OS_OPT_TASK_STK_CHK | OS_OPT_TASK_STK_CLR, &err);
  if (err != OS_ERR_NONE) {
    semaphoreDelete(rec->wakeup);
    guardedFree(start);
    guardedFree(rec);
    return CAL_ERR_KERNEL;
  }
  *out = rec;
  cal::Kernel::instance().threads()->addThread(rec->name, rec);
  return CAL_OK;
}

// Frees a finished thread. A live one gives CAL_ERR_TIMEOUT unless force is set, so a caller can
// ask again until the thread has ended. After CAL_OK the handle is dead.
CalError threadDelete(ThreadHandle thread, bool force) {
  if (!thread) return CAL_ERR_INVALID;
  if (thread->tcb.TaskState != OS_TASK_STATE_DEL) {
    // A thread deleting itself would never come back to free its record.
    if (!force || &thread->tcb == OSTCBCurPtr) return CAL_ERR_TIMEOUT;
    // Both values are read now because OSTaskDel resets the control block. A switch count of 0
    // means the trampoline has not run, so the start record is still allocated.
    const bool neverRan = thread->tcb.CtxSwCtr == 0;
    void* const startRecord = thread->tcb.TaskEntryArg;
    OS_ERR err;
    OSTaskDel(&thread->tcb, &err);
    if (err != OS_ERR_NONE) return CAL_ERR_KERNEL;
    if (neverRan) guardedFree(startRecord);  // the trampoline never got to free it
  }
  // Leaves the list first, so that the list does not keep a pointer to freed memory.
  cal::Kernel::instance().threads()->removeThread(thread);
  // Taken out before the record goes: the record must not be read after it is freed.
  const SemaphoreHandle wakeup = thread->wakeup;
  guardedFree(thread);
  if (wakeup && !onSecondCore()) semaphoreDelete(wakeup);
  return CAL_OK;
}

ThreadHandle threadGetCurrent() {
  // Threads from threadCreateExt carry their record in ExtPtr; other tasks fall through to the
  // static g_mainThread, which must not be passed to threadDelete.
  if (OSTCBCurPtr && OSTCBCurPtr->ExtPtr) return static_cast<ThreadHandle>(OSTCBCurPtr->ExtPtr);
  if (!g_mainThreadReady) {
    semaphoreCreate(&g_mainThread.wakeup, 0, "");
    copyName(g_mainThread.name, "Main Thread");
    g_mainThreadReady = true;
  }
  g_mainThread.tcb = BSP_MainTaskTCB;  // state and stack fields as the kernel has them now
  return &g_mainThread;
}

CalError threadSleep(uint32_t ms) {
  // semaphoreWait takes 0 as no limit, so without this return a sleep of 0 would last until a
  // wake-up.
  if (ms == 0) return CAL_OK;
  ThreadHandle self = threadGetCurrent();
  // A wake-up sent before the sleep stays counted in the semaphore and ends the next sleep at
  // once. Time-out and wake-up look the same to the caller.
  semaphoreWait(self->wakeup, ms == 0xFFFFFFFFu ? 0 : ms);
  return CAL_OK;
}

CalError threadWakeup(ThreadHandle thread) {
  if (!thread) return CAL_ERR_INVALID;
  if (!thread->wakeup || onSecondCore()) return CAL_ERR_KERNEL;
  return semaphoreSignal(thread->wakeup) == CAL_OK ? CAL_OK : CAL_ERR_KERNEL;
}

// ---- mutexes -------------------------------------------------------------------------------------------

CalError mutexCreate(MutexHandle* out, const char* name) {
  if (const CalError refused = refusal(out)) return refused;
  return createRecord(out, name, [](CalMutex* rec, OS_ERR* err) { OSMutexCreate(&rec->mutex, rec->name, err); });
}

CalError mutexDelete(MutexHandle mutex) {
  // Deletes even while threads wait; their wait ends with an error that pendMutex returns as
  // CAL_ERR_KERNEL.
  return deleteRecord(mutex, [](CalMutex* rec, OS_ERR* err) { OSMutexDel(&rec->mutex, OS_OPT_DEL_ALWAYS, err); });
}

namespace {
CalError pendMutex(MutexHandle mutex, OS_OPT opt) {
  if (const CalError refused = refusal(mutex)) return refused;
  OS_ERR err;
  OSMutexPend(&mutex->mutex, 0, opt, nullptr, &err);
  if (err == OS_ERR_NONE || err == OS_ERR_MUTEX_OWNER) return CAL_OK;  // owner again: nesting rises
  return err == OS_ERR_PEND_WOULD_BLOCK ? CAL_ERR_TIMEOUT : CAL_ERR_KERNEL;
}
}  // namespace

CalError mutexLock(MutexHandle mutex) { return pendMutex(mutex, OS_OPT_PEND_BLOCKING); }

CalError mutexTryLock(MutexHandle mutex) { return pendMutex(mutex, OS_OPT_PEND_NON_BLOCKING); }

CalError mutexUnlock(MutexHandle mutex) {
  if (const CalError refused = refusal(mutex)) return refused;
  OS_ERR err;
  OSMutexPost(&mutex->mutex, OS_OPT_POST_NONE, &err);
  // OS_ERR_MUTEX_NESTING means the owner still holds outer locks: after two locks, the first
  // unlock reports it and only the second frees the mutex.
  return err == OS_ERR_NONE || err == OS_ERR_MUTEX_NESTING ? CAL_OK : CAL_ERR_KERNEL;
}

const char* mutexGetName(MutexHandle mutex) { return mutex ? mutex->name : ""; }

// ---- semaphores ----------------------------------------------------------------------------------------

CalError semaphoreCreate(SemaphoreHandle* out, int32_t count, const char* name) {
  if (count < 0) return CAL_ERR_INVALID;
  if (const CalError refused = refusal(out)) return refused;
  return createRecord(out, name, [count](CalSemaphore* rec, OS_ERR* err) {
    OSSemCreate(&rec->sem, rec->name, static_cast<OS_SEM_CTR>(count), err);
  });
}

CalError semaphoreDelete(SemaphoreHandle semaphore) {
  return deleteRecord(semaphore,
                      [](CalSemaphore* rec, OS_ERR* err) { OSSemDel(&rec->sem, OS_OPT_DEL_ALWAYS, err); });
}

namespace {
CalError pendSemaphore(SemaphoreHandle semaphore, OS_TICK timeout, OS_OPT opt) {
  if (const CalError refused = refusal(semaphore)) return refused;
  OS_ERR err;
  OSSemPend(&semaphore->sem, timeout, opt, nullptr, &err);
  if (err == OS_ERR_NONE) return CAL_OK;
  return err == OS_ERR_TIMEOUT || err == OS_ERR_PEND_WOULD_BLOCK ? CAL_ERR_TIMEOUT : CAL_ERR_KERNEL;
}
}  // namespace

CalError semaphoreWait(SemaphoreHandle semaphore, uint32_t timeoutMs) {
  // The milliseconds go to the kernel as ticks without conversion, so they are exact only with a 1
  // ms tick.
  return pendSemaphore(semaphore, timeoutMs, OS_OPT_PEND_BLOCKING);
}

CalError semaphoreTryWait(SemaphoreHandle semaphore) {
  return pendSemaphore(semaphore, 0, OS_OPT_PEND_NON_BLOCKING);
}

CalError semaphoreSignal(SemaphoreHandle semaphore) {
  if (const CalError refused = refusal(semaphore)) return refused;
  OS_ERR err;
  // Readies just the most urgent waiter; with nobody waiting the count rises, and a count at its
  // limit gives CAL_ERR_KERNEL.
  OSSemPost(&semaphore->sem, OS_OPT_POST_1, &err);
  return err == OS_ERR_NONE ? CAL_OK : CAL_ERR_KERNEL;
}

const char* semaphoreGetName(SemaphoreHandle semaphore) { return semaphore ? semaphore->name : ""; }

// ---- time ----------------------------------------------------------------------------------------------

uint64_t timeGetCounter() {
  XTime now;
  XTime_GetTime(&now);
  return now;
}

// Dividing the difference of two timeGetCounter values by this gives seconds.
uint32_t timeGetCounterFrequency() { return COUNTS_PER_SECOND; }
