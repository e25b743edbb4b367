// The kernel's lists: ready lists by priority, the time-out list and the wait lists of kernel
// objects, and what moves a task between them (waits, the tick, priority changes).
#include <cstring>

#include "os.h"
#include "os_priv.h"
#include "sim/clock.h"

namespace os {
namespace {
// Sixty-four bits hold one bit per priority, so Prio must stay below 64 or the shifts in rdy_add
// and rdy_remove are undefined. Those two keep each bit in step with its list's NbrEntries.
uint64_t g_prio_bits = 0;  // bit p: OSRdyList[p] has entries
// Head of the time-out list, earliest TickMatch first. No tail is kept, which is why the list
// helpers get a null tail here.
OS_TCB* g_tick_head = nullptr;
}  // namespace

void lists_init() {
  std::memset(OSRdyList, 0, sizeof OSRdyList);
  g_prio_bits = 0;
  g_tick_head = nullptr;
}

namespace {
// The predicate gives the same answer for each element: false stops the walk at once and puts the
// task at the head, true runs to the end and queues it behind its equals.
void rdy_add(OS_TCB* tcb, bool at_head) {
  OS_RDY_LIST& l = OSRdyList[tcb->Prio];
  list_insert<OS_TCB>(l.HeadPtr, &l.TailPtr, tcb, &OS_TCB::NextPtr, &OS_TCB::PrevPtr,
                      [at_head](OS_TCB*) { return !at_head; });
  ++l.NbrEntries;
  g_prio_bits |= 1ull << tcb->Prio;
}
}  // namespace

void rdy_insert(OS_TCB* tcb) { rdy_add(tcb, false); }

// Finds the list through tcb->Prio, so it must run before Prio is changed. A task that is not in
// the list leaves the count and the bit alone.
void rdy_remove(OS_TCB* tcb) {
  OS_RDY_LIST& l = OSRdyList[tcb->Prio];
  if (!list_unlink<OS_TCB>(l.HeadPtr, &l.TailPtr, tcb, &OS_TCB::NextPtr, &OS_TCB::PrevPtr)) return;
  if (--l.NbrEntries == 0) g_prio_bits &= ~(1ull << tcb->Prio);
}

OS_TCB* highest_ready() {
  // The zero test must come first, as __builtin_ctzll(0) is undefined. With priorities 3 and 7
  // ready the mask is 0x88, ctz gives 3, and the head of list 3 runs: lower numbers are more
  // urgent.
  if (g_prio_bits == 0) return &OSIdleTaskTCB;
  return OSRdyList[__builtin_ctzll(g_prio_bits)].HeadPtr;
}

// Rounds down, so a delay of n ticks begun in the middle of a tick lasts between n-1 and n full
// ticks.
uint64_t current_tick() { return sim::now_ns() / kNsPerTick; }

void tick_insert(OS_TCB* tcb, uint64_t match) {
  tcb->TickMatch = match;
  list_insert<OS_TCB>(g_tick_head, nullptr, tcb, &OS_TCB::TickNextPtr, &OS_TCB::TickPrevPtr,
                      [match](OS_TCB* at) { return at->TickMatch <= match; });
}

void tick_remove(OS_TCB* tcb) {
  list_unlink<OS_TCB>(g_tick_head, nullptr, tcb, &OS_TCB::TickNextPtr, &OS_TCB::TickPrevPtr);
}

void pend_insert(OS_PEND_OBJ* obj, OS_TCB* tcb) {
  OS_PEND_LIST& l = obj->PendList;
  const OS_PRIO prio = tcb->Prio;
  list_insert<OS_TCB>(l.HeadPtr, &l.TailPtr, tcb, &OS_TCB::PendNextPtr, &OS_TCB::PendPrevPtr,
                      [prio](OS_TCB* at) { return at->Prio <= prio; });
  ++l.NbrEntries;
  tcb->PendObjPtr = obj;
}

// PendObjPtr names the list the task sits in. It is null for a task in a plain delay, which makes
// the call harmless there.
void pend_remove(OS_TCB* tcb) {
  OS_PEND_OBJ* obj = tcb->PendObjPtr;
  if (!obj) return;
  OS_PEND_LIST& l = obj->PendList;
  if (list_unlink<OS_TCB>(l.HeadPtr, &l.TailPtr, tcb, &OS_TCB::PendNextPtr, &OS_TCB::PendPrevPtr)) --l.NbrEntries;
  tcb->PendObjPtr = nullptr;
}

// Moves the task between lists without giving up the CPU. That happens in wait_end, so a caller
// can finish its bookkeeping in between, as OSMutexPend does with the owner's priority.
void wait_begin(OS_PEND_OBJ* obj, OS_STATE pend_on, OS_TICK timeout) {
  OS_TCB* me = OSTCBCurPtr;
  if (me->TaskState == OS_TASK_STATE_DEL) return;  // a deleted task's destructors on the way out
  rdy_remove(me);
  me->PendStatus = OS_STATUS_PEND_OK;
  if (obj) {
    me->PendOn = pend_on;
    me->TaskState = timeout ? OS_TASK_STATE_PEND_TIMEOUT : OS_TASK_STATE_PEND;
    pend_insert(obj, me);
  } else {
    me->TaskState = OS_TASK_STATE_DLY;
  }
  if (timeout) tick_insert(me, current_tick() + timeout);
}

// PendStatus is read after reschedule returns, when another task or the tick has readied this one
// and ready_waiter has stored the outcome. A plain delay keeps the OK set by wait_begin.
OS_STATUS wait_end() {
  OS_TCB* me = OSTCBCurPtr;
  if (me->TaskState == OS_TASK_STATE_DEL) return OS_STATUS_PEND_ABORT;
  reschedule();
  return me->PendStatus;
}

void ready_waiter(OS_TCB* tcb, OS_STATUS status) {
  // The owner has to be looked up first: pend_remove clears PendObjPtr, and PendOn is reset below.
  const bool was_mutex = tcb->PendOn == OS_TASK_PEND_ON_MUTEX && tcb->PendObjPtr;
  OS_TCB* owner = was_mutex ? reinterpret_cast<OS_MUTEX*>(tcb->PendObjPtr)->OwnerTCBPtr : nullptr;
  pend_remove(tcb);
  tick_remove(tcb);
  tcb->PendOn = OS_TASK_PEND_ON_NOTHING;
  tcb->PendStatus = status;
  tcb->TaskState = OS_TASK_STATE_RDY;
  rdy_insert(tcb);
  // A waiter that gave up no longer lends its priority to the owner.
  if (owner && status != OS_STATUS_PEND_OK) recompute_prio(owner);
}

void change_prio(OS_TCB* tcb, OS_PRIO prio) {
  // Also ends the recursion with recompute_prio: once a priority no longer changes, nothing
  // further along the chain of owners needs an update.
  if (tcb->Prio == prio) return;
  const bool ready = tcb->TaskState == OS_TASK_STATE_RDY;
  if (ready) rdy_remove(tcb);
  // Kept in a local because pend_remove clears PendObjPtr, and the task must go back into the same
  // wait list at its new place.
  OS_PEND_OBJ* obj = tcb->PendObjPtr;
  if (obj) pend_remove(tcb);
  tcb->Prio = prio;
  if (obj) pend_insert(obj, tcb);
  if (ready) rdy_add(tcb, tcb == OSTCBCurPtr);  // the running task keeps the head of its new list
  if (tcb == OSTCBCurPtr) OSPrioCur = prio;
  if (obj && tcb->PendOn == OS_TASK_PEND_ON_MUTEX) {
    OS_TCB* owner = reinterpret_cast<OS_MUTEX*>(obj)->OwnerTCBPtr;
    if (owner) recompute_prio(owner);
  }
}

// Looking at the first waiter of each held mutex is enough, since wait lists are sorted by
// priority. Base 10 with first waiters at 7 and 12 gives 7; when the waiter at 7 is gone, the
// result is 10 again.
void recompute_prio(OS_TCB* owner) {
  OS_PRIO prio = owner->BasePrio;
  for (OS_MUTEX* m = owner->MutexGrpHeadPtr; m; m = m->MutexGrpNextPtr) {
    if (m->PendList.HeadPtr && m->PendList.HeadPtr->Prio < prio) prio = m->PendList.HeadPtr->Prio;
  }
  change_prio(owner, prio);
}

// Tick: readies every task whose delay or time-out has run out.
bool tick_update() {
  const uint64_t now = current_tick();
  OSTickCtr = static_cast<OS_TICK>(now);
  bool readied = false;
  // Board time can jump over several ticks, so the loop takes each entry that is due. Both
  // branches unlink the head, which moves the loop on.
  while (g_tick_head && g_tick_head->TickMatch <= now) {
    OS_TCB* tcb = g_tick_head;
    if (tcb->TaskState == OS_TASK_STATE_DLY) {
      tick_remove(tcb);
      tcb->TaskState = OS_TASK_STATE_RDY;
      rdy_insert(tcb);
    } else {
      ready_waiter(tcb, OS_STATUS_PEND_TIMEOUT);
    }
    readied = true;
  }
  return readied;
}

// The product is the first nanosecond of the matching tick, where current_tick() equals TickMatch
// and tick_update finds the entry due.
uint64_t next_tick_ns() { return g_tick_head ? g_tick_head->TickMatch * kNsPerTick : UINT64_MAX; }

}  // namespace os
