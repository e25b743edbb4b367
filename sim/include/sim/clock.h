// Board time. Virtual by default: when every task is blocked the kernel jumps to the next deadline
// (a task's time-out or a scheduled device event); in real-time mode it follows the wall clock.
#pragma once

#include <cstdint>
#include <functional>

namespace sim {

// Board time in nanoseconds since power-on.
uint64_t now_ns();

// The processor's global timer: 325 counts per microsecond of board time.
uint64_t global_timer_count();

// A busy wait makes progress: each read of the global timer or of a polled status register
// lets a little board time pass. In real-time mode board time is the wall clock and this does nothing.
void elapse(uint64_t ns);

using EventId = uint64_t;

// Runs fn once board time reaches when_ns (device completions, watchdog expiry, timer interrupts).
// Events are the devices' own doings: they run between task slices whatever the processor's
// interrupt mask, must not block or call the kernel, and reach the processor through
// raise_interrupt. Events due at the same time run in the order they were scheduled.
// Cancelling an event that already ran does nothing.
EventId schedule_at(uint64_t when_ns, std::function<void()> fn);
void cancel(EventId id);

// Raises a numbered interrupt source of the interrupt controller (see sim/intc.h). Safe from any
// host thread.
void raise_interrupt(unsigned irq);

enum class TimeMode { Virtual, Real };
void set_time_mode(TimeMode mode);
TimeMode time_mode();

namespace detail {
// Board time back to 0, every event dropped (a new boot).
void reset_clock();
// Time of the earliest event, UINT64_MAX when none.
uint64_t next_event_ns();
// Virtual time: moves board time forward to ns (never back). Real time: does nothing.
void advance_to(uint64_t ns);
// Runs every event that is due; returns whether one ran. Not reentrant: a nested call does nothing.
bool run_due_events();
// Called (from any thread) when something the idle loop waits for may have happened.
void set_wakeup(void (*fn)());
void wakeup();
}  // namespace detail

}  // namespace sim
