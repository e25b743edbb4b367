// Scheduler, tasks, time and interrupts.
//
// Every task is carried by a host thread; only the thread holding the baton runs, the others wait
// on their own condition variable. The baton moves only inside kernel calls and safe points, so a
// task leaves the CPU exactly where it would on the card: at a kernel call, or when the tick or an
// interrupt readies a higher-priority task. When every task waits, the thread that gave up the CPU
// runs the idle loop: board time jumps to the next deadline (virtual time) or the wall clock is
// followed (real time).
#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <vector>

#include "os.h"
#include "os_priv.h"
#include "os_sim.h"
#include "sim/board.h"
#include "sim/clock.h"
#include "sim/core.h"
#include "sim/intc.h"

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

// Host stacks are larger than the card's: x86-64 frames and sanitizers need more.
constexpr size_t kHostStack = 8u << 20;

struct Carrier {
  pthread_t thread{};
  std::condition_variable cv;
  OS_TCB* tcb = nullptr;  // null once the task is deleted
  OS_TASK_PTR entry = nullptr;
  void* arg = nullptr;
  bool host = false;       // the thread that started the kernel
  bool unwind_safe = false;   // a kernel task whose waits lie under kernel frames only
  bool at_safe_wait = false;  // waiting where unwinding only crosses kernel frames
  Carrier* return_to = nullptr;  // who gets the baton when this thread leaves on request
  bool exit_now = false;   // leave through TaskExit when given the baton
  bool exited = false;     // the host thread has finished
  bool deleted = false;    // deleted itself: hands the CPU on once its frames are unwound
};

// Thrown inside a task's own thread to end it; caught at the top of the carrier.
struct TaskExit {};

std::mutex& baton_mutex() {
  static auto* m = new std::mutex;  // never destroyed: parked threads outlive static destruction
  return *m;
}
std::condition_variable& idle_cv() {
  static auto* cv = new std::condition_variable;
  return *cv;
}

Carrier* g_turn = nullptr;  // guarded by baton_mutex
std::atomic<Carrier*> g_turn_seen{nullptr};  // g_turn, for a short spin before sleeping
std::atomic<bool> g_running{false};  // OSRunning, for threads that do not hold the CPU
bool g_wake = false;        // guarded by baton_mutex
Carrier* g_host = nullptr;
std::vector<Carrier*> g_carriers;  // carriers of this boot that may still have a thread
uint32_t g_gen = 0;
uint64_t g_prio_bits = 0;  // bit p: OSRdyList[p] has entries
OS_TCB* g_tick_head = nullptr;
bool g_in_idle = false;
bool g_masked0 = false;  // interrupt mask of core 0
thread_local Carrier* t_self = nullptr;
thread_local bool t_masked_other = false;  // interrupt mask of a thread on another core

Carrier* carrier_of(OS_TCB* tcb) { return static_cast<Carrier*>(tcb->HostPtr); }

[[noreturn]] void park_forever(std::unique_lock<std::mutex>& lock) {
  Carrier* me = t_self;
  for (;;) me->cv.wait(lock);
}

void give_turn(Carrier* target) {
  g_turn = target;
  g_turn_seen.store(target, std::memory_order_release);
  target->cv.notify_one();
}

// Passes the baton to target and waits for it to come back. A ping-pong between two tasks comes
// back quickly, so spin a little before sleeping on the condition variable.
void handoff(Carrier* target) {
  Carrier* me = t_self;
  std::unique_lock<std::mutex> lock(baton_mutex());
  give_turn(target);
  me->at_safe_wait = me->unwind_safe;
  lock.unlock();
  for (int i = 0; i < 2000 && g_turn_seen.load(std::memory_order_acquire) != me; ++i) __builtin_ia32_pause();
  lock.lock();
  me->cv.wait(lock, [me] { return g_turn == me; });
  me->at_safe_wait = false;
  if (me->exit_now) throw TaskExit{};
}

// The global timer's count, as the per-task cycle figures use it.
CPU_TS cycles_now() { return static_cast<CPU_TS>(sim::global_timer_count()); }

void switch_hooks(OS_TCB* next) {
  const CPU_TS now = cycles_now();
  if (OS_TCB* cur = OSTCBCurPtr) {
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

bool irq_masked() { return sim::current_core() == 0 ? g_masked0 : t_masked_other; }

// Tick: readies every task whose delay or time-out has run out.
bool tick_update() {
  const uint64_t now = current_tick();
  OSTickCtr = static_cast<OS_TICK>(now);
  bool readied = false;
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

// Device events, then (interrupts permitting) interrupts and the tick. Returns whether anything ran.
bool service() {
  bool did = sim::detail::run_due_events();
  if (OSRunning == OS_STATE_OS_RUNNING && OSIntNestingCtr == 0 && !irq_masked()) {
    while (sim::intc::deliverable()) {
      ++OSIntNestingCtr;
      sim::intc::dispatch_one();
      --OSIntNestingCtr;
      did = true;
    }
    ++OSIntNestingCtr;  // the tick is an interrupt of its own
    did = tick_update() || did;
    --OSIntNestingCtr;
  }
  return did;
}

void end_boot_from_kernel() {
  // An end of boot seen by the idle loop: nothing is left to run.
  sim::end_boot(sim::BootEnd::Halt, "every task waits and nothing is scheduled");
}

// Runs while no task is ready; returns when one is.
void run_idle() {
  g_in_idle = true;
  struct Leave {
    ~Leave() { g_in_idle = false; }
  } leave;
  for (;;) {
    if (highest_ready() != &OSIdleTaskTCB) return;
    if (service()) continue;
    const uint64_t deadline = OS_SimNextDeadlineNs();
    if (sim::time_mode() == sim::TimeMode::Virtual) {
      if (deadline == UINT64_MAX) {
        if (sim::intc::deliverable() && irq_masked()) {
          sim::end_boot(sim::BootEnd::Halt, "every task waits with interrupts masked");
        }
        end_boot_from_kernel();
      }
      sim::detail::advance_to(deadline);
    } else {
      std::unique_lock<std::mutex> lock(baton_mutex());
      const uint64_t now = sim::now_ns();
      if (!g_wake && deadline > now) {
        if (deadline == UINT64_MAX) {
          idle_cv().wait(lock, [] { return g_wake; });
        } else {
          idle_cv().wait_for(lock, std::chrono::nanoseconds(deadline - now), [] { return g_wake; });
        }
      }
      g_wake = false;
    }
  }
}

void wake_idle() {
  std::lock_guard<std::mutex> lock(baton_mutex());
  g_wake = true;
  idle_cv().notify_all();
}

// Switches to the most urgent ready task; when that is the idle task, idles first.
void reschedule() {
  OS_TCB* next = highest_ready();
  if (next == OSTCBCurPtr) return;
  if (next == &OSIdleTaskTCB) {
    switch_hooks(next);
    run_idle();
    next = highest_ready();
  }
  switch_hooks(next);
  Carrier* target = carrier_of(next);
  if (target != t_self) handoff(target);
}

void reap_carriers() {
  auto done = std::stable_partition(g_carriers.begin(), g_carriers.end(), [](Carrier* c) {
    std::lock_guard<std::mutex> lock(baton_mutex());
    return !c->exited;
  });
  for (auto it = done; it != g_carriers.end(); ++it) {
    pthread_join((*it)->thread, nullptr);
    delete *it;
  }
  g_carriers.erase(done, g_carriers.end());
}

void* carrier_main(void* p) {
  auto* me = static_cast<Carrier*>(p);
  t_self = me;
  sim::detail::set_current_core(0);
  {
    std::unique_lock<std::mutex> lock(baton_mutex());
    me->at_safe_wait = true;
    me->cv.wait(lock, [me] { return g_turn == me; });
    me->at_safe_wait = false;
  }
  try {
    if (!me->exit_now) {
      me->entry(me->arg);
      // A task function must not return; deleting itself is the way out.
      OS_ERR err;
      OSTaskDel(nullptr, &err);
    }
  } catch (TaskExit&) {
  }
  Carrier* next = me->return_to;
  if (me->deleted && !me->exit_now) {
    // Still holding the CPU: give it to the most urgent task (idling first when there is none).
    OS_TCB* tcb = highest_ready();
    if (tcb == &OSIdleTaskTCB) {
      switch_hooks(tcb);
      run_idle();
      tcb = highest_ready();
    }
    switch_hooks(tcb);
    next = carrier_of(tcb);
  }
  std::lock_guard<std::mutex> lock(baton_mutex());
  me->exited = true;
  if (me->exit_now || me->deleted) {
    give_turn(next);
  }
  return nullptr;
}

Carrier* start_carrier(OS_TCB* tcb) {
  auto* c = new Carrier;
  c->tcb = tcb;
  c->entry = tcb->TaskEntryAddr;
  c->arg = tcb->TaskEntryArg;
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, kHostStack);
  if (pthread_create(&c->thread, &attr, carrier_main, c) != 0) {
    pthread_attr_destroy(&attr);
    delete c;
    return nullptr;
  }
  pthread_attr_destroy(&attr);
  g_carriers.push_back(c);
  return c;
}

void dbg_insert(OS_TCB* tcb) {
  list_insert<OS_TCB>(OSTaskDbgListPtr, nullptr, tcb, &OS_TCB::DbgNextPtr, &OS_TCB::DbgPrevPtr,
                      [](OS_TCB*) { return false; });
  ++OSTaskQty;
}

void dbg_remove(OS_TCB* tcb) {
  if (list_unlink<OS_TCB>(OSTaskDbgListPtr, nullptr, tcb, &OS_TCB::DbgNextPtr, &OS_TCB::DbgPrevPtr)) --OSTaskQty;
}

void init_tcb(OS_TCB* tcb, CPU_CHAR* name, OS_TASK_PTR task, void* arg, OS_PRIO prio, CPU_STK* stk_base,
              CPU_STK_SIZE stk_limit, CPU_STK_SIZE stk_size, OS_MSG_QTY q_size, OS_TICK quanta, void* ext,
              OS_OPT opt) {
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
      std::fill(stk_base, stk_base + stk_size, (opt & OS_OPT_TASK_STK_CLR) ? 0u : OS_STACK_FILL);
    }
    // The card's code runs on the host stack; the last known stack pointer sits as it would after
    // the task's first frame.
    const CPU_STK_SIZE used = std::min<CPU_STK_SIZE>(16, stk_size);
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

void teardown() {
  // Tasks that wait where only kernel frames lie above leave for good; the others stay parked.
  for (Carrier* c : g_carriers) {
    std::unique_lock<std::mutex> lock(baton_mutex());
    if (c->exited || c->deleted || !c->at_safe_wait) continue;
    c->exit_now = true;
    c->return_to = g_host;
    give_turn(c);
    g_host->cv.wait(lock, [] { return g_turn == g_host; });
  }
  std::vector<Carrier*> parked;
  for (Carrier* c : g_carriers) {
    bool exited;
    {
      std::lock_guard<std::mutex> lock(baton_mutex());
      exited = c->exited || c->deleted;  // a task that deleted itself is on its way out
    }
    if (exited) {
      pthread_join(c->thread, nullptr);
      delete c;
    } else {
      pthread_detach(c->thread);  // parked for good, like a task on a board that was reset
    }
  }
  g_carriers.clear();
  // Control blocks are not touched: their memory may be gone with the boot (a task's frame).
  // One left over from this boot counts as deleted in the next (see OSTaskDel).
  OSRunning = OS_STATE_OS_STOPPED;
  g_running.store(false);
  OSTCBCurPtr = nullptr;
  // Parked tasks still test the turn when their condition variable wakes them spuriously.
  std::lock_guard<std::mutex> lock(baton_mutex());
  g_turn = nullptr;
  g_turn_seen.store(nullptr);
}


void end_boot_hook() {
  // Called by sim::end_boot after the ending was recorded.
  if (!t_self || t_self->host || !g_running.load()) return;
  std::unique_lock<std::mutex> lock(baton_mutex());
  if (g_turn != t_self) return;
  give_turn(g_host);
  park_forever(lock);
}

}  // namespace

// ---- lists -----------------------------------------------------------------------------------------

namespace {
void rdy_add(OS_TCB* tcb, bool at_head) {
  OS_RDY_LIST& l = OSRdyList[tcb->Prio];
  list_insert<OS_TCB>(l.HeadPtr, &l.TailPtr, tcb, &OS_TCB::NextPtr, &OS_TCB::PrevPtr,
                      [at_head](OS_TCB*) { return !at_head; });
  ++l.NbrEntries;
  g_prio_bits |= 1ull << tcb->Prio;
}
}  // namespace

void rdy_insert(OS_TCB* tcb) { rdy_add(tcb, false); }

void rdy_remove(OS_TCB* tcb) {
  OS_RDY_LIST& l = OSRdyList[tcb->Prio];
  if (!list_unlink<OS_TCB>(l.HeadPtr, &l.TailPtr, tcb, &OS_TCB::NextPtr, &OS_TCB::PrevPtr)) return;
  if (--l.NbrEntries == 0) g_prio_bits &= ~(1ull << tcb->Prio);
}

OS_TCB* highest_ready() {
  if (g_prio_bits == 0) return &OSIdleTaskTCB;
  return OSRdyList[__builtin_ctzll(g_prio_bits)].HeadPtr;
}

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

void pend_remove(OS_TCB* tcb) {
  OS_PEND_OBJ* obj = tcb->PendObjPtr;
  if (!obj) return;
  OS_PEND_LIST& l = obj->PendList;
  if (list_unlink<OS_TCB>(l.HeadPtr, &l.TailPtr, tcb, &OS_TCB::PendNextPtr, &OS_TCB::PendPrevPtr)) --l.NbrEntries;
  tcb->PendObjPtr = nullptr;
}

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

OS_STATUS wait_end() {
  OS_TCB* me = OSTCBCurPtr;
  if (me->TaskState == OS_TASK_STATE_DEL) return OS_STATUS_PEND_ABORT;
  reschedule();
  return me->PendStatus;
}

void ready_waiter(OS_TCB* tcb, OS_STATUS status) {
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
  if (tcb->Prio == prio) return;
  const bool ready = tcb->TaskState == OS_TASK_STATE_RDY;
  if (ready) rdy_remove(tcb);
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

void recompute_prio(OS_TCB* owner) {
  OS_PRIO prio = owner->BasePrio;
  for (OS_MUTEX* m = owner->MutexGrpHeadPtr; m; m = m->MutexGrpNextPtr) {
    if (m->PendList.HeadPtr && m->PendList.HeadPtr->Prio < prio) prio = m->PendList.HeadPtr->Prio;
  }
  change_prio(owner, prio);
}

void sched() {
  if (OSRunning != OS_STATE_OS_RUNNING || OSIntNestingCtr > 0 || OSSchedLockNestingCtr > 0 || g_in_idle) return;
  if (!t_self || g_turn != t_self) return;
  reschedule();
}

bool caller_ok() {
  if (sim::current_core() != 0) return false;
  if (!g_running.load()) return true;
  if (!t_self) return false;
  std::lock_guard<std::mutex> lock(baton_mutex());
  return g_turn == t_self;
}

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

void set_unwind_safe(bool safe) {
  if (t_self) t_self->unwind_safe = safe;
}
uint32_t boot_gen() { return g_gen; }


}  // namespace os

using namespace os;

// ---- kernel ------------------------------------------------------------------------------------------

void OSInit(OS_ERR* p_err) {
  if (OSRunning == OS_STATE_OS_RUNNING) {
    *p_err = OS_ERR_OS_RUNNING;
    return;
  }
  ++g_gen;
  OSTCBCurPtr = OSTCBHighRdyPtr = nullptr;
  OSPrioCur = OSPrioHighRdy = 0;
  OSIntNestingCtr = 0;
  OSSchedLockNestingCtr = 0;
  std::memset(OSRdyList, 0, sizeof OSRdyList);
  OSTaskDbgListPtr = nullptr;
  OSTaskQty = 0;
  OSTaskCtxSwCtr = 0;
  OSTickCtr = 0;
  OS_TLS_NextAvailID = 0;
  g_prio_bits = 0;
  g_tick_head = nullptr;
  g_masked0 = false;
  g_in_idle = false;
  sim::detail::set_wakeup(wake_idle);
  sim::detail::set_end_boot_hook(end_boot_hook);

  *p_err = OS_ERR_NONE;
  OS_TLS_Init(p_err);
  if (*p_err != OS_ERR_NONE) return;

  make_internal(&OSIdleTaskTCB, "uC/OS-III Idle Task", OS_CFG_IDLE_TASK_PRIO, OS_TASK_STATE_RDY);
  rdy_insert(&OSIdleTaskTCB);  // always ready, as on the card
  make_internal(&OSTickTaskTCB, "uC/OS-III Tick Task", OS_CFG_TICK_TASK_PRIO, OS_TASK_STATE_PEND);
  OSTickTaskTCB.PendOn = OS_TASK_PEND_ON_TASK_SEM;
  make_internal(&OSStatTaskTCB, "uC/OS-III Stat Task", OS_CFG_STAT_TASK_PRIO, OS_TASK_STATE_DLY);
  tmr_init();
}

void OSStart(OS_ERR* p_err) {
  if (OSRunning == OS_STATE_OS_RUNNING) {
    *p_err = OS_ERR_OS_RUNNING;
    return;
  }
  if (g_host == nullptr) g_host = new Carrier;
  g_host->host = true;
  t_self = g_host;
  OSRunning = OS_STATE_OS_RUNNING;
  g_running.store(true);
  *p_err = OS_ERR_NONE;

  OS_TCB* first = highest_ready();
  if (first == &OSIdleTaskTCB) {
    OSRunning = OS_STATE_OS_STOPPED;
    g_running.store(false);
    sim::detail::record_boot_end(sim::BootEnd::Halt, "no task to run");
    return;
  }
  switch_hooks(first);
  {
    std::unique_lock<std::mutex> lock(baton_mutex());
    give_turn(carrier_of(first));
    g_host->cv.wait(lock, [] { return g_turn == g_host; });
  }
  teardown();
}

namespace {
bool sched_lock_allowed(OS_ERR* p_err) {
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
  if (OSSchedLockNestingCtr == 0) {
    *p_err = OS_ERR_SCHED_NOT_LOCKED;
    return;
  }
  *p_err = --OSSchedLockNestingCtr > 0 ? OS_ERR_SCHED_LOCKED : OS_ERR_NONE;
  if (OSSchedLockNestingCtr == 0) sched();
}

void OSIntEnter(void) {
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
  if (prio >= OS_CFG_PRIO_MAX - 1) {
    *p_err = OS_ERR_PRIO_INVALID;
    return;
  }
  reap_carriers();
  init_tcb(p_tcb, p_name, p_task, p_arg, prio, p_stk_base, stk_limit, stk_size, q_size, time_quanta, p_ext, opt);
  Carrier* c = start_carrier(p_tcb);
  if (!c) {
    *p_err = OS_ERR_TASK_INVALID;
    return;
  }
  p_tcb->HostPtr = c;
  OS_TLS_TaskCreate(p_tcb);
  dbg_insert(p_tcb);
  p_tcb->TaskState = OS_TASK_STATE_RDY;
  rdy_insert(p_tcb);
  *p_err = OS_ERR_NONE;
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
  if (self && OSSchedLockNestingCtr > 0) {
    *p_err = OS_ERR_SCHED_LOCKED;
    return;
  }
  if (p_tcb->TaskState == OS_TASK_STATE_RDY) rdy_remove(p_tcb);
  const bool was_mutex = p_tcb->PendOn == OS_TASK_PEND_ON_MUTEX && p_tcb->PendObjPtr;
  OS_TCB* owner = was_mutex ? reinterpret_cast<OS_MUTEX*>(p_tcb->PendObjPtr)->OwnerTCBPtr : nullptr;
  pend_remove(p_tcb);
  tick_remove(p_tcb);
  if (owner) recompute_prio(owner);
  release_mutexes(p_tcb);
  OS_TLS_TaskDel(p_tcb);
  dbg_remove(p_tcb);
  p_tcb->TaskState = OS_TASK_STATE_DEL;
  p_tcb->PendOn = OS_TASK_PEND_ON_NOTHING;
  Carrier* c = carrier_of(p_tcb);
  p_tcb->HostPtr = nullptr;
  if (c) c->tcb = nullptr;
  *p_err = OS_ERR_NONE;
  if (self) {
    // Its frames unwind while it still holds the CPU; the carrier then passes the CPU on.
    t_self->deleted = true;
    throw TaskExit{};
  }
  if (c) {
    // A task that never ran, or waits inside the kernel's own code, leaves at once; one stopped
    // inside its code stays parked, never to run again, as on the card, where its stack would
    // simply be reused.
    bool leave;
    {
      std::lock_guard<std::mutex> lock(baton_mutex());
      leave = c->at_safe_wait && !c->exited;
      if (leave) {
        c->exit_now = true;
        c->return_to = t_self;
      }
    }
    if (leave) handoff(c);
  }
  sched();
}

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
  wait_begin(nullptr, OS_TASK_PEND_ON_NOTHING, dly);
  wait_end();
  *p_err = OS_ERR_NONE;
}

OS_TICK OSTimeGet(OS_ERR* p_err) {
  *p_err = OS_ERR_NONE;
  if (caller_ok() && OSRunning == OS_STATE_OS_RUNNING) OS_SimSafePoint();
  return static_cast<OS_TICK>(current_tick());
}

// ---- processor port ------------------------------------------------------------------------------------

CPU_SR CPU_SR_Save(void) {
  bool& masked = sim::current_core() == 0 ? g_masked0 : t_masked_other;
  const CPU_SR was = masked ? 1u : 0u;
  masked = true;
  return was;
}

void CPU_SR_Restore(CPU_SR sr) {
  bool& masked = sim::current_core() == 0 ? g_masked0 : t_masked_other;
  masked = sr != 0;
  if (!masked) OS_SimSafePoint();
}

// ---- simulated board -------------------------------------------------------------------------------------

void OS_SimSafePoint(void) {
  // Not inside the simulated hardware's own work (an event, a model): a switch there would
  // suspend the device halfway.
  if (sim::current_core() != 0 || sim::detail::in_device_code()) return;
  if (!g_running.load()) {
    sim::detail::run_due_events();
    return;
  }
  if (!t_self || t_self->host) return;  // the board's time belongs to the CPU's holder
  {
    std::lock_guard<std::mutex> lock(baton_mutex());
    if (g_turn != t_self) return;
  }
  service();
  sched();
}

CPU_BOOLEAN OS_SimOnCpu(void) {
  if (!g_running.load() || !t_self || t_self->host) return DEF_FALSE;
  std::lock_guard<std::mutex> lock(baton_mutex());
  return g_turn == t_self ? DEF_TRUE : DEF_FALSE;
}

CPU_INT64U OS_SimNextDeadlineNs(void) {
  uint64_t deadline = sim::detail::next_event_ns();
  if (OS_SimOnCpu() && g_tick_head && !irq_masked()) deadline = std::min(deadline, g_tick_head->TickMatch * kNsPerTick);
  return deadline;
}

CPU_BOOLEAN OS_SimKernelRunning(void) { return g_running.load() ? DEF_TRUE : DEF_FALSE; }

CPU_BOOLEAN OS_SimIrqMasked(void) { return irq_masked() ? DEF_TRUE : DEF_FALSE; }

CPU_INT32U OS_SimBootGen(void) { return g_gen; }

void OS_SimLeaveBoot(void) {
  Carrier* me = t_self;
  if (!me || me->host || !g_running.load()) throw TaskExit{};
  std::lock_guard<std::mutex> lock(baton_mutex());
  me->exit_now = true;
  me->return_to = g_host;
  throw TaskExit{};
}
