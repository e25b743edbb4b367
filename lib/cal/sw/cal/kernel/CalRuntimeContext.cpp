// Glue between the runtime library and the kernel: a context per task, the allocator and
// environment locks, and the allocator guard.
#include "cal/kernel/CalRuntimeContext.h"

#include <malloc.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <boost/lockfree/queue.hpp>

#include "bsp_abort.h"
#include "bsp_console.h"
#include "bsp_cpu.h"
#include "rt_reent.h"

// Assigned once per boot in OS_TLS_Init. OS_TLS_TaskSw compares this one with OS_TLS_NextAvailID
// before using it as a table index.
OS_TLS_ID calTlsReentId;
OS_TLS_ID calTlsXfsIdId;
OS_TLS_ID calTlsXfsCwdId;

namespace cal::kernel {
void (*heapProfilerAllocationHook)(void* p) = nullptr;
void (*heapProfilerFreeHook)(void* p) = nullptr;
}

namespace {

constexpr std::size_t kContextBlockSize = RT_REENT_BLOCK_SIZE;
constexpr OS_MEM_QTY kXfsBlocks = 1024;

// One buffer cut into equal context blocks; the queue holds the addresses of those no task owns.
// Its fixed capacity equals the number of blocks, so returning a block always fits as long as none
// is in the queue twice. end is one past the last byte.
struct ContextPool {
  std::size_t blockSize = kContextBlockSize;
  unsigned char* buffer = nullptr;
  boost::lockfree::queue<unsigned char*, boost::lockfree::capacity<cal::kernel::kTlsContextBlocks>> free;
  unsigned char* start = nullptr;
  unsigned char* end = nullptr;
};

ContextPool* g_pool = nullptr;
OS_MUTEX g_mallocMutex;
OS_MUTEX g_envMutex;
OS_MEM g_xfsIdMem;
OS_MEM g_xfsCwdMem;
alignas(8) unsigned char g_xfsIdBlocks[kXfsBlocks * 4];
alignas(8) unsigned char g_xfsCwdBlocks[kXfsBlocks * 8];

// The runtime locks do nothing until this is true, because a mutex can only be pended on once
// multitasking has started.
bool kernelRunning() { return OSRunning == OS_STATE_OS_RUNNING; }

void printLine(const char* line, int n) {
  if (n > 0) BSP_ConsoleWrite(line, static_cast<std::size_t>(n));
}

// Queues block i at buffer + i * blockSize. The queue must be empty on entry: it has room for
// exactly this many blocks, and one left over would make the last push fail and stop the program.
void fillPool(ContextPool& pool) {
  for (std::size_t i = 0; i < cal::kernel::kTlsContextBlocks; ++i) {
    if (!pool.free.bounded_push(pool.buffer + i * pool.blockSize)) {
      std::free(pool.buffer);
      delete g_pool;
      g_pool = nullptr;
      BSP_Abort();
    }
  }
}

void createPartitions() {
  OS_ERR err;
  char line[96];
  OSMemCreate(&g_xfsIdMem, const_cast<CPU_CHAR*>("xfs_tls_id"), g_xfsIdBlocks, kXfsBlocks, 4, &err);
  if (err != OS_ERR_NONE) {
    printLine(line, std::snprintf(line, sizeof line, "Error: xfs_tls_init_memory_blocks: 'xfs_tls_id' (%d)\n",
                                  static_cast<int>(err)));
    BSP_Abort();
  }
  OSMemCreate(&g_xfsCwdMem, const_cast<CPU_CHAR*>("xfs_tls_cwd"), g_xfsCwdBlocks, kXfsBlocks, 8, &err);
  if (err != OS_ERR_NONE) {
    printLine(line, std::snprintf(line, sizeof line, "Error: xfs_tls_init_memory_blocks: 'xfs_tls_cwd' (%d)\n",
                                  static_cast<int>(err)));
    BSP_Abort();
  }
}

// OS_TLS_GetID reads and increments its counter in separate steps; with interrupts masked no other
// task can get the same id in between.
OS_TLS_ID takeIdMasked(OS_ERR* err) {
  CPU_SR_ALLOC();
  CPU_CRITICAL_ENTER();
  const OS_TLS_ID id = OS_TLS_GetID(err);
  CPU_CRITICAL_EXIT();
  return id;
}

bool hasTls(const OS_TCB* tcb) { return (tcb->Opt & OS_OPT_TASK_NO_TLS) == 0; }

void giveBlock(OS_TCB* tcb, OS_TLS_ID id, OS_MEM* mem, OS_MEM_SIZE size) {
  OS_ERR err;
  void* block = OSMemGet(mem, &err);
  if (err != OS_ERR_NONE || !block) return;  // an exhausted partition leaves the slot empty
  std::memset(block, 0, size);
  OS_TLS_SetValue(tcb, id, block, &err);
  // A block that could not be stored in the slot has no owner, so it goes back to the partition at
  // once.
  if (err != OS_ERR_NONE) OSMemPut(mem, block, &err);
}

void takeBackBlock(OS_TCB* tcb, OS_TLS_ID id, OS_MEM* mem) {
  OS_ERR err;
  void* block = OS_TLS_GetValue(tcb, id, &err);
  if (err != OS_ERR_NONE) return;
  // The slot is emptied before the block is returned, so the task never points at a block that may
  // already belong to another.
  OS_TLS_SetValue(tcb, id, nullptr, &err);
  if (block) OSMemPut(mem, block, &err);
}

// Size checks that come before the guard: a request that cannot be met is refused as on the card,
// whose heap section is all there is.
bool sizeTooLarge(std::size_t size) { return size > cal::kernel::kHeapSectionBytes; }

}  // namespace

// ---- kernel hooks ----------------------------------------------------------------------------------

extern "C" void OS_TLS_Init(OS_ERR* p_err) {
  *p_err = OS_ERR_NONE;
  // The buffer is made once per process and kept; a later boot only empties the queue, so that the
  // refill below starts from nothing.
  if (!g_pool) {
    g_pool = new ContextPool;
    g_pool->buffer = static_cast<unsigned char*>(std::malloc(cal::kernel::kTlsContextBlocks * kContextBlockSize));
    if (!g_pool->buffer) {
      delete g_pool;
      g_pool = nullptr;
      BSP_Abort();
    }
    g_pool->start = g_pool->buffer;
    g_pool->end = g_pool->buffer + cal::kernel::kTlsContextBlocks * kContextBlockSize;
  } else {
    // A new boot in the same host process: the tasks of the last one are gone.
    unsigned char* block;
    while (g_pool->free.pop(block)) {
    }
  }
  fillPool(*g_pool);

  calTlsReentId = OS_TLS_GetID(p_err);
  OS_ERR err;
  // The locks use these mutexes only once the kernel runs, so the pool's own allocation above does
  // not depend on them.
  OSMutexCreate(&g_mallocMutex, nullptr, &err);
  OSMutexCreate(&g_envMutex, nullptr, &err);
  createPartitions();
  calTlsXfsIdId = takeIdMasked(&err);
  if (err != OS_ERR_NONE) BSP_Abort();
  calTlsXfsCwdId = takeIdMasked(&err);
  if (err != OS_ERR_NONE) BSP_Abort();
  // Until the first switch to a task with its own context, library calls use the global one.
  _impure_ptr = _global_impure_ptr;
}

// Gives a new task its runtime context and its two file-system blocks. Running out of contexts
// stops the program, while running out of the smaller blocks only leaves their slots null.
extern "C" void OS_TLS_TaskCreate(OS_TCB* p_tcb) {
  if (!hasTls(p_tcb)) return;
  unsigned char* block = nullptr;
  if (!g_pool || g_pool->blockSize < kContextBlockSize || !g_pool->free.pop(block)) BSP_Abort();
  // The block may come from a deleted task, so its old contents are cleared before the context is
  // initialised.
  std::memset(block, 0, g_pool->blockSize);
  rt_reent_init(reinterpret_cast<struct _reent*>(block));
  OS_ERR err;
  OS_TLS_SetValue(p_tcb, calTlsReentId, block, &err);
  giveBlock(p_tcb, calTlsXfsIdId, &g_xfsIdMem, 4);
  giveBlock(p_tcb, calTlsXfsCwdId, &g_xfsCwdMem, 8);
}

extern "C" void OS_TLS_TaskDel(OS_TCB* p_tcb) {
  if (!hasTls(p_tcb)) return;
  takeBackBlock(p_tcb, calTlsXfsIdId, &g_xfsIdMem);
  takeBackBlock(p_tcb, calTlsXfsCwdId, &g_xfsCwdMem);
  OS_ERR err;
  auto* block = static_cast<unsigned char*>(OS_TLS_GetValue(p_tcb, calTlsReentId, &err));
  if (err != OS_ERR_NONE || !block) return;
  // A pointer from outside the buffer must not enter the queue, where the next task created would
  // take it as its context.
  if (block < g_pool->start || block >= g_pool->end) BSP_Abort();
  // Cleared before the push, since from then on another task may own the block.
  OS_TLS_SetValue(p_tcb, calTlsReentId, nullptr, &err);
  if (!g_pool->free.bounded_push(block)) BSP_Abort();
}

// Points the C library at the incoming task's context. During a switch OSTCBHighRdyPtr is the task
// about to run, while OSTCBCurPtr is still the one being left. The table is read directly, without
// the checks of OS_TLS_GetValue.
extern "C" void OS_TLS_TaskSw(void) {
  OS_TCB* next = OSTCBHighRdyPtr;
  struct _reent* context = nullptr;
  if (next && hasTls(next) && calTlsReentId < OS_TLS_NextAvailID) {
    context = static_cast<struct _reent*>(next->TLS_Tbl[calTlsReentId]);
  }
  // A task without a context of its own runs on the global one, never on the last task's.
  _impure_ptr = context ? context : _global_impure_ptr;
}

// Hands out ids in rising order and takes none back. With the counter at 2 the caller gets 2 and
// the counter becomes 3; a full table returns the table size, which is not a valid index.
extern "C" OS_TLS_ID OS_TLS_GetID(OS_ERR* p_err) {
  if (OS_TLS_NextAvailID >= OS_CFG_TLS_TBL_SIZE) {
    *p_err = OS_ERR_TLS_NO_MORE_AVAIL;
    return OS_CFG_TLS_TBL_SIZE;
  }
  *p_err = OS_ERR_NONE;
  return OS_TLS_NextAvailID++;
}

namespace {
// Shared check of the get and set calls: a null task means the current one, and the returned
// task's table may be indexed with id. On null, p_err holds the reason.
OS_TCB* tlsTask(OS_TCB* p_tcb, OS_TLS_ID id, OS_ERR* p_err) {
  if (id >= OS_TLS_NextAvailID) {
    *p_err = OS_ERR_TLS_ID_INVALID;
    return nullptr;
  }
  if (!p_tcb) p_tcb = OSTCBCurPtr;
  if (!p_tcb) {
    *p_err = OS_ERR_OS_NOT_RUNNING;
    return nullptr;
  }
  if (!hasTls(p_tcb)) {
    *p_err = OS_ERR_TLS_NOT_EN;
    return nullptr;
  }
  *p_err = OS_ERR_NONE;
  return p_tcb;
}
}  // namespace

extern "C" OS_TLS OS_TLS_GetValue(OS_TCB* p_tcb, OS_TLS_ID id, OS_ERR* p_err) {
  OS_TCB* tcb = tlsTask(p_tcb, id, p_err);
  return tcb ? tcb->TLS_Tbl[id] : nullptr;
}

extern "C" void OS_TLS_SetValue(OS_TCB* p_tcb, OS_TLS_ID id, OS_TLS value, OS_ERR* p_err) {
  if (OS_TCB* tcb = tlsTask(p_tcb, id, p_err)) tcb->TLS_Tbl[id] = value;
}

// ---- runtime library locks ---------------------------------------------------------------------------

extern "C" void __malloc_lock(struct _reent*) {
  if (!kernelRunning()) return;
  OS_ERR err;
  OSMutexPend(&g_mallocMutex, 0, OS_OPT_PEND_BLOCKING, nullptr, &err);
  // OS_ERR_MUTEX_OWNER means this task already held the mutex and has only nested deeper, as when
  // std::malloc takes the lock again inside guardedMalloc. The unlock sees the counterpart,
  // OS_ERR_MUTEX_NESTING, until the outermost release.
  if (err != OS_ERR_NONE && err != OS_ERR_MUTEX_OWNER) BSP_Abort();
}

extern "C" void __malloc_unlock(struct _reent*) {
  if (!kernelRunning()) return;
  OS_ERR err;
  OSMutexPost(&g_mallocMutex, OS_OPT_POST_NONE, &err);
  if (err != OS_ERR_NONE && err != OS_ERR_MUTEX_NESTING) BSP_Abort();
}

extern "C" void __env_lock(struct _reent*) {
  if (!kernelRunning()) return;
  OS_ERR err;
  OSMutexPend(&g_envMutex, 0, OS_OPT_PEND_BLOCKING, nullptr, &err);
}

extern "C" void __env_unlock(struct _reent*) {
  if (!kernelRunning()) return;
  OS_ERR err;
  OSMutexPost(&g_envMutex, OS_OPT_POST_NONE, &err);
}

// ---- allocator guard -----------------------------------------------------------------------------------

namespace cal::kernel {

namespace {
// Called with the allocator lock held.
void* recorded(void* p) {
  if (p && heapProfilerAllocationHook) heapProfilerAllocationHook(p);
  return p;
}
}  // namespace

// The lock functions ignore the context argument; what counts is the calling task, which owns the
// mutex until the destructor runs.
AllocatorLock::AllocatorLock() { __malloc_lock(_impure_ptr); }
AllocatorLock::~AllocatorLock() { __malloc_unlock(_impure_ptr); }

void allocatorGuard() {
  // Neither the second core nor an interrupt handler may wait for the allocator lock.
  if ((BSP_ReadMpidr() & 0xFu) != 0 || OSIntNestingCtr > 0) BSP_Abort();
}

void* guardedMalloc(std::size_t size) {
  if (sizeTooLarge(size)) {
    *rt_errno() = ENOMEM;
    return nullptr;
  }
  allocatorGuard();
  AllocatorLock lock;
  return recorded(std::malloc(size));
}

void* guardedCalloc(std::size_t count, std::size_t size) {
  // Dividing avoids a product that could wrap. For 4096-byte elements the limit is 20971520 / 4096
  // = 5120, so a count of 5121 is refused. A zero size skips the test, as it cannot be divided by.
  if (size != 0 && count > cal::kernel::kHeapSectionBytes / size) {
    *rt_errno() = ENOMEM;
    return nullptr;
  }
  allocatorGuard();
  AllocatorLock lock;
  return recorded(std::calloc(count, size));
}

void* guardedRealloc(void* p, std::size_t size) {
  if (sizeTooLarge(size)) {
    *rt_errno() = ENOMEM;
    return nullptr;
  }
  allocatorGuard();
  AllocatorLock lock;
  // The profiler forgets the old block before realloc may release it; the lock keeps other tasks
  // from being given that address in between.
  if (p && heapProfilerFreeHook) heapProfilerFreeHook(p);
  void* moved = std::realloc(p, size);
  // A failed realloc leaves the old block allocated and untouched: it is recorded again.
#if defined(__GNUC__) && !defined(__clang__) && __GNUC__ >= 12
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wuse-after-free"  // p is only used where realloc failed
#endif
  // With size 0 a null result can mean that the block was freed, so only a non-zero request puts p
  // back on record.
  if (!moved && p && size != 0) recorded(p);
#if defined(__GNUC__) && !defined(__clang__) && __GNUC__ >= 12
#pragma GCC diagnostic pop
#endif
  return recorded(moved);
}

void* guardedMemalign(std::size_t alignment, std::size_t size) {
  if (sizeTooLarge(size)) {
    *rt_errno() = ENOMEM;
    return nullptr;
  }
  allocatorGuard();
  AllocatorLock lock;
  // memalign is what both the card's C library and the host's offer (posix_memalign is POSIX only).
  const std::size_t a = alignment < sizeof(void*) ? sizeof(void*) : alignment;
  // A power of two shares no bit with its predecessor: 32 & 31 is 0, but 24 & 23 is 16 and is
  // refused. Alignments below the pointer size, zero included, have already been raised to it.
  if (a & (a - 1)) {
    *rt_errno() = EINVAL;
    return nullptr;
  }
  return recorded(memalign(a, size));
}

HeapFigures heapFigures() {
#if defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 33))
  const auto m = mallinfo2();
#else
  const auto m = mallinfo();
#endif
  return {static_cast<std::size_t>(m.arena),  static_cast<std::size_t>(m.ordblks),  static_cast<std::size_t>(m.hblks),
          static_cast<std::size_t>(m.hblkhd), static_cast<std::size_t>(m.uordblks), static_cast<std::size_t>(m.fordblks),
          static_cast<std::size_t>(m.keepcost)};
}

void guardedFree(void* p) {
  // Null returns before the guard, so freeing it is allowed even on the second core or in an
  // interrupt handler.
  if (!p) return;
  allocatorGuard();
  AllocatorLock lock;
  if (heapProfilerFreeHook) heapProfilerFreeHook(p);
  std::free(p);
}

std::size_t tlsContextBlocksFree() {
  if (!g_pool) return 0;
  // Counted by draining into a local list and back; only for dumps and tests, never concurrently.
  unsigned char* held[kTlsContextBlocks];
  // While the blocks are held here the pool looks empty, and a task created at that moment would
  // make OS_TLS_TaskCreate abort. The array also needs stack for 1024 pointers, 4 KiB where a
  // pointer has 32 bits.
  std::size_t n = 0;
  while (n < kTlsContextBlocks && g_pool->free.pop(held[n])) ++n;
  for (std::size_t i = 0; i < n; ++i) g_pool->free.bounded_push(held[i]);
  return n;
}

}  // namespace cal::kernel
