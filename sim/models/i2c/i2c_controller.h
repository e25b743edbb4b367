// The Zynq-7000 I2C controller (Cadence IP; controller 0 at 0xE0004000, 1 at 0xE0005000) in master
// mode, as the technical reference describes it: control register with the two clock dividers, HOLD,
// ACK enable, 7-bit addressing, master and direction bits and FIFO clear; status with bus active,
// receive and transmit data valid; address register that starts a transfer; a 16-byte data FIFO;
// interrupt status (write 1 to clear) with completion, data, NACK, time-out, overflow and arbitration
// loss; transfer size; time-out; interrupt mask, enable and disable.
// SCL = input clock / (22 x (divisor_a + 1) x (divisor_b + 1)); each byte costs nine SCL periods of
// board time, worked off whenever a register is touched.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>

#include "sim/bus.h"
#include "sim/models/i2c/i2c_bus.h"

namespace sim::i2c {

constexpr uint32_t kBase0 = 0xE0004000;
constexpr uint32_t kBase1 = 0xE0005000;
constexpr uint32_t kSize = 0x1000;

namespace reg {
constexpr uint32_t Control = 0x00, Status = 0x04, Address = 0x08, Data = 0x0C, IntrStatus = 0x10, TransferSize = 0x14,
                   SlaveMonPause = 0x18, TimeOut = 0x1C, IntrMask = 0x20, IntrEnable = 0x24, IntrDisable = 0x28;
}

namespace bits {
// Control
constexpr uint32_t CrRw = 1u << 0, CrMs = 1u << 1, CrNea = 1u << 2, CrAckEn = 1u << 3, CrHold = 1u << 4,
                   CrSlvMon = 1u << 5, CrClrFifo = 1u << 6, CrDivBShift = 8, CrDivBMask = 0x3Fu << 8,
                   CrDivAShift = 14, CrDivAMask = 3u << 14;
// Status
constexpr uint32_t SrRxRw = 1u << 3, SrRxDv = 1u << 5, SrTxDv = 1u << 6, SrRxOvf = 1u << 7, SrBa = 1u << 8;
// Interrupts
constexpr uint32_t IxrComp = 1u << 0, IxrData = 1u << 1, IxrNack = 1u << 2, IxrTo = 1u << 3, IxrSlvRdy = 1u << 4,
                   IxrRxOvf = 1u << 5, IxrTxOvf = 1u << 6, IxrRxUnf = 1u << 7, IxrArbLost = 1u << 9,
                   IxrAll = 0x2FF;
}  // namespace bits

class Controller : public sim::MappedDevice {
 public:
  static constexpr size_t kFifoDepth = 16;

  // Controller 0 drives bus 0; controller 1 has nothing connected.
  Controller(uint32_t base, Bus* bus);
  ~Controller() override;

  void reset();

  void setInputClockHz(uint32_t hz) { inputHz_ = hz; }
  uint32_t sclHz() const;

  uint32_t read(uint32_t offset, unsigned width) override;
  void write(uint32_t offset, uint32_t value, unsigned width) override;

  // Bytes on the wire so far (address bytes included), for tests.
  uint64_t bytesOnWire() const { return bytesOnWire_; }

 private:
  enum class Phase { Idle, Address, Data, Held };

  // Bit n of the system-level I2C reset control holds controller n in reset.
  bool heldInReset();
  void advance();
  // One event on the wire; false when the master stretched the clock instead.
  bool step();
  void finish(uint32_t interrupts);
  void endOfData();
  uint64_t byteNs() const;

  Bus* bus_;
  uint32_t inputHz_ = 108333336;

  uint32_t control_ = 0;
  uint32_t address_ = 0;
  uint32_t isr_ = 0;
  uint32_t mask_ = bits::IxrAll;
  uint32_t transferSize_ = 0;
  uint32_t timeOut_ = 0x1F;
  uint32_t slaveMonPause_ = 0;
  std::deque<uint8_t> fifo_;

  Phase phase_ = Phase::Idle;
  bool reading_ = false;
  Slave* target_ = nullptr;
  uint64_t nextNs_ = 0;
  uint64_t bytesOnWire_ = 0;
};

// The two controllers of the board.
Controller& controller0();
Controller& controller1();

}  // namespace sim::i2c
