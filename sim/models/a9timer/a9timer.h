// The Cortex-A9 private timer and watchdog of the first core (0xF8F00600..0xF8F0063F). Each block
// has load, counter, control (enable, auto-reload, interrupt enable, 8-bit prescaler; the watchdog
// also has its watchdog-mode bit) and interrupt status registers; both count down at PERIPHCLK
// (half the CPU clock, 325 MHz here) divided by prescaler + 1. At zero the event flag is set, the
// interrupt (29 timer, 30 watchdog) is raised when enabled, and with auto-reload the counter
// starts again from the load value, otherwise it stays at zero. Writing the load register also
// writes the counter. In watchdog mode zero resets the board; only the disable sequence
// (0x12345678 then 0x87654321 to the disable register) leaves that mode.
#pragma once

#include <cstdint>
#include <mutex>

#include "sim/bus.h"
#include "sim/clock.h"

namespace sim::a9timer {

constexpr uint32_t kBase = 0xF8F00600;
constexpr uint32_t kSize = 0x40;

// Offsets of each block's registers from the block's start.
constexpr uint32_t kLoad = 0x0;
constexpr uint32_t kCounter = 0x4;
constexpr uint32_t kControl = 0x8;
constexpr uint32_t kIntStatus = 0xC;
constexpr uint32_t kTimerBlock = 0x00;
constexpr uint32_t kWatchdogBlock = 0x20;
constexpr uint32_t kWdResetStatus = 0x30;
constexpr uint32_t kWdDisable = 0x34;

constexpr uint32_t kEnable = 1u << 0;
constexpr uint32_t kAutoReload = 1u << 1;
constexpr uint32_t kIrqEnable = 1u << 2;
constexpr uint32_t kWatchdogMode = 1u << 3;

constexpr unsigned kTimerIrq = 29;
constexpr unsigned kWatchdogIrq = 30;
constexpr uint64_t kPeriphHz = 325000000;

class A9Timers : public Device {
 public:
  A9Timers() = default;
  ~A9Timers() override;

  uint32_t read(uint32_t offset, unsigned width) override;
  void write(uint32_t offset, uint32_t value, unsigned width) override;

  // Read side for tests: how often each block reached zero.
  uint64_t expiries(bool watchdog) const;

 private:
  struct Counter {
    uint32_t load = 0;
    uint32_t control = 0;
    bool event = false;
    uint64_t startValue = 0;      // counter value at startNs; the value held while disabled
    uint64_t startNs = 0;
    uint64_t nextZeroTick = 0;    // ticks after startNs of the next zero, UINT64_MAX for none
    EventId pending = 0;
    uint64_t expiries = 0;
  };

  Counter& block(uint32_t offset) { return offset >= kWatchdogBlock ? watchdog_ : timer_; }
  uint32_t current(const Counter& c) const;
  void setCounter(Counter& c, uint32_t value);  // restarts the count from value when enabled
  void schedule(Counter& c);
  void expire(bool watchdog);

  mutable std::mutex mutex_;
  Counter timer_;
  Counter watchdog_;
  bool resetStatus_ = false;
  bool disableArmed_ = false;
};

}  // namespace sim::a9timer
