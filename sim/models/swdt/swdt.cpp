/*
 * Models the watchdog's counter as one scheduled event instead of ticking it. Writes that carry
 * the right key change the mode or control word; enabling the watchdog or writing the restart key
 * computes the instant the count would reach zero and schedules the expiry there. Expiry raises
 * the interrupt, ends the boot or does both, as the mode word says. One mutex guards the state
 * shared by register accesses, the expiry callback and the test readers.
 */
#include "sim/models/swdt/swdt.h"

#include <stdexcept>
#include <string>

#include "sim/board.h"
#include "sim/models/slcr/slcr.h"

namespace sim::swdt {

namespace {
constexpr unsigned kDivisors[4] = {8, 64, 512, 4096};
}

Swdt::Swdt() = default;

Swdt::~Swdt() {
  std::lock_guard<std::mutex> lock(mutex_);
  // The scheduled callback captures this, so a pending event must not outlive the object.
  if (event_ != 0) cancel(event_);
}

uint32_t Swdt::read(uint32_t offset, unsigned width) {
  if (width != 4 || (offset & 3) != 0) throw std::runtime_error("SWDT: registers take aligned 32-bit accesses");
  std::lock_guard<std::mutex> lock(mutex_);
  switch (offset) {
    case kZmr:
      return zmr_ & 0x1FF;  // the key field reads as 0
    case kCcr:
      return ccr_ & 0x3FFF;
    case kStatus:
      elapse(100);
      return zero_ ? 1 : 0;
    default:
      return 0;
  }
}

void Swdt::write(uint32_t offset, uint32_t value, unsigned width) {
  if (width != 4 || (offset & 3) != 0) throw std::runtime_error("SWDT: registers take aligned 32-bit accesses");
  std::lock_guard<std::mutex> lock(mutex_);
  switch (offset) {
    case kZmr: {
      // A wrong key breaks out to the rejected_ count and changes nothing; a handled write returns
      // before it. 0xABC1C3, for example, carries the key and sets the mode to 0x1C3.
      if (((value >> 12) & 0xFFF) != kZmrKey) break;
      const bool wasEnabled = (zmr_ & kZmrEnable) != 0;
      zmr_ = value & 0x1FF;
      const bool enabled = (zmr_ & kZmrEnable) != 0;
      // Only the change from off to on loads the counter; rewriting the mode while enabled keeps
      // the current deadline.
      if (enabled && !wasEnabled) reload();
      if (!enabled && event_ != 0) {
        cancel(event_);
        event_ = 0;
        expiresAt_ = UINT64_MAX;
      }
      return;
    }
    case kCcr:
      if (((value >> 14) & 0xFFF) != kCcrKey) break;
      ccr_ = value & 0x3FFF;  // used from the next restart on
      return;
    case kRestart:
      if ((value & 0xFFFF) != kRestartKey) break;
      ++restarts_;
      if ((zmr_ & kZmrEnable) != 0) reload();
      return;
    default:
      return;
  }
  ++rejected_;
}

void Swdt::reload() {
  if (event_ != 0) cancel(event_);
  event_ = 0;
  expiresAt_ = UINT64_MAX;
  zero_ = false;
  const slcr::Slcr* slcr = slcr::attached();
  if (slcr != nullptr && (slcr->value(slcr::kWdtClkSel) & 1) != 0) return;  // external clock: none fed
  const uint64_t count = uint64_t{(ccr_ >> 2) & 0xFFF} * 4096 + 4095;
  const uint64_t ticks = count * kDivisors[ccr_ & 3];
  // At the reset values the count is 4095 * 4096 + 4095 = 16777215, times 8 makes 134217720 ticks,
  // about 1.239 s. The largest setting gives 68719472640 ticks, whose product with 1000000000
  // overflows 64 bits, hence the 128-bit step.
  expiresAt_ = now_ns() + static_cast<uint64_t>((static_cast<unsigned __int128>(ticks) * 1000000000u) / kCpu1xHz);
  event_ = schedule_at(expiresAt_, [this] { expire(); });
}

void Swdt::expire() {
  bool reset = false;
  bool irq = false;
  {
    // The flags are copied under the lock and acted on after its release, so a register access
    // made in response to the interrupt does not block on this non-recursive mutex.
    std::lock_guard<std::mutex> lock(mutex_);
    event_ = 0;
    expiresAt_ = UINT64_MAX;
    zero_ = true;
    reset = (zmr_ & kZmrResetEnable) != 0;
    irq = (zmr_ & kZmrIrqEnable) != 0;
  }
  if (irq) raise_interrupt(kIrq);
  if (!reset) return;
  // The board's reset circuit listens on MIO 15: say whether the watchdog's output reaches it.
  const slcr::Slcr* slcr = slcr::attached();
  // Level-3 function 3 with the lower levels and the tri-state off is the watchdog's reset output.
  const bool routed = slcr != nullptr && (slcr->mioPin(15) & 0xFF) == 0x60;
  end_boot(BootEnd::Restart, std::string("system watchdog expired") +
                                 (routed ? " (reset output on MIO 15)" : " (reset output not on MIO 15)"));
}

bool Swdt::running() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return (zmr_ & kZmrEnable) != 0;
}

unsigned Swdt::prescalerSelect() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return ccr_ & 3;
}

unsigned Swdt::restartValue() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return (ccr_ >> 2) & 0xFFF;
}

uint64_t Swdt::expiresAtNs() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return expiresAt_;
}

unsigned Swdt::restarts() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return restarts_;
}

unsigned Swdt::rejectedWrites() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return rejected_;
}

}  // namespace sim::swdt
