#include "sim/models/devcfg/devcfg.h"

#include <algorithm>
#include <stdexcept>

#include "sim/clock.h"
#include "sim/memory.h"
#include "sim/soc.h"

namespace sim::devcfg {

Devcfg::Devcfg() : MappedDevice(kBase, kSize) {}

Devcfg::~Devcfg() { detach(); }

// Attaching is a full reset: it rereads the board settings and replaces any fault set earlier
// through setFault(). PROG_B starts released with a rise time of 0, so PCFG_INIT is high at once
// unless a fault holds it low.
void Devcfg::onAttach() {
  std::lock_guard<std::mutex> lock(mutex_);
  fusesBurnt_ = soc::setting("efuse").value_or("") == "burnt";
  jtagDisabled_ = soc::setting("jtag").value_or("") == "disabled";
  regs_.fill(0);
  regs_[kIntMask / 4] = 0xFFFFFFFF;
  regs_[kCtrl / 4] = kCtrlProgB;
  progB_ = true;
  initAtNs_ = 0;
  done_ = false;
  doneCount_ = 0;
  words_.clear();
  static const std::pair<const char*, PcapFault> faults[] = {
      {"init-stuck-low", PcapFault::InitStuckLow}, {"init-stuck-high", PcapFault::InitStuckHigh},
      {"dma-error", PcapFault::DmaError},           {"done-never", PcapFault::DoneNeverSet},
      {"busy", PcapFault::Busy}};
  fault_ = PcapFault::None;
  const std::string pcap = soc::setting("pcap").value_or("");
  for (const auto& f : faults) {
    if (pcap == f.first) fault_ = f.second;
  }
}

void Devcfg::setFault(PcapFault fault) {
  std::lock_guard<std::mutex> lock(mutex_);
  fault_ = fault;
}

std::vector<uint32_t> Devcfg::words() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return words_;
}

bool Devcfg::configured() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return done_;
}

// Takes no lock because its callers hold mutex_, which is not recursive. The stuck faults are
// tested first and so win over PROG_B and the delay.
bool Devcfg::initHigh() const {
  if (fault_ == PcapFault::InitStuckHigh) return true;
  if (fault_ == PcapFault::InitStuckLow) return false;
  return progB_ && now_ns() >= initAtNs_;
}

void Devcfg::startDma() {
  const uint32_t src = regs_[kDmaSrcAddr / 4] & ~3u;
  const uint32_t count = regs_[kDmaSrcLen / 4];
  if (fault_ == PcapFault::DmaError || !is_ram(src, count * 4)) {
    regs_[kIntSts / 4] |= kIntAxiReadError;
    return;
  }
  const auto* p = reinterpret_cast<const uint32_t*>(static_cast<uintptr_t>(src));
  words_.insert(words_.end(), p, p + count);
  regs_[kWriteCount / 4] += count;
  regs_[kIntSts / 4] |= kIntDmaDone | kIntDmaPcapDone;
  doneCount_ = (doneCount_ + 1) & 3;
  // The last transfer of a bitstream carries bit 0 of its source address. The configuration logic
  // ignores every word before the sync word: without one nothing configures.
  const bool last = (regs_[kDmaSrcAddr / 4] & 1) != 0;
  if (last && std::find(words_.begin(), words_.end(), kSyncWord) != words_.end() &&
      fault_ != PcapFault::DoneNeverSet && initHigh()) {
    done_ = true;
    regs_[kIntSts / 4] |= kIntPcfgDone;
  }
}

uint32_t Devcfg::read(uint32_t offset, unsigned width) {
  if (width != 4 || (offset & 3) != 0) throw std::runtime_error("devcfg: registers take aligned 32-bit accesses");
  std::lock_guard<std::mutex> lock(mutex_);
  switch (offset) {
    case kCtrl:
      // The fuse bit comes from the board setting, so whatever software wrote to bit 7 never reads
      // back.
      return (regs_[kCtrl / 4] & ~kCtrlFusesBurnt) | (fusesBurnt_ ? kCtrlFusesBurnt : 0);
    case kStatus:
      // With PCFG_INIT high, JTAG enabled, no fault and one transfer counted, this gives
      // 0x50000010.
      return (jtagDisabled_ ? kStatusJtagDisabled : 0) | (initHigh() ? kStatusPcfgInit : 0) |
             (uint32_t(doneCount_) << 28) | (fault_ == PcapFault::Busy ? kStatusQueueFull : kStatusQueueEmpty);
    default:
      return regs_[offset / 4];
  }
}

void Devcfg::write(uint32_t offset, uint32_t value, unsigned width) {
  if (width != 4 || (offset & 3) != 0) throw std::runtime_error("devcfg: registers take aligned 32-bit accesses");
  std::lock_guard<std::mutex> lock(mutex_);
  switch (offset) {
    case kStatus:
      // Both count bits must be written as 1; a single one leaves the count alone.
      if ((value & kStatusDoneCount) == kStatusDoneCount) doneCount_ = 0;  // write 1s to clear the count
      return;
    case kIntSts:
      regs_[offset / 4] &= ~value;  // write 1 to clear
      return;
    case kCtrl: {
      const bool progB = (value & kCtrlProgB) != 0;
      // Only edges act, so progB_ must still hold the previous level here. Writing the same level
      // again neither drops the bitstream nor restarts the 2 ms delay.
      if (progB_ && !progB) {  // the fabric is reset
        done_ = false;
        words_.clear();
      }
      if (!progB_ && progB) initAtNs_ = now_ns() + kInitDelayNs;
      progB_ = progB;
      regs_[kCtrl / 4] = value;
      return;
    }
    case kDmaDestLen:
      regs_[offset / 4] = value;
      // The transfer finishes inside this write, so source address and source length must be set
      // before it.
      startDma();
      return;
    default:
      regs_[offset / 4] = value;
  }
}

}  // namespace sim::devcfg
