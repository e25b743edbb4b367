// The SoC's gigabit Ethernet MAC (GEM) at register level: network control and configuration,
// descriptor-ring DMA in board memory, specific-address and hash filtering, clear-on-read statistics,
// the MDIO port to the PHYs, and a wire on the far side.
#pragma once

#include "sim/bus.h"
#include "sim/clock.h"
#include "sim/models/phy/phy.h"
#include "sim/models/wire/wire.h"

#include <array>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>

namespace sim {

class Gem : public Device {
 public:
  static constexpr uint32_t kBase0 = 0xE000B000;
  static constexpr uint32_t kSize = 0x1000;

  Gem(std::shared_ptr<MdioBus> mdio, std::shared_ptr<Wire> wire);
  ~Gem() override;

  uint32_t read(uint32_t offset, unsigned width) override;
  void write(uint32_t offset, uint32_t value, unsigned width) override;

  // Fault injection.
  enum class RxError { Fcs, Alignment, Oversize };
  // The receiver stops taking frames and reports no buffer available until reception is disabled
  // and enabled again.
  void injectRxLockup();
  // The next n frames from the wire arrive damaged and are counted, not delivered.
  void injectRxErrors(unsigned n, RxError kind) {
    rxErrorsPending_ = n;
    rxErrorKind_ = kind;
  }
  // The next n reads of the network status show the management port busy.
  void injectMdioBusy(unsigned n) { mdioStalled_ = n; }
  // The next n frames to transmit end in an under-run.
  void injectTxUnderrun(unsigned n) { txUnderrunsPending_ = n; }

  // Board-side entry for a frame from the wire (runs in board context).
  void receiveFrame(const Frame& frame);

 private:
  void onWireFrame(Frame frame);
  void drainWire();
  void startTransmit();
  bool accept(const Frame& frame, uint32_t& matchBits) const;
  uint32_t takeStatistic(uint32_t offset);
  void countFrame(bool tx, const Frame& frame, size_t octets);
  void mdioOperation(uint32_t value);

  std::shared_ptr<MdioBus> mdio_;
  std::shared_ptr<Wire> wire_;
  std::array<uint32_t, kSize / 4> regs_{};
  std::array<uint32_t, 0x80> stats_{};  // 0x100..0x1FF as words
  uint32_t rxPtr_ = 0;
  uint32_t txPtr_ = 0;
  uint64_t mdioDoneAt_ = 0;
  bool rxLockedUp_ = false;
  unsigned rxErrorsPending_ = 0;
  RxError rxErrorKind_ = RxError::Fcs;
  unsigned txUnderrunsPending_ = 0;
  unsigned mdioStalled_ = 0;

  std::mutex wireMutex_;
  std::deque<Frame> fromWire_;
  bool drainScheduled_ = false;
  uint64_t drainAt_ = 0;
  EventId drainEvent_ = 0;
};

}  // namespace sim
