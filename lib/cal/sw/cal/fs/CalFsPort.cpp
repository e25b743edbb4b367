/*
 * Connects the file-system kit to the kernel: its locks, per-task data, messages and fatal stop.
 * The lock functions take one untyped handle and read the object type from its first word, so
 * mutexes and semaphores pass through the same calls. A kernel error in them is printed and then
 * handed to TargetXFSError, which ends in BSP_Abort; a try that finds the lock taken is the one
 * failure that comes back to the caller. Ids and working directory sit in task-local slots:
 * FsSaveCWD writes the running task's pair, and FsCwdInUse compares the pairs of the tasks on the
 * kernel's list.
 */
#include "cal/fs/CalFsPort.h"

#include <atomic>
#include <cstdarg>
#include <cstdio>

#include "bsp_abort.h"
#include "bsp_cpu.h"
#include "cal/console/CalConsole.h"
#include "cal/kernel/CalKernel.h"
#include "cal/kernel/CalRuntimeContext.h"
#include "common/syslog/CalSyslogLine.h"
#include "cpu.h"
#include "os.h"
#include "xfs/xfs.h"
#include "xfs/xfs_port.h"

namespace {

std::atomic<bool> g_printHook{false};

// A handle that is not null must point to readable memory, as its first 32-bit word is taken as
// the type. Null gives 0.
uint32_t typeOf(const void *h) { return h ? *static_cast<const uint32_t *>(h) : 0; }
bool isMutex(const void *h) { return typeOf(h) == OS_OBJ_TYPE_MUTEX; }
bool isSemaphore(const void *h) { return typeOf(h) == OS_OBJ_TYPE_SEM; }
MutexHandle asMutex(void *h) { return static_cast<MutexHandle>(h); }
SemaphoreHandle asSemaphore(void *h) { return static_cast<SemaphoreHandle>(h); }

// Reads the running task's block of a task-local slot with interrupts masked.
void *taskBlock(OS_TLS_ID slot, OS_ERR *err) {
  CPU_SR_ALLOC();
  // The null test and the slot read must see the same OSTCBCurPtr, so no task switch may come
  // between them.
  CPU_CRITICAL_ENTER();
  void *block = nullptr;
  if (!OSTCBCurPtr)
    *err = OS_ERR_OS_NOT_RUNNING;
  else
    block = OS_TLS_GetValue(OSTCBCurPtr, slot, err);
  CPU_CRITICAL_EXIT();
  return block;
}

}  // namespace

namespace xfs_port {

SemHandle semCreate(const char *name) {
  SemaphoreHandle h = nullptr;
  // Created with 1 so that the first semPend gets through without a semPost before it.
  const CalError e = semaphoreCreate(&h, 1, name);
  if (e != CAL_OK) {
    TargetXFSPrintf("semaphoreCreate() failed for '%s'", name ? name : "");
    TargetXFSError(1003, e == CAL_ERR_NO_MEMORY ? 2 : 3);
  }
  return h;
}

void semDelete(SemHandle *sem) {
  void *h = sem ? *sem : nullptr;
  if (isMutex(h)) {
    // The name is fetched before the deletion, because the object may no longer be there when the
    // message is printed.
    const char *name = mutexGetName(asMutex(h));
    if (mutexDelete(asMutex(h)) != CAL_OK) {
      TargetXFSPrintf("mutexDelete() failed for '%s'", name);
      TargetXFSError(2002, 3);
    }
  } else if (isSemaphore(h)) {
    const char *name = semaphoreGetName(asSemaphore(h));
    if (semaphoreDelete(asSemaphore(h)) != CAL_OK) {
      TargetXFSPrintf("semaphoreDelete() failed for '%s'", name);
      TargetXFSError(2003, 3);
    }
  } else {
    TargetXFSPrintf("Invalid mutex or semaphore handle in semDelete().");
    TargetXFSError(2004, 0);
  }
  *sem = nullptr;
}

// Gives 0 when the lock is taken and -1 only when wait is 0 and the lock is held elsewhere. All
// other outcomes go to TargetXFSError, and the code after those calls relies on it not returning.
int semPend(SemHandle sem, int wait) {
  CalError e;
  if (isMutex(sem)) {
    e = wait ? mutexLock(asMutex(sem)) : mutexTryLock(asMutex(sem));
    if (e == CAL_OK) return 0;
    if (e == CAL_ERR_TIMEOUT && !wait) return -1;
    TargetXFSPrintf(wait ? "mutexLock() failed for '%s'" : "mutexTryLock() failed for '%s'",
                    mutexGetName(asMutex(sem)));
    TargetXFSError(5002, long(e));
  }
  if (isSemaphore(sem)) {
    e = wait ? semaphoreWait(asSemaphore(sem), 0) : semaphoreTryWait(asSemaphore(sem));
    if (e == CAL_OK) return 0;
    if (e == CAL_ERR_TIMEOUT && !wait) return -1;
    TargetXFSPrintf(wait ? "semaphoreWait() failed for '%s'" : "semaphoreTryWait() failed for '%s'",
                    semaphoreGetName(asSemaphore(sem)));
    TargetXFSError(5003, long(e));
  }
  TargetXFSPrintf("Invalid mutex or semaphore handle in semPend().");
  TargetXFSError(5004, 0);
}

void semPost(SemHandle sem) {
  if (isMutex(sem)) {
    const CalError e = mutexUnlock(asMutex(sem));
    if (e == CAL_OK) return;
    TargetXFSPrintf("mutexUnlock() failed for '%s'", mutexGetName(asMutex(sem)));
    TargetXFSError(3001, long(e));
  }
  if (isSemaphore(sem)) {
    if (semaphoreSignal(asSemaphore(sem)) == CAL_OK) return;
    TargetXFSPrintf("semaphoreSignal() failed for '%s'", semaphoreGetName(asSemaphore(sem)));
    TargetXFSError(3002, 3);
  }
  TargetXFSPrintf("Invalid mutex or semaphore handle in semPost().");
  TargetXFSError(3003, 0);
}

}  // namespace xfs_port

extern "C" {

void TargetXFSSetPrintHook(int on) { g_printHook = on != 0; }

void TargetXFSPrintf(const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  if (g_printHook) {
    // Longer messages are cut to 200 characters. The finished text is passed on as an argument of
    // "%s", so a percent sign in it is not formatted a second time.
    char text[201];
    std::vsnprintf(text, sizeof text, fmt, ap);
    CalSyslogLine(5, "%s", text);
  } else {
    cal::console::consoleVprintf(fmt, ap);
  }
  va_end(ap);
}

// The third number printed is the processor core, from the low bits of MPIDR. The loop then waits
// 11 times 100 ticks; its errors are ignored, so the abort is still reached when the kernel cannot
// delay.
void TargetXFSError(long code, long arg) {
  cal::console::consolePrintf("\nTargetXFSError: %ld, (%ld, %ld)\n", code, arg,
                              long(BSP_ReadMpidr() & 0xFu));
  // Let the console drain before the crash path takes over.
  for (int i = 0; i < 11; ++i) {
    OS_ERR err;
    OSTimeDly(100, OS_OPT_TIME_DLY, &err);
  }
  BSP_Abort();
}

// One word holds both ids: 0x00010002 gives 1 and 2. Without a readable block both become 0xFFFF,
// so the caller never gets unset values.
void FsGetId(uint16_t *first, uint16_t *second) {
  OS_ERR err = OS_ERR_NONE;
  const void *block = taskBlock(calTlsXfsIdId, &err);
  if (err != OS_ERR_NONE || !block) {
    *first = *second = 0xFFFF;
    TargetXFSPrintf("Error: FsGetId (%d)\n", int(err));
    return;
  }
  const uint32_t ids = *static_cast<const uint32_t *>(block);
  *first = uint16_t(ids >> 16);
  *second = uint16_t(ids & 0xFFFF);
}

void FsSaveCWD(uint32_t word1, uint32_t word2) {
  OS_ERR err = OS_ERR_NONE;
  auto *block = static_cast<uint32_t *>(taskBlock(calTlsXfsCwdId, &err));
  if (err != OS_ERR_NONE || !block) {
    TargetXFSPrintf("Error: FsSaveCWD (%d)\n", int(err));
    return;
  }
  block[0] = word1;
  block[1] = word2;
}

int FsCwdInUse(uint32_t word1, uint32_t word2) {
  OS_ERR err = OS_ERR_NONE;
  OSSchedLock(&err);
  // Without the lock the walk cannot be trusted; saying "in use" keeps the directory.
  if (err != OS_ERR_NONE) return 1;
  int inUse = 0;
  // The scheduler lock keeps other tasks from changing the list during the walk. A task without a
  // block, or whose slot cannot be read, counts as not using the directory, and the walk ends at
  // the first match.
  for (OS_TCB *t = OSTaskDbgListPtr; t && !inUse; t = t->DbgNextPtr) {
    OS_ERR e = OS_ERR_NONE;
    const auto *block = static_cast<const uint32_t *>(OS_TLS_GetValue(t, calTlsXfsCwdId, &e));
    inUse = e == OS_ERR_NONE && block && block[0] == word1 && block[1] == word2;
  }
  OSSchedUnlock(&err);
  return inUse;
}

}  // extern "C"
