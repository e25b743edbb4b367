// Counting semaphores and recursive mutexes with priority inheritance.
#include "os.h"
#include "os_priv.h"

using namespace os;

namespace {

// Every semaphore call but creation passes through here, so a semaphore that outlived a boot is
// reset on its first use, before its lists or count are read.
bool check_sem(OS_SEM* s, OS_ERR* p_err) {
  if (!check_object(s, OS_OBJ_TYPE_SEM, OS_ERR_NONE, OS_ERR_OBJ_PTR_NULL, p_err)) return false;
  if (stale(s->Gen)) {
    // Made in an earlier boot of this process: nobody waits on it in this one.
    s->PendList = OS_PEND_LIST{};
    s->Ctr = s->InitCtr;
    s->Gen = boot_gen();
  }
  return true;
}

bool check_mutex(OS_MUTEX* m, OS_ERR* p_err) {
  if (!check_object(m, OS_OBJ_TYPE_MUTEX, OS_ERR_NONE, OS_ERR_OBJ_PTR_NULL, p_err)) return false;
  if (stale(m->Gen)) {
    m->PendList = OS_PEND_LIST{};
    // The old owner's control block may no longer exist, so the pointer is dropped without
    // following it.
    m->OwnerTCBPtr = nullptr;
    m->OwnerNestingCtr = 0;
    m->MutexGrpNextPtr = nullptr;
    m->Gen = boot_gen();
  }
  return true;
}

// A blocking wait needs a task that may leave the CPU.
bool may_block(OS_OPT opt, OS_ERR* p_err) {
  // Tested first, so a non-blocking call reports that it would block even when the kernel is
  // stopped or the scheduler locked.
  if (opt & OS_OPT_PEND_NON_BLOCKING) {
    *p_err = OS_ERR_PEND_WOULD_BLOCK;
    return false;
  }
  if (OSRunning != OS_STATE_OS_RUNNING) {
    *p_err = OS_ERR_OS_NOT_RUNNING;
    return false;
  }
  if (OSSchedLockNestingCtr > 0) {
    *p_err = OS_ERR_SCHED_LOCKED;
    return false;
  }
  return true;
}

// Turns the status left by ready_waiter into the caller's error. The default covers
// OS_STATUS_PEND_DEL, set by wake_for_delete.
OS_ERR pend_result(OS_STATUS status) {
  switch (status) {
    case OS_STATUS_PEND_OK:
      return OS_ERR_NONE;
    case OS_STATUS_PEND_ABORT:
      return OS_ERR_PEND_ABORT;
    case OS_STATUS_PEND_TIMEOUT:
      return OS_ERR_TIMEOUT;
    default:
      return OS_ERR_OBJ_DEL;
  }
}

// The group links the mutexes a task holds. recompute_prio walks it to find inherited priorities,
// so ownership and group membership must change together.
void grp_add(OS_TCB* owner, OS_MUTEX* m) {
  m->MutexGrpNextPtr = owner->MutexGrpHeadPtr;
  owner->MutexGrpHeadPtr = m;
}

// Walks the links themselves rather than the mutexes, so removing the first entry needs no special
// case. A mutex that is not in the group changes nothing.
void grp_remove(OS_TCB* owner, OS_MUTEX* m) {
  for (OS_MUTEX** at = &owner->MutexGrpHeadPtr; *at; at = &(*at)->MutexGrpNextPtr) {
    if (*at == m) {
      *at = m->MutexGrpNextPtr;
      m->MutexGrpNextPtr = nullptr;
      return;
    }
  }
}

// Deleting an object: with waiters only when told to delete always; they wake with "deleted".
bool wake_for_delete(OS_PEND_OBJ* obj, OS_OPT opt, OS_OBJ_QTY* waiting, OS_ERR* p_err) {
  if (OSIntNestingCtr > 0) {
    *p_err = OS_ERR_DEL_ISR;
    *waiting = 0;
    return false;
  }
  *waiting = obj->PendList.NbrEntries;
  // The count is already stored, so a refused caller still learns how many tasks wait.
  if (*waiting > 0 && opt != OS_OPT_DEL_ALWAYS) {
    *p_err = OS_ERR_TASK_WAITING;
    return false;
  }
  while (OS_TCB* t = obj->PendList.HeadPtr) ready_waiter(t, OS_STATUS_PEND_DEL);
  // The wait list is empty here, as each ready_waiter call unlinked its head. The woken tasks are
  // ready but do not run until the caller calls sched.
  return true;
}

// The mutex goes to its most urgent waiter, or becomes free.
void pass_on(OS_MUTEX* m) {
  // The caller must have taken the mutex out of the old owner's group first, because grp_add
  // reuses its one MutexGrpNextPtr.
  OS_TCB* next = m->PendList.HeadPtr;
  if (!next) {
    m->OwnerTCBPtr = nullptr;
    m->OwnerNestingCtr = 0;
    return;
  }
  // Unlinks the new owner from the wait list before its priority is computed, so that it does not
  // count as a waiter on its own mutex.
  ready_waiter(next, OS_STATUS_PEND_OK);
  m->OwnerTCBPtr = next;
  m->OwnerNestingCtr = 1;
  grp_add(next, m);
  recompute_prio(next);
}

}  // namespace

namespace os {
// Each mutex leaves the group before it is passed on, so the loop ends when the group is empty.
// Switching to a new owner is left to the caller.
void release_mutexes(OS_TCB* tcb) {
  while (OS_MUTEX* m = tcb->MutexGrpHeadPtr) {
    grp_remove(tcb, m);
    pass_on(m);
  }
}
}  // namespace os

// ---- semaphores --------------------------------------------------------------------------------------

void OSSemCreate(OS_SEM* p_sem, CPU_CHAR* p_name, OS_SEM_CTR cnt, OS_ERR* p_err) {
  // The type check is skipped, since the memory need not hold an object yet.
  if (!check_object(p_sem, OS_OBJ_TYPE_NONE, OS_ERR_CREATE_ISR, OS_ERR_OBJ_PTR_NULL, p_err)) return;
  *p_sem = OS_SEM{};
  p_sem->Type = OS_OBJ_TYPE_SEM;
  p_sem->NamePtr = p_name;
  // InitCtr keeps the starting count so that check_sem can restore it in a later boot.
  p_sem->Ctr = p_sem->InitCtr = cnt;
  p_sem->Gen = boot_gen();
  *p_err = OS_ERR_NONE;
}

OS_OBJ_QTY OSSemDel(OS_SEM* p_sem, OS_OPT opt, OS_ERR* p_err) {
  if (!check_sem(p_sem, p_err)) return 0;
  OS_OBJ_QTY waiting;
  if (!wake_for_delete(reinterpret_cast<OS_PEND_OBJ*>(p_sem), opt, &waiting, p_err)) return waiting;
  // Clearing the type makes later calls on this semaphore fail their type check until it is
  // created again.
  p_sem->Type = OS_OBJ_TYPE_NONE;
  p_sem->Ctr = 0;
  *p_err = OS_ERR_NONE;
  // Comes last because a woken task may run at once; the object and the error are final by then.
  sched();
  return waiting;
}

OS_SEM_CTR OSSemPend(OS_SEM* p_sem, OS_TICK timeout, OS_OPT opt, CPU_TS* p_ts, OS_ERR* p_err) {
  if (p_ts) *p_ts = 0;
  if (!check_sem(p_sem, p_err)) return 0;
  if (OSIntNestingCtr > 0) {
    *p_err = OS_ERR_PEND_ISR;
    return 0;
  }
  // An available count is taken without asking may_block, so this works with the scheduler locked
  // too. A count of 3 becomes 2, and 2 is returned.
  if (p_sem->Ctr > 0) {
    *p_err = OS_ERR_NONE;
    return --p_sem->Ctr;
  }
  if (!may_block(opt, p_err)) return 0;
  // The cast relies on OS_SEM sharing its leading layout with OS_PEND_OBJ. After a successful wait
  // nothing is subtracted, because OSSemPost gave the count to this task without raising Ctr.
  wait_begin(reinterpret_cast<OS_PEND_OBJ*>(p_sem), OS_TASK_PEND_ON_SEM, timeout);
  *p_err = pend_result(wait_end());
  return p_sem->Ctr;
}

OS_SEM_CTR OSSemPost(OS_SEM* p_sem, OS_OPT opt, OS_ERR* p_err) {
  if (!check_sem(p_sem, p_err)) return 0;
  if (!p_sem->PendList.HeadPtr) {
    // A full counter is refused rather than wrapped to 0, which would lose all the counts.
    if (p_sem->Ctr == UINT32_MAX) {
      *p_err = OS_ERR_SEM_OVF;
      return p_sem->Ctr;
    }
    *p_err = OS_ERR_NONE;
    return ++p_sem->Ctr;
  }
  // The count goes straight to the waiter(s).
  do {
    // The first waiter is the most urgent one. With three waiters and a count of 0,
    // OS_OPT_POST_ALL readies all three and the count stays 0.
    ready_waiter(p_sem->PendList.HeadPtr, OS_STATUS_PEND_OK);
  } while ((opt & OS_OPT_POST_ALL) && p_sem->PendList.HeadPtr);
  *p_err = OS_ERR_NONE;
  // Read before the switch: the woken task may delete the semaphore before this one runs again.
  const OS_SEM_CTR count = p_sem->Ctr;
  if (!(opt & OS_OPT_POST_NO_SCHED)) sched();
  return count;
}

// ---- mutexes -----------------------------------------------------------------------------------------

void OSMutexCreate(OS_MUTEX* p_mutex, CPU_CHAR* p_name, OS_ERR* p_err) {
  if (!check_object(p_mutex, OS_OBJ_TYPE_NONE, OS_ERR_CREATE_ISR, OS_ERR_OBJ_PTR_NULL, p_err)) return;
  *p_mutex = OS_MUTEX{};
  p_mutex->Type = OS_OBJ_TYPE_MUTEX;
  p_mutex->NamePtr = p_name;
  p_mutex->Gen = boot_gen();
  *p_err = OS_ERR_NONE;
}

OS_OBJ_QTY OSMutexDel(OS_MUTEX* p_mutex, OS_OPT opt, OS_ERR* p_err) {
  if (!check_mutex(p_mutex, p_err)) return 0;
  OS_OBJ_QTY waiting;
  if (!wake_for_delete(reinterpret_cast<OS_PEND_OBJ*>(p_mutex), opt, &waiting, p_err)) return waiting;
  // The mutex must leave the group before the priority is recomputed, so that the owner keeps just
  // what its other mutexes lend it.
  if (OS_TCB* owner = p_mutex->OwnerTCBPtr) {
    grp_remove(owner, p_mutex);
    recompute_prio(owner);
  }
  p_mutex->OwnerTCBPtr = nullptr;
  p_mutex->OwnerNestingCtr = 0;
  p_mutex->Type = OS_OBJ_TYPE_NONE;
  *p_err = OS_ERR_NONE;
  sched();
  return waiting;
}

void OSMutexPend(OS_MUTEX* p_mutex, OS_TICK timeout, OS_OPT opt, CPU_TS* p_ts, OS_ERR* p_err) {
  if (p_ts) *p_ts = 0;
  if (!check_mutex(p_mutex, p_err)) return;
  if (OSIntNestingCtr > 0) {
    *p_err = OS_ERR_PEND_ISR;
    return;
  }
  OS_TCB* me = OSTCBCurPtr;
  // Even a free mutex needs a current task, because the task is recorded as its owner.
  if (!me) {
    *p_err = OS_ERR_OS_NOT_RUNNING;
    return;
  }
  if (!p_mutex->OwnerTCBPtr) {
    p_mutex->OwnerTCBPtr = me;
    p_mutex->OwnerNestingCtr = 1;
    grp_add(me, p_mutex);
    *p_err = OS_ERR_NONE;
    return;
  }
  if (p_mutex->OwnerTCBPtr == me) {
    // The nesting counter is limited to 255; one more pend would wrap it to 0 while the mutex is
    // still held.
    if (p_mutex->OwnerNestingCtr == UINT8_MAX) {
      *p_err = OS_ERR_MUTEX_OVF;
      return;
    }
    // The mutex is held one level deeper although the error is not OS_ERR_NONE, and each such pend
    // needs its own post.
    ++p_mutex->OwnerNestingCtr;
    *p_err = OS_ERR_MUTEX_OWNER;
    return;
  }
  if (!may_block(opt, p_err)) return;
  OS_TCB* owner = p_mutex->OwnerTCBPtr;
  // The caller must be in the wait list before the owner's priority is recomputed, or it would not
  // be counted. An owner at base 10 with a waiter at 4 then runs at 4. When the wait succeeds,
  // pass_on has already made this task the owner.
  wait_begin(reinterpret_cast<OS_PEND_OBJ*>(p_mutex), OS_TASK_PEND_ON_MUTEX, timeout);
  recompute_prio(owner);  // the owner runs at the waiter's priority while it holds the mutex
  *p_err = pend_result(wait_end());
}

void OSMutexPost(OS_MUTEX* p_mutex, OS_OPT opt, OS_ERR* p_err) {
  if (!check_mutex(p_mutex, p_err)) return;
  if (OSIntNestingCtr > 0) {
    *p_err = OS_ERR_POST_ISR;
    return;
  }
  OS_TCB* me = OSTCBCurPtr;
  if (!me || p_mutex->OwnerTCBPtr != me) {
    *p_err = OS_ERR_MUTEX_NOT_OWNER;
    return;
  }
  // After two pends the first post leaves a count of 1, so the mutex stays held and no waiter is
  // woken.
  if (--p_mutex->OwnerNestingCtr > 0) {
    *p_err = OS_ERR_MUTEX_NESTING;
    return;
  }
  // The order matters: out of the group first, so that this mutex's waiters no longer raise the
  // caller's priority, then down to what it still deserves, for example from 4 back to 10, and
  // then on to the next owner.
  grp_remove(me, p_mutex);
  recompute_prio(me);
  pass_on(p_mutex);
  *p_err = OS_ERR_NONE;
  // With OS_OPT_POST_NO_SCHED the new owner is ready but the caller keeps the CPU for now, which
  // lets it make several posts before one switch.
  if (!(opt & OS_OPT_POST_NO_SCHED)) sched();
}
