/*
 * Holds the state of the interrupt sources and picks which handler runs next. raise_interrupt
 * marks a source pending and wakes the idle loop; dispatch_one takes the most urgent eligible
 * source, turns it from pending to active and calls its handler without the lock. An active source
 * is not picked again until dispatch_one, eoi or reset clears that flag. One mutex guards the
 * sources.
 */
#include "sim/intc.h"

#include <array>
#include <atomic>
#include <cstdio>
#include <mutex>

#include "sim/clock.h"

namespace sim {
namespace intc {
namespace {

struct Source {
  Handler handler = nullptr;
  void* arg = nullptr;
  bool enabled = false;
  bool pending = false;
  bool active = false;
  bool handler_ends = false;
  uint8_t priority = 0xA0;
  uint64_t delivered = 0;
};

// Sources are raised from any host thread (a wire's reader in real time); everything else happens
// on the thread that holds the CPU.
std::mutex& mutex() {
  static auto* m = new std::mutex;
  return *m;
}
std::array<Source, kSources> g_src;
// True while some source is pending, even one that is disabled or active; written under the mutex,
// read without it.
std::atomic<bool> g_any_pending{false};  // fast path for the check after every register access

// Call with the mutex held. The null for an unknown number becomes no change in update and a zero
// value in query.
Source* source(unsigned irq) {
  if (irq >= kSources) {
    std::fprintf(stderr, "sim: interrupt source %u does not exist\n", irq);
    return nullptr;
  }
  return &g_src[irq];
}

// Changes a source under the lock; wake tells the idle loop that it may have work now.
template <typename Change>
void update(unsigned irq, Change change, bool wake = false) {
  {
    std::lock_guard<std::mutex> lock(mutex());
    if (Source* s = source(irq)) change(*s);
  }
  if (wake) detail::wakeup();
}

template <typename Read>
auto query(unsigned irq, Read read) {
  std::lock_guard<std::mutex> lock(mutex());
  Source* s = source(irq);
  return s ? read(*s) : decltype(read(*s)){};
}

}  // namespace

void connect(unsigned irq, Handler handler, void* arg) {
  update(irq, [&](Source& s) {
    s.handler = handler;
    s.arg = arg;
  });
}

void disconnect(unsigned irq) { connect(irq, nullptr, nullptr); }
// Wakes the idle loop because a source raised while disabled stays pending and may become
// deliverable here.
void enable(unsigned irq) { update(irq, [](Source& s) { s.enabled = true; }, true); }
void disable(unsigned irq) { update(irq, [](Source& s) { s.enabled = false; }); }
bool is_enabled(unsigned irq) { return query(irq, [](const Source& s) { return s.enabled; }); }
void set_priority(unsigned irq, uint8_t priority) { update(irq, [=](Source& s) { s.priority = priority; }); }
void set_handler_ends(unsigned irq, bool ends) { update(irq, [=](Source& s) { s.handler_ends = ends; }); }
// Wakes for the same reason: the source may have been raised again while it was active.
void eoi(unsigned irq) { update(irq, [](Source& s) { s.active = false; }, true); }
bool is_pending(unsigned irq) { return query(irq, [](const Source& s) { return s.pending; }); }
uint64_t delivered(unsigned irq) { return query(irq, [](const Source& s) { return s.delivered; }); }

namespace {
// Call with the mutex held. The strict comparison lets the lower number win a tie: with 5 and 9
// both at 0xA0, 5 is returned.
int most_urgent_locked() {
  int best = -1;
  for (unsigned i = 0; i < kSources; ++i) {
    const Source& s = g_src[i];
    if (s.pending && s.enabled && !s.active && s.handler &&
        (best < 0 || s.priority < g_src[static_cast<unsigned>(best)].priority)) {
      best = static_cast<int>(i);
    }
  }
  return best;
}
}  // namespace

bool deliverable() {
  if (!g_any_pending.load(std::memory_order_acquire)) return false;
  std::lock_guard<std::mutex> lock(mutex());
  return most_urgent_locked() >= 0;
}

bool dispatch_one() {
  Handler handler;
  void* arg;
  unsigned irq;
  {
    std::lock_guard<std::mutex> lock(mutex());
    int best = most_urgent_locked();
    if (best < 0) return false;
    irq = static_cast<unsigned>(best);
    Source& s = g_src[irq];
    // Cleared before the handler runs, so a raise during the handler is kept and leads to another
    // delivery.
    s.pending = false;
    s.active = true;
    bool any = false;
    for (const Source& o : g_src) any = any || o.pending;
    g_any_pending.store(any);
    ++s.delivered;
    handler = s.handler;
    arg = s.arg;
  }
  handler(arg);
  std::lock_guard<std::mutex> lock(mutex());
  // The mode is read after the handler, so a change the handler makes to it counts for this
  // delivery.
  if (!g_src[irq].handler_ends) g_src[irq].active = false;
  return true;
}

void reset() {
  std::lock_guard<std::mutex> lock(mutex());
  g_src.fill(Source{});
  g_any_pending.store(false);
}

}  // namespace intc

void raise_interrupt(unsigned irq) {
  {
    std::lock_guard<std::mutex> lock(intc::mutex());
    if (intc::Source* s = intc::source(irq)) {
      s->pending = true;
      intc::g_any_pending.store(true, std::memory_order_release);
    }
  }
  detail::wakeup();
}

}  // namespace sim
