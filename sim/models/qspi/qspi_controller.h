// The Zynq-7000 quad-SPI controller (register block at 0xE000D000) in I/O mode, as the technical
// reference describes it: configuration register with manual chip select and manual start, interrupt
// status, enable, the word (TXD0) and 1-, 2-, 3-byte (TXD1..3) transmit registers, 63-word transmit and
// receive queues with thresholds, loop-back delay, the linear-mode register with two stacked memories and
// the upper-memory select, module id. Chips sit on the bus as sim::nor::Chip. Shifting runs beside the
// processor: a word takes 8 / lanes clocks a byte at the serial clock, and its answer shows in the
// receive queue only once its last bit is in.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>

#include "sim/bus.h"
#include "sim/models/nor/nor_chip.h"

namespace sim::qspi {

constexpr uint32_t kBase = 0xE000D000;
constexpr uint32_t kSize = 0x100;

namespace reg {
constexpr uint32_t Config = 0x00, IntrStatus = 0x04, IntrEnable = 0x08, IntrDisable = 0x0C, IntrMask = 0x10,
                   Enable = 0x14, Delay = 0x18, Txd0 = 0x1C, RxData = 0x20, SlaveIdle = 0x24, TxThreshold = 0x28,
                   RxThreshold = 0x2C, Gpio = 0x30, LoopbackDelay = 0x38, Txd1 = 0x80, Txd2 = 0x84, Txd3 = 0x88,
                   LinearConfig = 0xA0, LinearStatus = 0xA4, ModuleId = 0xFC;
}

class Controller : public sim::MappedDevice {
 public:
  static constexpr size_t kFifoWords = 63;

  Controller();
  ~Controller() override;

  // Chip 0 is the lower memory, chip 1 the upper one (reached with two memories and the upper page bit).
  void connect(int chip, sim::nor::Chip* device);

  // Input clock of the controller in Hz (the clock block's quad-SPI reference clock).
  void setReferenceClock(std::function<uint64_t()> hz) { refClock_ = std::move(hz); }
  uint64_t serialClockHz() const;

  uint32_t read(uint32_t offset, unsigned width) override;
  void write(uint32_t offset, uint32_t value, unsigned width) override;

  // Board time the shifter was busy, in ns.
  uint64_t busyNs() const { return busyNs_; }
  uint64_t bytesShifted() const { return bytesShifted_; }

 private:
  struct Entry {
    uint32_t value;
    unsigned bytes;
  };
  sim::nor::Chip* selectedChip() const;
  bool csAsserted() const;
  void updateSelect();
  void push(uint32_t value, unsigned bytes);
  void pump();
  uint32_t status() const;

  sim::nor::Chip* chips_[2] = {nullptr, nullptr};
  sim::nor::Chip* active_ = nullptr;  // chip whose select line is low
  std::function<uint64_t()> refClock_;
  uint32_t config_ = 0x80020000;
  uint32_t intrStatus_ = 0;
  uint32_t intrMask_ = 0;
  uint32_t enable_ = 0;
  uint32_t delay_ = 0;
  uint32_t slaveIdle_ = 0xFF;
  uint32_t txThreshold_ = 1;
  uint32_t rxThreshold_ = 1;
  uint32_t gpio_ = 1;
  uint32_t loopback_ = 0x33;
  uint32_t linear_ = 0x07A002EB;
  bool startRequested_ = false;
  struct Received {
    uint32_t word;
    uint64_t readyNs;  // board time its last bit is shifted in
  };
  std::deque<Entry> tx_;
  std::deque<Received> rx_;
  uint64_t shiftDoneNs_ = 0;  // the shifter is busy until then
  uint64_t busyNs_ = 0;
  uint64_t bytesShifted_ = 0;
};

// Where a board keeps the chips' images and which parts it carries.
struct BoardConfig {
  std::string part0 = "MX25L25645G";
  std::string part1 = "MX25L25645G";  // empty: no upper chip
  sim::nor::Registers initial0{}, initial1{};
};

// The parts named in the board directory's "qspi-parts" (chip 0 on the first line, chip 1 on the second,
// "none" for an empty place); the defaults where the file or a line is missing.
BoardConfig board_config();

// The controller with its chips on the board directory's images "qspi0.img" and "qspi1.img",
// attached to the register bus for its lifetime.
class Board {
 public:
  explicit Board(const BoardConfig& config = {});
  ~Board();
  Controller& controller() { return controller_; }
  sim::nor::Chip* chip(int n) { return n >= 0 && n < 2 ? chips_[n].get() : nullptr; }

 private:
  std::unique_ptr<sim::nor::Chip> chips_[2];
  Controller controller_;
};

}  // namespace sim::qspi
