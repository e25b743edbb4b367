// Kernel internals shared by the kernel's source files. Everything here runs on the host thread that
// holds the CPU (the baton), except where a function says otherwise.
#pragma once

#include <cstdint>

#include "os.h"

namespace os {

constexpr uint64_t kNsPerTick = 1000000000ull / OS_CFG_TICK_RATE_HZ;
constexpr OS_TICK kTicksPerTmrTick = OS_CFG_TICK_RATE_HZ / OS_CFG_TMR_TASK_RATE_HZ;

// Whether a kernel call may touch kernel state: the caller holds the CPU of the running kernel, or
// the kernel is not running yet and the caller is on core 0 (initialisation).
bool caller_ok();

// Calls on a kernel object: the caller may touch the kernel (else OS_ERR_ILLEGAL_CORE), the call
// is allowed in an interrupt (isr_err 0) or refused with isr_err, the object is there (else
// null_err) and has the type (else OS_ERR_OBJ_TYPE; OS_OBJ_TYPE_NONE skips the type check, for
// creation).
bool check_object(const void* obj, OS_OBJ_TYPE type, OS_ERR isr_err, OS_ERR null_err, OS_ERR* p_err);

// Doubly linked intrusive lists. Inserts after every element for which stays_before(element) holds.
template <typename T, typename StaysBefore>
void list_insert(T*& head, T** tail, T* item, T* T::*next, T* T::*prev, StaysBefore stays_before) {
  T* before = nullptr;
  T* at = head;
  while (at && stays_before(at)) {
    before = at;
    at = at->*next;
  }
  item->*prev = before;
  item->*next = at;
  if (before) before->*next = item;
  else head = item;
  if (at) at->*prev = item;
  else if (tail) *tail = item;
}

// Unlinks item; false when it was not in the list.
template <typename T>
bool list_unlink(T*& head, T** tail, T* item, T* T::*next, T* T::*prev) {
  if (item->*prev) item->*prev->*next = item->*next;
  else if (head == item) head = item->*next;
  else return false;
  if (item->*next) item->*next->*prev = item->*prev;
  else if (tail) *tail = item->*prev;
  item->*next = item->*prev = nullptr;
  return true;
}

// Ready lists, time-out list and wait lists back to empty (a new boot).
void lists_init();

// Ready lists.
void rdy_insert(OS_TCB* tcb);
void rdy_remove(OS_TCB* tcb);
OS_TCB* highest_ready();

// Time-out list (sorted by TickMatch).
void tick_insert(OS_TCB* tcb, uint64_t match);
void tick_remove(OS_TCB* tcb);
uint64_t current_tick();
// Board time of the earliest time-out; UINT64_MAX when none.
uint64_t next_tick_ns();
// Tick: readies every task whose delay or time-out has run out; whether one was.
bool tick_update();

// Wait lists (sorted by priority, first come first served within a priority).
void pend_insert(OS_PEND_OBJ* obj, OS_TCB* tcb);
void pend_remove(OS_TCB* tcb);

// Takes the running task off the CPU's lists to wait on obj (null: a plain delay when timeout > 0);
// timeout 0 waits without limit. wait_end gives up the CPU until the task is readied and returns
// its pend status.
void wait_begin(OS_PEND_OBJ* obj, OS_STATE pend_on, OS_TICK timeout);
OS_STATUS wait_end();
// Readies a waiting task with the given status (removing it from its wait and time-out lists).
void ready_waiter(OS_TCB* tcb, OS_STATUS status);

// Moves a task to a new current priority, keeping every list it sits in ordered, and passes an
// inherited priority on along a chain of mutex owners.
void change_prio(OS_TCB* tcb, OS_PRIO prio);
// Current priority a mutex owner deserves: its base priority or the most urgent waiter's.
void recompute_prio(OS_TCB* owner);
// Gives up every mutex the task holds (the task is being deleted).
void release_mutexes(OS_TCB* tcb);

// Runs the scheduler when allowed (not in an interrupt, scheduler not locked).
void sched();
// The task-switch hooks and figures, then next becomes the running task.
void switch_hooks(OS_TCB* next);

// The host threads that carry the tasks (os_host.cpp).
// Resets the processor port and hooks the kernel into the board (a new boot).
void host_init();
// Gives the task a host thread of its own, waiting for the CPU; false when none can be made.
bool host_start_task(OS_TCB* tcb);
// The task was taken off every list: its thread leaves (the caller's own by unwinding, so this
// does not return when self).
void host_task_deleted(OS_TCB* tcb, bool self);
// Whether the calling thread holds the CPU outside the idle loop, so that it may switch tasks.
bool host_may_switch();
// Switches to the most urgent ready task; when that is the idle task, idles first.
void reschedule();

// Brings an object made in an earlier boot back to its created state.
bool stale(CPU_INT32U gen);
uint32_t boot_gen();

// Marks the calling task's waits as lying under kernel frames only (the timer task outside its
// callbacks): such a task can be made to leave its thread when it is deleted or the boot ends.
void set_unwind_safe(bool safe);

// Timers.
void tmr_init();
uint64_t tmr_tick();

}  // namespace os
