/*
 * Keeps board time and the queue of events that fire on it. In virtual mode time is a counter
 * moved by elapse, advance_to and reset_clock; in real mode it is read from the steady clock.
 * Scheduling and cancelling change the queue under one mutex and republish the earliest due time
 * in an atomic, so run_due_events can return early without the lock. Callbacks run with the mutex
 * released, so they may schedule or cancel events themselves.
 */
#include "sim/clock.h"

#include <atomic>
#include <chrono>
#include <map>
#include <mutex>

#include "sim/core.h"
#include "sim/intc.h"

namespace sim {
namespace {

using WallClock = std::chrono::steady_clock;

std::atomic<uint64_t> g_now{0};
std::atomic<TimeMode> g_mode{TimeMode::Virtual};
WallClock::time_point g_wall0 = WallClock::now();

std::mutex& events_mutex() {
  static auto* m = new std::mutex;  // never destroyed: host threads may outlive static destruction
  return *m;
}
// Keyed by (time, id): events due at the same time run in the order they were scheduled.
std::map<std::pair<uint64_t, EventId>, std::function<void()>> g_events;
// Gives the due time for an id, so cancel can rebuild the full key of g_events; the two maps gain
// and lose entries together.
std::map<EventId, uint64_t> g_event_time;
// Not rewound by reset_clock, so an id kept from an earlier boot cannot cancel a new event.
EventId g_next_id = 1;
std::atomic<uint64_t> g_next_event{UINT64_MAX};
std::atomic<bool> g_running_events{false};
std::atomic<void (*)()> g_wakeup{nullptr};

// Call with the events mutex held after each change to g_events, or the unlocked check in
// run_due_events works from a stale time.
void refresh_next_locked() {
  g_next_event.store(g_events.empty() ? UINT64_MAX : g_events.begin()->first.first);
}

uint64_t wall_ns() {
  return static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(WallClock::now() - g_wall0).count());
}

}  // namespace

uint64_t now_ns() {
  if (g_mode.load(std::memory_order_relaxed) == TimeMode::Real) return wall_ns();
  return g_now.load(std::memory_order_relaxed);
}

uint64_t global_timer_count() {
  const uint64_t ns = now_ns();
  // Whole microseconds are scaled first, then the rest: 2500 ns gives 2 * 325 + 500 * 325 / 1000 =
  // 650 + 162 = 812 counts.
  return (ns / 1000) * 325 + (ns % 1000) * 325 / 1000;  // no overflow for centuries of board time
}

void elapse(uint64_t ns) {
  if (g_mode.load(std::memory_order_relaxed) == TimeMode::Virtual) g_now.fetch_add(ns, std::memory_order_relaxed);
}

EventId schedule_at(uint64_t when_ns, std::function<void()> fn) {
  EventId id;
  {
    detail::DeviceScope scope;
    std::lock_guard<std::mutex> lock(events_mutex());
    id = g_next_id++;
    g_events.emplace(std::make_pair(when_ns, id), std::move(fn));
    g_event_time.emplace(id, when_ns);
    refresh_next_locked();
  }
  detail::wakeup();
  return id;
}

void cancel(EventId id) {
  detail::DeviceScope scope;
  std::function<void()> dropped;  // destroyed outside the lock: it may own a model's state
  {
    std::lock_guard<std::mutex> lock(events_mutex());
    auto t = g_event_time.find(id);
    if (t == g_event_time.end()) return;
    auto e = g_events.find(std::make_pair(t->second, id));
    if (e != g_events.end()) {
      dropped = std::move(e->second);
      g_events.erase(e);
    }
    g_event_time.erase(t);
    refresh_next_locked();
  }
}

void set_time_mode(TimeMode mode) { g_mode.store(mode); }
TimeMode time_mode() { return g_mode.load(); }

namespace detail {

void reset_clock() {
  DeviceScope scope;
  // Keeps the old callbacks alive until the lock is released, since destroying one may run code
  // that calls cancel and needs the same mutex.
  decltype(g_events) dropped;
  {
    std::lock_guard<std::mutex> lock(events_mutex());
    dropped.swap(g_events);
    g_event_time.clear();
    refresh_next_locked();
  }
  g_now.store(0);
  g_wall0 = WallClock::now();
  g_running_events.store(false);  // a boot may have ended inside an event
}

uint64_t next_event_ns() { return g_next_event.load(std::memory_order_relaxed); }

void advance_to(uint64_t ns) {
  if (g_mode.load(std::memory_order_relaxed) != TimeMode::Virtual) return;
  uint64_t cur = g_now.load(std::memory_order_relaxed);
  // A failed exchange reloads cur, so the loop also ends when another thread has already moved
  // time to ns or past it.
  while (cur < ns && !g_now.compare_exchange_weak(cur, ns, std::memory_order_relaxed)) {
  }
}

bool run_due_events() {
  if (g_next_event.load(std::memory_order_relaxed) > now_ns()) return false;
  bool expected = false;
  if (!g_running_events.compare_exchange_strong(expected, true)) return false;
  // Clears the flag on each way out, including an exception thrown by a callback.
  struct Clear {
    ~Clear() { g_running_events.store(false); }
  } clear;
  DeviceScope scope;
  bool ran = false;
  for (;;) {
    std::function<void()> fn;
    {
      std::lock_guard<std::mutex> lock(events_mutex());
      // Time is read again each round, so an event that a callback schedules for now or earlier
      // runs in this same call.
      if (g_events.empty() || g_events.begin()->first.first > now_ns()) break;
      auto first = g_events.begin();
      fn = std::move(first->second);
      g_event_time.erase(first->first.second);
      g_events.erase(first);
      refresh_next_locked();
    }
    ran = true;
    fn();
  }
  return ran;
}

void set_wakeup(void (*fn)()) { g_wakeup.store(fn); }

void wakeup() {
  if (auto fn = g_wakeup.load()) fn();
}

}  // namespace detail
}  // namespace sim
