// The kernel's tasks, scheduling and time: initialisation, task creation and deletion, priority
// changes, delays, the scheduler lock and interrupt nesting. Which host thread runs a task is the
// baton's business (os_host.cpp); the lists are in os_lists.cpp.
#include <algorithm>
#include <cstring>

#include "os.h"
#include "os_priv.h"
#include "os_sim.h"
#include "sim/clock.h"

// Kernel calls check their caller and arguments, update control blocks and lists, and then call
// sched(), which asks for a task switch unless the kernel is stopped, in an interrupt or locked.
// On a switch, switch_hooks moves the current-task variables to the next task and does the cycle
// accounting. OSInit must come first: it starts a new boot generation, resets the shared state and
// builds the kernel's own tasks. Control blocks carry that generation, so one left from an earlier
// boot can be recognised.
OS_TCB* OSTCBCurPtr;
OS_TCB* OSTCBHighRdyPtr;
OS_PRIO OSPrioCur;
OS_PRIO OSPrioHighRdy;
OS_NESTING_CTR OSIntNestingCtr;
OS_NESTING_CTR OSSchedLockNestingCtr;
OS_STATE OSRunning;
OS_RDY_LIST OSRdyList[OS_CFG_PRIO_MAX];
OS_TCB* OSTaskDbgListPtr;
OS_OBJ_QTY OSTaskQty;
OS_CTX_SW_CTR OSTaskCtxSwCtr;
OS_TICK OSTickCtr;
OS_TCB OSIdleTaskTCB;
OS_TCB OSTickTaskTCB;
OS_TCB OSStatTaskTCB;
OS_TCB OSTmrTaskTCB;
OS_APP_HOOK_VOID OS_AppTaskSwHookPtr;
OS_TLS_ID OS_TLS_NextAvailID;

namespace os {
namespace {

// OSInit raises this before creating anything, so the first boot is 1 and a zero-filled control
// block counts as stale.
uint32_t g_gen = 0;

// The global timer's count, as the per-task cycle figures use it.
CPU_TS cycles_now() { return static_cast<CPU_TS>(sim::global_timer_count()); }

}  // namespace

// The order matters to the hooks: they run with OSTCBHighRdyPtr naming the incoming task while
// OSTCBCurPtr still names the outgoing one. On the first switch after OSInit there is no outgoing
// task, so no cycles are charged.
void switch_hooks(OS_TCB* next) {
  const CPU_TS now = cycles_now();
  if (OS_TCB* cur = OSTCBCurPtr) {
    // Unsigned subtraction survives one wrap of the 32-bit count: a start of 0xFFFFFFF0 and a now
    // of 0x10 give 0x20.
    cur->CyclesDelta = now - cur->CyclesStart;
    cur->CyclesTotal += cur->CyclesDelta;
  }
  next->CyclesStart = now;
  OSTCBHighRdyPtr = next;
  OSPrioHighRdy = next->Prio;
  OS_TLS_TaskSw();
  if (OS_AppTaskSwHookPtr) OS_AppTaskSwHookPtr();
  OSTCBCurPtr = next;
  OSPrioCur = next->Prio;
  ++next->CtxSwCtr;
  ++OSTaskCtxSwCtr;
}

namespace {

void dbg_insert(OS_TCB* tcb) {
  list_insert<OS_TCB>(OSTaskDbgListPtr, nullptr, tcb, &OS_TCB::DbgNextPtr, &OS_TCB::DbgPrevPtr,
                      [](OS_TCB*) { return false; });
  ++OSTaskQty;
}

void dbg_remove(OS_TCB* tcb) {
  // OSTaskQty drops only when the block was really unlinked, so removing an unlisted block leaves
  // the count right.
  if (list_unlink<OS_TCB>(OSTaskDbgListPtr, nullptr, tcb, &OS_TCB::DbgNextPtr, &OS_TCB::DbgPrevPtr)) --OSTaskQty;
}

void init_tcb(OS_TCB* tcb, CPU_CHAR* name, OS_TASK_PTR task, void* arg, OS_PRIO prio, CPU_STK* stk_base,
              CPU_STK_SIZE stk_limit, CPU_STK_SIZE stk_size, OS_MSG_QTY q_size, OS_TICK quanta, void* ext,
              OS_OPT opt) {
  // This wipes the list links too, so the block must not be on any kernel list when it is
  // initialised.
  std::memset(tcb, 0, sizeof *tcb);
  tcb->NamePtr = name;
  tcb->DbgNamePtr = name;
  tcb->TaskEntryAddr = task;
  tcb->TaskEntryArg = arg;
  tcb->Prio = tcb->BasePrio = prio;
  tcb->StkBasePtr = stk_base;
  tcb->StkSize = stk_size;
  tcb->StkLimitPtr = stk_base ? stk_base + stk_limit : nullptr;
  tcb->MsgQSize = q_size;
  tcb->TimeQuanta = tcb->TimeQuantaCtr = quanta;
  tcb->ExtPtr = ext;
  tcb->Opt = opt;
  tcb->Gen = g_gen;
  if (stk_base && stk_size > 0) {
    if (opt & OS_OPT_TASK_STK_CHK) {
      // OS_OPT_TASK_STK_CLR chooses zeros over the fill pattern, but has an effect only together
      // with OS_OPT_TASK_STK_CHK; without that the stack memory is left untouched.
      std::fill(stk_base, stk_base + stk_size, (opt & OS_OPT_TASK_STK_CLR) ? 0u : OS_STACK_FILL);
    }
    // The card's code runs on the host stack; the last known stack pointer sits as it would after
    // the task's first frame.
    const CPU_STK_SIZE used = std::min<CPU_STK_SIZE>(16, stk_size);
    // For 512 words, StkPtr is base + 496, StkUsed 64 bytes and StkFree 1984 bytes. StkSize stays
    // in words. A stack under 16 words counts as fully used.
    tcb->StkPtr = stk_base + (stk_size - used);
    tcb->StkUsed = used * sizeof(CPU_STK);
    tcb->StkFree = (stk_size - used) * sizeof(CPU_STK);
  }
}

// The kernel's own tasks that need no code on the host: their control blocks exist for the lists.
void make_internal(OS_TCB* tcb, const char* name, OS_PRIO prio, OS_STATE state) {
  init_tcb(tcb, const_cast<CPU_CHAR*>(name), nullptr, nullptr, prio, nullptr, 0, 0, 0, 0, nullptr,
           OS_OPT_TASK_NONE);
  tcb->TaskState = state;
  OS_TLS_TaskCreate(tcb);
  dbg_insert(tcb);
}

}  // namespace

void sched() {
  // A switch refused here is not lost: OSIntExit and OSSchedUnlock call sched() again once their
  // counter reaches 0.
  if (OSRunning != OS_STATE_OS_RUNNING || OSIntNestingCtr > 0 || OSSchedLockNestingCtr > 0) return;
  if (!host_may_switch()) return;
  reschedule();
}


// The tests run in a fixed order: calling thread, interrupt level, null pointer, type tag. Passing
// OS_ERR_NONE as isr_err skips the interrupt test, and OS_OBJ_TYPE_NONE skips reading the tag,
// which callers need for memory that is not a tagged object. On success *p_err is left unwritten,
// so the caller sets it.
bool check_object(const void* obj, OS_OBJ_TYPE type, OS_ERR isr_err, OS_ERR null_err, OS_ERR* p_err) {
  if (!caller_ok()) {
    *p_err = OS_ERR_ILLEGAL_CORE;
    return false;
  }
  if (isr_err != OS_ERR_NONE && OSIntNestingCtr > 0) {
    *p_err = isr_err;
    return false;
  }
  if (!obj) {
    *p_err = null_err;
    return false;
  }
  if (type != OS_OBJ_TYPE_NONE && *static_cast<const OS_OBJ_TYPE*>(obj) != type) {
    *p_err = OS_ERR_OBJ_TYPE;
    return false;
  }
  return true;
}

bool stale(CPU_INT32U gen) { return gen != g_gen; }

uint32_t boot_gen() { return g_gen; }

}  // namespace os

using namespace os;

// ---- kernel ------------------------------------------------------------------------------------------

void OSInit(OS_ERR* p_err) {
  if (OSRunning == OS_STATE_OS_RUNNING) {
    *p_err = OS_ERR_OS_RUNNING;
    return;
  }
  // Raised before the internal tasks are made, because init_tcb copies it into each control block.
  ++g_gen;
  OSTCBCurPtr = OSTCBHighRdyPtr = nullptr;
  OSPrioCur = OSPrioHighRdy = 0;
  OSIntNestingCtr = 0;
  OSSchedLockNestingCtr = 0;
  OSTaskDbgListPtr = nullptr;
  OSTaskQty = 0;
  OSTaskCtxSwCtr = 0;
  OSTickCtr = 0;
  // Reset before OS_TLS_Init, so that identifiers are handed out from 0 again in the new boot.
  // OS_AppTaskSwHookPtr is not among the variables reset here.
  OS_TLS_NextAvailID = 0;
  lists_init();
  host_init();

  *p_err = OS_ERR_NONE;
  OS_TLS_Init(p_err);
  if (*p_err != OS_ERR_NONE) return;

  make_internal(&OSIdleTaskTCB, "uC/OS-III Idle Task", OS_CFG_IDLE_TASK_PRIO, OS_TASK_STATE_RDY);
  rdy_insert(&OSIdleTaskTCB);  // always ready, as on the card
  make_internal(&OSTickTaskTCB, "uC/OS-III Tick Task", OS_CFG_TICK_TASK_PRIO, OS_TASK_STATE_PEND);
  // Has to follow make_internal, whose init_tcb clears the whole block.
  OSTickTaskTCB.PendOn = OS_TASK_PEND_ON_TASK_SEM;
  make_internal(&OSStatTaskTCB, "uC/OS-III Stat Task", OS_CFG_STAT_TASK_PRIO, OS_TASK_STATE_DLY);
  tmr_init();
}


namespace {
bool sched_lock_allowed(OS_ERR* p_err) {
  // The counter's address only serves as a non-null argument; the call is made for the thread and
  // interrupt tests.
  if (!check_object(&OSSchedLockNestingCtr, OS_OBJ_TYPE_NONE, OS_ERR_SCHED_LOCK_ISR, OS_ERR_NONE, p_err)) return false;
  if (OSRunning != OS_STATE_OS_RUNNING) {
    *p_err = OS_ERR_OS_NOT_RUNNING;
    return false;
  }
  return true;
}
}  // namespace

void OSSchedLock(OS_ERR* p_err) {
  if (!sched_lock_allowed(p_err)) return;
  ++OSSchedLockNestingCtr;
  *p_err = OS_ERR_NONE;
}

void OSSchedUnlock(OS_ERR* p_err) {
  if (!sched_lock_allowed(p_err)) return;
  // Without this test the unsigned counter would wrap from 0 to 255 and block switching.
  if (OSSchedLockNestingCtr == 0) {
    *p_err = OS_ERR_SCHED_NOT_LOCKED;
    return;
  }
  *p_err = --OSSchedLockNestingCtr > 0 ? OS_ERR_SCHED_LOCKED : OS_ERR_NONE;
  // Only the outermost unlock may switch. From a depth of 2 the first unlock reports
  // OS_ERR_SCHED_LOCKED, which here means still locked, and the second reports OS_ERR_NONE and
  // lets a waiting task in.
  if (OSSchedLockNestingCtr == 0) sched();
}

void OSIntEnter(void) {
  // The cap keeps the 8-bit counter from wrapping to 0, which would look like task level.
  if (OSRunning == OS_STATE_OS_RUNNING && OSIntNestingCtr < 250) ++OSIntNestingCtr;
}

void OSIntExit(void) {
  if (OSRunning != OS_STATE_OS_RUNNING || OSIntNestingCtr == 0) return;
  if (--OSIntNestingCtr == 0) sched();
}

// ---- tasks -------------------------------------------------------------------------------------------

void OSTaskCreate(OS_TCB* p_tcb, CPU_CHAR* p_name, OS_TASK_PTR p_task, void* p_arg, OS_PRIO prio,
                  CPU_STK* p_stk_base, CPU_STK_SIZE stk_limit, CPU_STK_SIZE stk_size, OS_MSG_QTY q_size,
                  OS_TICK time_quanta, void* p_ext, OS_OPT opt, OS_ERR* p_err) {
  if (!check_object(p_tcb, OS_OBJ_TYPE_NONE, OS_ERR_TASK_CREATE_ISR, OS_ERR_TCB_INVALID, p_err)) return;
  if (!p_task) {
    *p_err = OS_ERR_TASK_INVALID;
    return;
  }
  if (!p_stk_base) {
    *p_err = OS_ERR_STK_INVALID;
    return;
  }
  if (stk_size == 0 || stk_limit >= stk_size) {
    *p_err = OS_ERR_STK_SIZE_INVALID;
    return;
  }
  // Priority 63 belongs to the idle task, so 62 is the lowest urgency a caller can ask for.
  if (prio >= OS_CFG_PRIO_MAX - 1) {
    *p_err = OS_ERR_PRIO_INVALID;
    return;
  }
  init_tcb(p_tcb, p_name, p_task, p_arg, prio, p_stk_base, stk_limit, stk_size, q_size, time_quanta, p_ext, opt);
  // Done before the block joins any list, so a failure leaves nothing to unlink.
  if (!host_start_task(p_tcb)) {
    *p_err = OS_ERR_TASK_INVALID;
    return;
  }
  OS_TLS_TaskCreate(p_tcb);
  dbg_insert(p_tcb);
  p_tcb->TaskState = OS_TASK_STATE_RDY;
  rdy_insert(p_tcb);
  *p_err = OS_ERR_NONE;
  // A more urgent new task may run before this call returns, so the block is complete, listed and
  // *p_err written by now.
  sched();
}

void OSTaskDel(OS_TCB* p_tcb, OS_ERR* p_err) {
  if (!check_object(&OSRunning, OS_OBJ_TYPE_NONE, OS_ERR_TASK_DEL_ISR, OS_ERR_NONE, p_err)) return;
  if (OSRunning != OS_STATE_OS_RUNNING) {
    *p_err = OS_ERR_OS_NOT_RUNNING;
    return;
  }
  if (!p_tcb) p_tcb = OSTCBCurPtr;
  if (p_tcb == &OSIdleTaskTCB) {
    *p_err = OS_ERR_TASK_DEL_IDLE;
    return;
  }
  // Tested before any list work, since OSInit has started the lists afresh and this block's links
  // belong to the earlier boot.
  if (stale(p_tcb->Gen)) {
    // A task of an earlier boot of this process: it is gone already.
    p_tcb->TaskState = OS_TASK_STATE_DEL;
    *p_err = OS_ERR_NONE;
    return;
  }
  if (p_tcb->TaskState == OS_TASK_STATE_DEL || p_tcb == &OSTickTaskTCB ||
      p_tcb == &OSStatTaskTCB || p_tcb == &OSTmrTaskTCB) {
    *p_err = OS_ERR_TASK_DEL_INVALID;
    return;
  }
  const bool self = p_tcb == OSTCBCurPtr;
  // A task cannot delete itself under the scheduler lock, as no other task could then be switched
  // in.
  if (self && OSSchedLockNestingCtr > 0) {
    *p_err = OS_ERR_SCHED_LOCKED;
    return;
  }
  if (p_tcb->TaskState == OS_TASK_STATE_RDY) rdy_remove(p_tcb);
  const bool was_mutex = p_tcb->PendOn == OS_TASK_PEND_ON_MUTEX && p_tcb->PendObjPtr;
  // Read before pend_remove, while the block still names the mutex it waits on.
  OS_TCB* owner = was_mutex ? reinterpret_cast<OS_MUTEX*>(p_tcb->PendObjPtr)->OwnerTCBPtr : nullptr;
  pend_remove(p_tcb);
  tick_remove(p_tcb);
  // The owner may have been running at the deleted waiter's priority. With the waiter gone it is
  // worked out again: an owner of base 20 raised to 5 only by this task goes back to 20.
  if (owner) recompute_prio(owner);
  release_mutexes(p_tcb);
  OS_TLS_TaskDel(p_tcb);
  dbg_remove(p_tcb);
  p_tcb->TaskState = OS_TASK_STATE_DEL;
  p_tcb->PendOn = OS_TASK_PEND_ON_NOTHING;
  *p_err = OS_ERR_NONE;
  // All bookkeeping and *p_err come before this point, because a task that deletes itself does not
  // return to its caller.
  host_task_deleted(p_tcb, self);
  sched();
}

// Only the base priority is set directly; recompute_prio derives the effective one, which can stay
// more urgent while a waiter on a held mutex lends its priority. A null p_tcb means the calling
// task. There is no interrupt test, and a switch asked for at interrupt level waits for OSIntExit.
void OSTaskChangePrio(OS_TCB* p_tcb, OS_PRIO prio_new, OS_ERR* p_err) {
  if (!caller_ok()) {
    *p_err = OS_ERR_ILLEGAL_CORE;
    return;
  }
  if (prio_new >= OS_CFG_PRIO_MAX - 1) {
    *p_err = OS_ERR_PRIO_INVALID;
    return;
  }
  if (!p_tcb) p_tcb = OSTCBCurPtr;
  if (p_tcb->TaskState == OS_TASK_STATE_DEL) {
    *p_err = OS_ERR_TASK_INVALID;
    return;
  }
  p_tcb->BasePrio = prio_new;
  recompute_prio(p_tcb);
  *p_err = OS_ERR_NONE;
  sched();
}

// ---- time --------------------------------------------------------------------------------------------

void OSTimeDly(OS_TICK dly, OS_OPT opt, OS_ERR* p_err) {
  (void)opt;
  if (!check_object(&OSRunning, OS_OBJ_TYPE_NONE, OS_ERR_TIME_DLY_ISR, OS_ERR_NONE, p_err)) return;
  if (OSRunning != OS_STATE_OS_RUNNING) {
    *p_err = OS_ERR_OS_NOT_RUNNING;
    return;
  }
  if (OSSchedLockNestingCtr > 0) {
    *p_err = OS_ERR_SCHED_LOCKED;
    return;
  }
  if (dly == 0) {
    *p_err = OS_ERR_TIME_ZERO_DLY;
    return;
  }
  // No object is waited on, so the time-out alone ends the wait. opt is ignored and dly is a
  // relative count: 250 means 250 ticks of 1 ms.
  wait_begin(nullptr, OS_TASK_PEND_ON_NOTHING, dly);
  wait_end();
  *p_err = OS_ERR_NONE;
}

OS_TICK OSTimeGet(OS_ERR* p_err) {
  *p_err = OS_ERR_NONE;
  if (caller_ok() && OSRunning == OS_STATE_OS_RUNNING) OS_SimSafePoint();
  // The tick is cut to 32 bits, so at 1000 ticks a second it wraps after about 49.7 days; callers
  // should compare times by unsigned difference.
  return static_cast<OS_TICK>(current_tick());
}
