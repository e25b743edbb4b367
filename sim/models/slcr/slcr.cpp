/*
 * Serves a register array that accepts writes only while unlocked, with the lock controls and the
 * ID code handled apart from it. The newest instance publishes itself in g_attached, so that other
 * models can find it through attached() and read settings with value(). mutex_ guards the
 * registers and the lock state.
 */
#include "sim/models/slcr/slcr.h"

#include <atomic>
#include <stdexcept>

#include "sim/board.h"
#include "sim/soc.h"

namespace sim::slcr {

namespace {
std::atomic<const Slcr*> g_attached{nullptr};
}

const Slcr* attached() { return g_attached.load(); }

Slcr::Slcr() : idCode_(uint32_t(soc::number("idcode", soc::kZynq7020IdCode))) {
  for (unsigned pin = 0; pin < 54; ++pin) regs_[(kMioPin0 + 4 * pin) / 4] = kMioPinReset;
  g_attached.store(this);
}

// Clears the pointer only if it still names this instance, so destroying an older block leaves a
// newer one attached.
Slcr::~Slcr() {
  const Slcr* self = this;
  g_attached.compare_exchange_strong(self, nullptr);
}

uint32_t Slcr::read(uint32_t offset, unsigned width) {
  if (width != 4 || (offset & 3) != 0) throw std::runtime_error("SLCR: registers take aligned 32-bit accesses");
  std::lock_guard<std::mutex> lock(mutex_);
  switch (offset) {
    case kLock:
    case kUnlock:
      return 0;  // write-only
    case kLockStatus:
      return locked_ ? 1 : 0;
    case kPssIdCode:
      return idCode_;
    default:
      return regs_[offset / 4];
  }
}

void Slcr::write(uint32_t offset, uint32_t value, unsigned width) {
  if (width != 4 || (offset & 3) != 0) throw std::runtime_error("SLCR: registers take aligned 32-bit accesses");
  bool softReset = false;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // The lock controls come before the locked_ test, or the block could never be unlocked. A
    // wrong key changes nothing and is not counted as an ignored write.
    switch (offset) {
      case kLock:
        if ((value & 0xFFFF) == kLockKey) locked_ = true;
        return;
      case kUnlock:
        if ((value & 0xFFFF) == kUnlockKey) locked_ = false;
        return;
      case kLockStatus:
        return;  // read-only
      default:
        break;
    }
    if (locked_) {
      ++ignored_;
      return;
    }
    regs_[offset / 4] = value;
    softReset = offset == kPssRstCtrl && (value & 1) != 0;
  }
  // Called after mutex_ is released, so that code reached from here can still take it to access
  // these registers.
  if (softReset) end_boot(BootEnd::Restart, "software reset through the SLCR");
}

uint32_t Slcr::value(uint32_t offset) const {
  std::lock_guard<std::mutex> lock(mutex_);
  return offset == kLockStatus ? (locked_ ? 1u : 0u) : regs_[(offset % kSize) / 4];
}

bool Slcr::locked() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return locked_;
}

unsigned Slcr::ignoredWrites() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return ignored_;
}

}  // namespace sim::slcr
