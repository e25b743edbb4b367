// The Zynq-7000 system watchdog timer (SWDT, 0xF8005000): zero-mode, counter-control, restart and
// status registers, each write guarded by its access key. The 24-bit counter restarts at
// (CRV x 4096 + 4095) and counts at the selected clock divided by the prescaler; at zero it resets
// the board (reset output enabled) and/or raises interrupt 41 (interrupt output enabled).
//
// Clock: the SLCR's WDT_CLK_SEL picks CPU_1X (0) or the external pin (1); no external clock is fed
// on this board, so the counter stands still on the external selection. Enabling the watchdog
// starts the count from the restart value; disabling it stops the count.
#pragma once

#include <cstdint>
#include <mutex>

#include "sim/bus.h"
#include "sim/clock.h"

namespace sim::swdt {

constexpr uint32_t kBase = 0xF8005000;
constexpr uint32_t kSize = 0x1000;

constexpr uint32_t kZmr = 0x0;
constexpr uint32_t kCcr = 0x4;
constexpr uint32_t kRestart = 0x8;
constexpr uint32_t kStatus = 0xC;

constexpr uint32_t kZmrKey = 0xABC;   // bits 23..12 of a zero-mode write
constexpr uint32_t kCcrKey = 0x248;   // bits 25..14 of a counter-control write
constexpr uint32_t kRestartKey = 0x1999;

constexpr uint32_t kZmrEnable = 1u << 0;
constexpr uint32_t kZmrResetEnable = 1u << 1;
constexpr uint32_t kZmrIrqEnable = 1u << 2;

constexpr unsigned kIrq = 41;
constexpr uint64_t kCpu1xHz = 108333336;

class Swdt : public Device {
 public:
  Swdt();
  ~Swdt() override;

  uint32_t read(uint32_t offset, unsigned width) override;
  void write(uint32_t offset, uint32_t value, unsigned width) override;

  // Read side for tests.
  bool running() const;
  unsigned prescalerSelect() const;  // CCR bits 1..0
  unsigned restartValue() const;     // CCR bits 13..2
  uint64_t expiresAtNs() const;      // UINT64_MAX when not counting
  unsigned restarts() const;         // accepted restart-key writes
  unsigned rejectedWrites() const;   // writes with a wrong key

 private:
  void reload();  // mutex held
  void expire();

  mutable std::mutex mutex_;
  uint32_t zmr_ = 0x000001C2;  // reset output enabled, pulse lengths at their reset values
  uint32_t ccr_ = 0x00003FFC;  // CRV 0xFFF, prescaler 8
  bool zero_ = false;
  EventId event_ = 0;
  uint64_t expiresAt_ = UINT64_MAX;
  unsigned restarts_ = 0;
  unsigned rejected_ = 0;
};

}  // namespace sim::swdt
