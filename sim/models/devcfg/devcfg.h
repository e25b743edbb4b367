// The Zynq-7000 device configuration interface (devcfg, 0xF8007000), as the technical reference
// describes it: the control register, whose bit 7 reads 1 once the AES key and the user eFuses are
// burnt, and the status register, whose bit 1 reads 1 when JTAG is disabled. Both states come from
// the board directory's "soc" file (efuse=burnt, jtag=disabled). The processor configuration access
// port (PCAP) sits in the same block: PROG_B resets the fabric, PCFG_INIT rises a while after PROG_B
// is released, a DMA command (written last: the destination length) takes the bitstream words from
// board memory, reports DMA and PCAP done, and the fabric reports done after the whole bitstream
// when the words held the sync word (as the little-endian DMA reads them); without it nothing is
// configured and done never rises.
#pragma once

#include <array>
#include <cstdint>
#include <mutex>
#include <vector>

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
constexpr uint32_t kDmaSrcAddr = 0x18;
constexpr uint32_t kDmaDestAddr = 0x1C;
constexpr uint32_t kDmaSrcLen = 0x20;
constexpr uint32_t kDmaDestLen = 0x24;
constexpr uint32_t kWriteCount = 0x88;
constexpr uint32_t kReadCount = 0x8C;

constexpr uint32_t kCtrlFusesBurnt = 1u << 7;
constexpr uint32_t kCtrlProgB = 1u << 30;
constexpr uint32_t kStatusJtagDisabled = 1u << 1;
constexpr uint32_t kStatusPcfgInit = 1u << 4;
constexpr uint32_t kStatusDoneCount = 3u << 28;
constexpr uint32_t kStatusQueueEmpty = 1u << 30;
constexpr uint32_t kStatusQueueFull = 1u << 31;
constexpr uint32_t kIntDmaDone = 0x2000;
constexpr uint32_t kIntDmaPcapDone = 0x1000;
constexpr uint32_t kIntPcfgDone = 0x4;
constexpr uint32_t kIntAxiReadError = 0x40;  // one of the error flags
constexpr uint32_t kSyncWord = 0xAA995566;
constexpr uint64_t kInitDelayNs = 2000000;   // PCFG_INIT rises this long after PROG_B is released

// Faults of the configuration port, from the board directory's "soc" file (pcap=...) or a test.
enum class PcapFault { None, InitStuckLow, InitStuckHigh, DmaError, DoneNeverSet, Busy };

class Devcfg : public MappedDevice {
 public:
  Devcfg();
  ~Devcfg() override;

  uint32_t read(uint32_t offset, unsigned width) override;
  void write(uint32_t offset, uint32_t value, unsigned width) override;

  void setFault(PcapFault fault);
  // The words the PCAP took in since the fabric was last reset, and whether it reported done.
  std::vector<uint32_t> words() const;
  bool configured() const;

 private:
  void onAttach() override;
  void startDma();
  bool initHigh() const;

  mutable std::mutex mutex_;
  std::array<uint32_t, kSize / 4> regs_{};
  bool fusesBurnt_ = false;
  bool jtagDisabled_ = false;
  PcapFault fault_ = PcapFault::None;
  bool progB_ = true;
  uint64_t initAtNs_ = 0;  // PCFG_INIT high from this board time on, while PROG_B is high
  bool done_ = false;
  unsigned doneCount_ = 0;
  std::vector<uint32_t> words_;
};

}  // namespace sim::devcfg
