/*
 * Models a timer and a watchdog as down counters. A running counter is not ticked: reads compute
 * its value from the start value, the board time elapsed since then and the prescaler, while a
 * scheduled event marks the next zero. Writes to load, counter or control go through setCounter,
 * which starts that computation afresh and replaces the event. The event lands in expire, which
 * records it and may raise an interrupt or end the boot.
 */
#include "sim/models/a9timer/a9timer.h"

#include <algorithm>
#include <stdexcept>

#include "sim/board.h"

namespace sim::a9timer {

namespace {
// A prescaler field of 0 divides by 1 and 0xFF by 256, so the result is never zero.
uint64_t divider(uint32_t control) { return ((control >> 8) & 0xFF) + 1; }

// Board time of n counter ticks with the control's prescaler, and back.
uint64_t ticksToNs(uint64_t ticks, uint32_t control) {
  // Needs 128 bits: a full 32-bit count with divider 256 is about 1.1e21 before the division.
  return static_cast<uint64_t>((static_cast<unsigned __int128>(ticks) * divider(control) * 1000000000u) / kPeriphHz);
}

uint64_t nsToTicks(uint64_t ns, uint32_t control) {
  return static_cast<uint64_t>((static_cast<unsigned __int128>(ns) * kPeriphHz) / (1000000000u * divider(control)));
}
}  // namespace

A9Timers::~A9Timers() {
  std::lock_guard<std::mutex> lock(mutex_);
  // Pending events capture this, so they must not outlive the object.
  for (Counter* c : {&timer_, &watchdog_}) {
    if (c->pending != 0) cancel(c->pending);
  }
}

uint32_t A9Timers::current(const Counter& c) const {
  if ((c.control & kEnable) == 0) return static_cast<uint32_t>(c.startValue);
  const uint64_t ticks = nsToTicks(now_ns() - c.startNs, c.control);
  if (ticks <= c.startValue) return static_cast<uint32_t>(c.startValue - ticks);
  if ((c.control & kAutoReload) == 0) return 0;
  // After zero the counter reloads on the next tick: zeros come every load + 1 ticks.
  const uint64_t period = uint64_t{c.load} + 1;
  // With load 3 and start value 3 the period is 4: tick 3 reads 0, tick 4 has r = 1 and reads 3,
  // tick 7 reads 0 again.
  const uint64_t r = (ticks - c.startValue) % period;
  return r == 0 ? 0 : static_cast<uint32_t>(period - r);
}

void A9Timers::setCounter(Counter& c, uint32_t value) {
  c.startValue = value;
  c.startNs = now_ns();
  if (value != 0) {
    c.nextZeroTick = value;
  } else {
    // Setting the counter to 0 does not count as reaching zero: with auto-reload the first event
    // comes load + 1 ticks later, otherwise none comes.
    c.nextZeroTick = (c.control & kAutoReload) != 0 ? uint64_t{c.load} + 1 : UINT64_MAX;
  }
  schedule(c);
}

// Call with mutex_ held. Taking the clock's lock inside it cannot deadlock with expire, because
// the clock runs callbacks with its own lock released.
void A9Timers::schedule(Counter& c) {
  if (c.pending != 0) cancel(c.pending);
  c.pending = 0;
  if ((c.control & kEnable) == 0 || c.nextZeroTick == UINT64_MAX) return;
  const bool watchdog = &c == &watchdog_;
  const uint64_t at = c.startNs + ticksToNs(c.nextZeroTick, c.control);
  c.pending = schedule_at(std::max(at, now_ns()), [this, watchdog] { expire(watchdog); });
}

void A9Timers::expire(bool watchdog) {
  bool irq = false;
  bool reset = false;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    Counter& c = watchdog ? watchdog_ : timer_;
    c.pending = 0;
    c.event = true;
    ++c.expiries;
    irq = (c.control & kIrqEnable) != 0;
    reset = watchdog && (c.control & kWatchdogMode) != 0;
    if (reset) {
      resetStatus_ = true;
    } else if ((c.control & kAutoReload) != 0) {
      // Counted from the unchanged startNs, so late delivery does not add up: start and load of
      // 999 give zeros at ticks 999, 1999 and 2999.
      c.nextZeroTick += uint64_t{c.load} + 1;
      schedule(c);
    }
  }
  // Must come after the lock is released, since end_boot does not return here; a watchdog reset
  // therefore raises no interrupt.
  if (reset) end_boot(BootEnd::Restart, "private watchdog expired");
  if (irq) raise_interrupt(watchdog ? kWatchdogIrq : kTimerIrq);
}

uint32_t A9Timers::read(uint32_t offset, unsigned width) {
  if (width != 4 || (offset & 3) != 0) throw std::runtime_error("A9 timers: registers take aligned 32-bit accesses");
  std::lock_guard<std::mutex> lock(mutex_);
  if (offset == kWdResetStatus) return resetStatus_ ? 1 : 0;
  if (offset == kWdDisable) return 0;
  Counter& c = block(offset);
  switch (offset % kWatchdogBlock) {
    case kLoad:
      return c.load;
    case kCounter:
      // Lets time pass before the value is computed, so a loop polling the counter in virtual mode
      // makes progress.
      elapse(10);
      return current(c);
    case kControl:
      return c.control;
    case kIntStatus:
      elapse(10);
      return c.event ? 1 : 0;
    default:
      return 0;
  }
}

void A9Timers::write(uint32_t offset, uint32_t value, unsigned width) {
  if (width != 4 || (offset & 3) != 0) throw std::runtime_error("A9 timers: registers take aligned 32-bit accesses");
  std::lock_guard<std::mutex> lock(mutex_);
  if (offset == kWdResetStatus) {
    if ((value & 1) != 0) resetStatus_ = false;
    return;
  }
  if (offset == kWdDisable) {
    // Watchdog mode ends only when 0x12345678 and then 0x87654321 are written here in a row;
    // another value written to this register in between disarms the sequence.
    if (value == 0x87654321 && disableArmed_) watchdog_.control &= ~kWatchdogMode;
    disableArmed_ = value == 0x12345678;
    return;
  }
  Counter& c = block(offset);
  switch (offset % kWatchdogBlock) {
    case kLoad:
      c.load = value;
      setCounter(c, value);
      return;
    case kCounter:
      setCounter(c, value);
      return;
    case kControl: {
      // Taken before the control changes, because current() needs the old enable bit and
      // prescaler; counting then goes on from this value under the new ones.
      const uint32_t held = current(c);
      uint32_t control = value & 0xFF07;
      if (&c == &watchdog_) control |= (value | c.control) & kWatchdogMode;  // only the disable sequence clears it
      c.control = control;
      setCounter(c, held);
      return;
    }
    case kIntStatus:
      // Writing 1 clears the event flag; writing 0 leaves it as it is.
      if ((value & 1) != 0) c.event = false;
      return;
    default:
      return;
  }
}

uint64_t A9Timers::expiries(bool watchdog) const {
  std::lock_guard<std::mutex> lock(mutex_);
  return watchdog ? watchdog_.expiries : timer_.expiries;
}

}  // namespace sim::a9timer
