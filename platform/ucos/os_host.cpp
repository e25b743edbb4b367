// The host threads that carry the tasks, and board time.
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
#include <chrono>
#include <sched.h>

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
  uint64_t given_ns = 0;   // host time the baton last came to this thread
  // After a hand-over: how often the baton came back soon (of 256, averaged) and how soon then.
  unsigned soon_share = 0;
  uint64_t soon_ns = 0;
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
std::atomic<bool> g_idle_sleeps{false};  // the idle loop waits for the wall clock: no turn comes soon
std::atomic<bool> g_running{false};  // OSRunning, for threads that do not hold the CPU
bool g_wake = false;        // guarded by baton_mutex
Carrier* g_host = nullptr;
std::vector<Carrier*> g_carriers;  // carriers of this boot that may still have a thread
bool g_in_idle = false;
bool g_masked0 = false;  // interrupt mask of core 0
thread_local Carrier* t_self = nullptr;
thread_local bool t_masked_other = false;  // interrupt mask of a thread on another core

Carrier* carrier_of(OS_TCB* tcb) { return static_cast<Carrier*>(tcb->HostPtr); }

[[noreturn]] void park_forever(std::unique_lock<std::mutex>& lock) {
  Carrier* me = t_self;
  for (;;) me->cv.wait(lock);
}

uint64_t host_ns() {
  return uint64_t(std::chrono::duration_cast<std::chrono::nanoseconds>(
                      std::chrono::steady_clock::now().time_since_epoch())
                      .count());
}

void give_turn(Carrier* target) {
  target->given_ns = host_ns();
  g_turn = target;
  g_turn_seen.store(target, std::memory_order_release);
  target->cv.notify_one();
}

// Spinning before sleeping pays only when the partner can run on another CPU meanwhile; on one
// CPU the spin would only keep the partner from running.
bool spin_pays() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) != 0) return false;
  return CPU_COUNT(&set) > 1;
}
thread_local const bool t_spin = spin_pays();  // per thread: threads inherit the affinity they start with

// A thread woken from its condition variable costs the host some microseconds; a spin costs a CPU
// for as long as it lasts. A baton back within this much counts as back soon.
constexpr uint64_t kSoonNs = 20000;

// How long to spin for the baton: twice the time it takes when it comes back soon, if it mostly
// has lately (three times in four); otherwise nothing.
uint64_t spin_budget(const Carrier* me) {
  if (!t_spin || me->soon_share < 192) return 0;
  return std::max<uint64_t>(2 * me->soon_ns, 1000);
}

void count_time_away(Carrier* me, uint64_t away) {
  const bool soon = away <= kSoonNs;
  me->soon_share = (7 * me->soon_share + (soon ? 256 : 0)) / 8;
  if (soon) me->soon_ns = (7 * me->soon_ns + away) / 8;
}

// Passes the baton to target and waits for it to come back. A ping-pong between two tasks on two
// CPUs may bring it back sooner than a sleeping thread wakes: spin for as long as that has lately
// taken, unless the board idles on the wall clock; otherwise sleep on the condition variable at once.
void handoff(Carrier* target) {
  Carrier* me = t_self;
  std::unique_lock<std::mutex> lock(baton_mutex());
  give_turn(target);
  const uint64_t left = target->given_ns;
  const uint64_t budget = spin_budget(me);
  me->at_safe_wait = me->unwind_safe;
  lock.unlock();
  if (budget > 0) {
    for (unsigned i = 1; g_turn_seen.load(std::memory_order_acquire) != me; ++i) {
      __builtin_ia32_pause();
      if (i % 8 == 0 && (g_idle_sleeps.load(std::memory_order_relaxed) || host_ns() - left >= budget)) break;
    }
  } else if (!t_spin) {
    sched_yield();  // the partner runs now, on this CPU, and may hand the turn straight back
  }
  lock.lock();
  me->cv.wait(lock, [me] { return g_turn == me; });
  count_time_away(me, me->given_ns - left);  // spent spinning or asleep: the partners' time alone
  me->at_safe_wait = false;
  if (me->exit_now) throw TaskExit{};
}

bool irq_masked() { return sim::current_core() == 0 ? g_masked0 : t_masked_other; }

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
        g_idle_sleeps.store(true, std::memory_order_relaxed);
        if (deadline == UINT64_MAX) {
          idle_cv().wait(lock, [] { return g_wake; });
        } else {
          idle_cv().wait_for(lock, std::chrono::nanoseconds(deadline - now), [] { return g_wake; });
        }
        g_idle_sleeps.store(false, std::memory_order_relaxed);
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

}  // namespace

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

namespace {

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

void host_init() {
  // Made here, outside every lock: their first construction allocates, and the card's allocator
  // asks the kernel, which takes the baton lock.
  baton_mutex();
  idle_cv();
  g_masked0 = false;
  g_in_idle = false;
  sim::detail::set_wakeup(wake_idle);
  sim::detail::set_end_boot_hook(end_boot_hook);
}

bool host_start_task(OS_TCB* tcb) {
  reap_carriers();
  Carrier* c = start_carrier(tcb);
  if (!c) return false;
  tcb->HostPtr = c;
  return true;
}

void host_task_deleted(OS_TCB* tcb, bool self) {
  Carrier* c = carrier_of(tcb);
  tcb->HostPtr = nullptr;
  if (c) c->tcb = nullptr;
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
}

bool host_may_switch() { return !g_in_idle && t_self && g_turn == t_self; }

bool caller_ok() {
  if (sim::current_core() != 0) return false;
  if (!g_running.load()) return true;
  if (!t_self) return false;
  std::lock_guard<std::mutex> lock(baton_mutex());
  return g_turn == t_self;
}

void set_unwind_safe(bool safe) {
  if (t_self) t_self->unwind_safe = safe;
}

}  // namespace os

using namespace os;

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
  if (OS_SimOnCpu() && !irq_masked()) deadline = std::min(deadline, next_tick_ns());
  return deadline;
}

CPU_BOOLEAN OS_SimKernelRunning(void) { return g_running.load() ? DEF_TRUE : DEF_FALSE; }

CPU_BOOLEAN OS_SimIrqMasked(void) { return irq_masked() ? DEF_TRUE : DEF_FALSE; }

CPU_INT32U OS_SimBootGen(void) { return boot_gen(); }

void OS_SimLeaveBoot(void) {
  Carrier* me = t_self;
  if (!me || me->host || !g_running.load()) throw TaskExit{};
  std::lock_guard<std::mutex> lock(baton_mutex());
  me->exit_now = true;
  me->return_to = g_host;
  throw TaskExit{};
}
