// Board time. Virtual by default: when every task is blocked the kernel jumps to the next deadline
// (a task's time-out or a scheduled device event); in real-time mode it follows the wall clock.
#pragma once

#include <cstdint>
#include <functional>

namespace sim {

// Board time in nanoseconds since power-on.
uint64_t now_ns();

// A busy wait makes progress: each read of the global timer or of a polled status register
// lets a little board time pass.
void elapse(uint64_t ns);

using EventId = uint64_t;

// Runs fn in interrupt context once board time reaches when_ns (device completions, watchdog
// expiry, timer interrupts). Cancelling an event that already ran does nothing.
EventId schedule_at(uint64_t when_ns, std::function<void()> fn);
void cancel(EventId id);

// Raises a numbered interrupt source of the interrupt controller.
void raise_interrupt(unsigned irq);

}  // namespace sim
