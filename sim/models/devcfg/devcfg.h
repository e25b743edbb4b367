// The Zynq-7000 device configuration interface (devcfg, 0xF8007000), as the technical reference
// describes it: the control register, whose bit 7 reads 1 once the AES key and the user eFuses are
// burnt, and the status register, whose bit 1 reads 1 when JTAG is disabled. Both states come from
// the board directory's "soc" file (efuse=burnt, jtag=disabled). The processor configuration access
// port's registers belong to the same block and join it here.
#pragma once

#include <array>
#include <cstdint>
#include <mutex>

#include "sim/bus.h"

namespace sim::devcfg {

constexpr uint32_t kBase = 0xF8007000;
constexpr uint32_t kSize = 0x100;

constexpr uint32_t kCtrl = 0x00;
constexpr uint32_t kLock = 0x04;
constexpr uint32_t kCfg = 0x08;
constexpr uint32_t kIntSts = 0x0C;
constexpr uint32_t kIntMask = 0x10;
constexpr uint32_t kStatus = 0x14;

constexpr uint32_t kCtrlFusesBurnt = 1u << 7;
constexpr uint32_t kStatusJtagDisabled = 1u << 1;

class Devcfg : public MappedDevice {
 public:
  Devcfg();
  ~Devcfg() override;

  uint32_t read(uint32_t offset, unsigned width) override;
  void write(uint32_t offset, uint32_t value, unsigned width) override;

 private:
  void onAttach() override;

  std::mutex mutex_;
  std::array<uint32_t, kSize / 4> regs_{};
  bool fusesBurnt_ = false;
  bool jtagDisabled_ = false;
};

}  // namespace sim::devcfg
