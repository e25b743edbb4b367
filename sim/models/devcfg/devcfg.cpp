#include "sim/models/devcfg/devcfg.h"

#include <stdexcept>

#include "sim/soc.h"

namespace sim::devcfg {

Devcfg::Devcfg() : MappedDevice(kBase, kSize) {}

Devcfg::~Devcfg() { detach(); }

void Devcfg::onAttach() {
  std::lock_guard<std::mutex> lock(mutex_);
  fusesBurnt_ = soc::setting("efuse").value_or("") == "burnt";
  jtagDisabled_ = soc::setting("jtag").value_or("") == "disabled";
  regs_.fill(0);
  regs_[kIntMask / 4] = 0xFFFFFFFF;
}

uint32_t Devcfg::read(uint32_t offset, unsigned width) {
  if (width != 4 || (offset & 3) != 0) throw std::runtime_error("devcfg: registers take aligned 32-bit accesses");
  std::lock_guard<std::mutex> lock(mutex_);
  switch (offset) {
    case kCtrl:
      return (regs_[kCtrl / 4] & ~kCtrlFusesBurnt) | (fusesBurnt_ ? kCtrlFusesBurnt : 0);
    case kStatus:
      return jtagDisabled_ ? kStatusJtagDisabled : 0;
    default:
      return regs_[offset / 4];
  }
}

void Devcfg::write(uint32_t offset, uint32_t value, unsigned width) {
  if (width != 4 || (offset & 3) != 0) throw std::runtime_error("devcfg: registers take aligned 32-bit accesses");
  std::lock_guard<std::mutex> lock(mutex_);
  switch (offset) {
    case kStatus:
      return;  // read-only
    case kIntSts:
      regs_[offset / 4] &= ~value;  // write 1 to clear
      return;
    default:
      regs_[offset / 4] = value;
  }
}

}  // namespace sim::devcfg
