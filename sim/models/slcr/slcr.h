// The Zynq-7000 system-level control registers (SLCR, 0xF8000000..0xF8000FFF): a register file
// behind the lock and unlock keys. While locked, writes to every register but the lock controls are
// ignored, as on the SoC. Other models read the settings they depend on (clock selections, MIO pin
// routing) through the read side below. The first-stage loader leaves the block locked.
#pragma once

#include <array>
#include <cstdint>
#include <mutex>

#include "sim/bus.h"

namespace sim::slcr {

constexpr uint32_t kBase = 0xF8000000;
constexpr uint32_t kSize = 0x1000;

// Register offsets.
constexpr uint32_t kScl = 0x000;
constexpr uint32_t kLock = 0x004;
constexpr uint32_t kUnlock = 0x008;
constexpr uint32_t kLockStatus = 0x00C;
constexpr uint32_t kPssRstCtrl = 0x200;
constexpr uint32_t kWdtClkSel = 0x304;
constexpr uint32_t kMioPin0 = 0x700;
constexpr uint32_t kPssIdCode = 0x530;  // read-only: the device's ID code (board directory's "soc" idcode)

constexpr uint32_t kLockKey = 0x767B;
constexpr uint32_t kUnlockKey = 0xDF0D;

constexpr uint32_t kMioPinReset = 0x00001601;  // tri-state, LVCMOS 3.3, pull-up

class Slcr : public Device {
 public:
  Slcr();
  ~Slcr() override;
  Slcr(const Slcr&) = delete;
  Slcr& operator=(const Slcr&) = delete;

  uint32_t read(uint32_t offset, unsigned width) override;
  void write(uint32_t offset, uint32_t value, unsigned width) override;

  // Read side for other models and for tests.
  uint32_t value(uint32_t offset) const;
  bool locked() const;
  uint32_t mioPin(unsigned pin) const { return value(kMioPin0 + 4 * pin); }
  // Writes made while the block was locked (and therefore dropped).
  unsigned ignoredWrites() const;

 private:
  mutable std::mutex mutex_;
  std::array<uint32_t, kSize / 4> regs_{};
  bool locked_ = true;
  uint32_t idCode_;
  unsigned ignored_ = 0;
};

// The SLCR model of the board (the last one made and not yet destroyed), or null: lets a model find
// it without being handed it.
const Slcr* attached();

}  // namespace sim::slcr
