/*
 * Moves words between a register block and the flash chips. Writes to the transmit registers queue
 * words, and pump() exchanges them with the selected chip at once, byte by byte, while stamping
 * each answer with the board time at which it would really arrive. Register reads and status()
 * hide answers whose time has not come, so software sees realistic delays without a background
 * thread. With manual select, updateSelect() holds the chip's transaction open across pumps; with
 * automatic select, one pump is one transaction.
 */
#include "sim/models/qspi/qspi_controller.h"

#include <algorithm>
#include <cmath>
#include <fstream>
#include <stdexcept>

#include "sim/board.h"
#include "sim/clock.h"
#include "sim/models/slcr/slcr.h"

namespace sim::qspi {
namespace {

constexpr uint32_t kCfgManualCs = 1u << 14;
constexpr uint32_t kCfgManualStartEnable = 1u << 15;
constexpr uint32_t kCfgManualStart = 1u << 16;
constexpr uint32_t kCfgPcs = 1u << 10;
constexpr uint32_t kLinearTwoMem = 1u << 30;
constexpr uint32_t kLinearUpperPage = 1u << 28;
constexpr uint32_t kLinearEnable = 1u << 31;

constexpr uint32_t kIsrRxOverflow = 1u << 0;
constexpr uint32_t kIsrTxNotFull = 1u << 2;
constexpr uint32_t kIsrTxFull = 1u << 3;
constexpr uint32_t kIsrRxNotEmpty = 1u << 4;
constexpr uint32_t kIsrRxFull = 1u << 5;
constexpr uint32_t kIsrTxUnderflow = 1u << 6;

}  // namespace

// The clock block's quad-SPI clock: source PLL over the divisor, when the clock is on. The register file
// reads 0 for a PLL the first-stage loader set up, which leaves the IO PLL at 1 GHz.
uint64_t clockBlockReference() {
  const sim::slcr::Slcr* slcr = sim::slcr::attached();
  if (!slcr) return 200000000;  // no clock block on this board: the reset default
  uint32_t control = slcr->value(0x14C);
  uint32_t divisor = (control >> 8) & 0x3F;
  // A result of 0 means the clock is stopped; pump() then leaves its words queued.
  if (!(control & 1) || divisor == 0) return 0;
  uint32_t source = (control >> 4) & 3;
  uint32_t pllControl = slcr->value(source == 2 ? 0x100 : source == 3 ? 0x104 : 0x108);
  uint64_t feedback = (pllControl >> 12) & 0x7F;
  // A multiplier of 30 gives 999999990 Hz, and with divisor 5 the function returns 199999998.
  uint64_t pll = feedback ? feedback * 33333333 : 1000000000;
  return pll / divisor;
}

Controller::Controller() : MappedDevice(kBase, kSize), refClock_(clockBlockReference) {}

Controller::~Controller() { detach(); }

// The pointer is borrowed, so the device must outlive its use here; null means an empty place.
void Controller::connect(int chip, sim::nor::Chip* device) {
  if (chip < 0 || chip > 1) throw std::out_of_range("qspi: chip 0 or 1");
  chips_[chip] = device;
}

uint64_t Controller::serialClockHz() const {
  uint32_t baud = (config_ >> 3) & 7;
  // The divider runs from 2 to 256: 200 MHz with a baud field of 1 is shifted right by 2 and gives
  // 50 MHz.
  return refClock_() >> (baud + 1);
}

sim::nor::Chip* Controller::selectedChip() const {
  // The upper page bit counts only with two memories configured; otherwise chip 0 is used.
  bool upper = (linear_ & kLinearTwoMem) && (linear_ & kLinearUpperPage);
  return chips_[upper ? 1 : 0];
}

bool Controller::csAsserted() const {
  if (!(enable_ & 1)) return false;
  // The select bit is active low: 0 asserts it.
  if (config_ & kCfgManualCs) return !(config_ & kCfgPcs);
  return false;  // automatic select: only while the queue is shifted out
}

void Controller::updateSelect() {
  sim::nor::Chip* want = csAsserted() ? selectedChip() : nullptr;
  // Chips see edges alone: rewriting the configuration with the same select must not end a read or
  // program in progress. On a change the old chip is released before the new one is selected.
  if (want == active_) return;
  if (active_) active_->deselect();
  active_ = want;
  if (active_) active_->select();
}

uint32_t Controller::status() const {
  // The two error bits are latched; the others are derived from the queues on each call.
  uint32_t s = intrStatus_ & (kIsrRxOverflow | kIsrTxUnderflow);
  if (tx_.size() < txThreshold_) s |= kIsrTxNotFull;
  if (tx_.size() >= kFifoWords) s |= kIsrTxFull;
  const uint64_t now = sim::now_ns();
  size_t ready = 0;
  for (const Received& r : rx_) {
    // Words are queued in order of arrival time, so the first one still in flight ends the count.
    if (r.readyNs > now) break;
    ++ready;
  }
  // The second test keeps a threshold of 0 from reporting data in an empty queue.
  if (ready >= rxThreshold_ && ready > 0) s |= kIsrRxNotEmpty;
  if (ready >= kFifoWords) s |= kIsrRxFull;
  return s;
}

void Controller::push(uint32_t value, unsigned bytes) {
  if (tx_.size() >= kFifoWords) return;  // a full queue drops the word
  tx_.push_back({value, bytes});
  pump();
}

void Controller::pump() {
  if (!(enable_ & 1)) return;
  bool manualStart = (config_ & kCfgManualStartEnable) != 0;
  if (manualStart && !startRequested_) return;
  // The request is used up even if the queue is empty or the clock is off, so words pushed later
  // need a new start.
  startRequested_ = false;
  if (tx_.empty()) return;
  const uint64_t sclk = serialClockHz();
  if (sclk == 0) return;  // no clock: nothing shifts

  bool automaticCs = !(config_ & kCfgManualCs);
  if (automaticCs) {
    active_ = selectedChip();
    if (active_) active_->select();
  }
  const double nsPerClock = 1e9 / static_cast<double>(sclk);
  // Shifting continues from the end of the previous transfer if that lies in the future, so quick
  // successive writes add up their times instead of overlapping.
  uint64_t start = std::max(shiftDoneNs_, sim::now_ns());
  while (!tx_.empty()) {
    Entry e = tx_.front();
    tx_.pop_front();
    // The low byte goes out first. Four answers fill the word with the first in the lowest byte,
    // while a single answer 0xAB gives 0xAB000000.
    uint32_t word = 0;
    double ns = 0;
    for (unsigned b = 0; b < e.bytes; ++b) {
      uint8_t out = static_cast<uint8_t>(e.value >> (8 * b));
      // Asked before each exchange, since the chip may change lane count within a transaction. At
      // 50 MHz a 4-byte word takes 640 ns on one lane and 160 ns on four.
      unsigned lanes = active_ ? active_->lanes() : 1;
      uint8_t in = active_ ? active_->exchange(out) : 0xFF;
      // Received bytes enter the word from the top, so a short transfer ends in the upper bytes.
      word = (word >> 8) | (static_cast<uint32_t>(in) << 24);
      ns += nsPerClock * 8.0 / lanes;
      ++bytesShifted_;
    }
    const auto took = static_cast<uint64_t>(std::ceil(ns));
    busyNs_ += took;
    start += took;
    // Each word sent yields one received, even if software has no use for it. Words still in
    // flight count towards the 63, and when the queue is full the answer is lost although the chip
    // has already moved on.
    if (rx_.size() >= kFifoWords) {
      intrStatus_ |= kIsrRxOverflow;
    } else {
      rx_.push_back({word, start});
    }
  }
  shiftDoneNs_ = start;
  if (automaticCs && active_) {
    active_->deselect();
    active_ = nullptr;
  }
}

uint32_t Controller::read(uint32_t offset, unsigned /*width*/) {
  switch (offset) {
    case reg::Config:
      return config_ & ~kCfgManualStart;
    case reg::IntrStatus:
      return status();
    case reg::IntrMask:
      return intrMask_;
    case reg::Enable:
      return enable_;
    case reg::Delay:
      return delay_;
    case reg::RxData: {
      // A word still being shifted in is not there yet.
      if (rx_.empty() || rx_.front().readyNs > sim::now_ns()) return 0;
      // A word leaves the queue only when it has arrived, so reading too early loses nothing.
      uint32_t v = rx_.front().word;
      rx_.pop_front();
      return v;
    }
    case reg::SlaveIdle:
      return slaveIdle_;
    case reg::TxThreshold:
      return txThreshold_;
    case reg::RxThreshold:
      return rxThreshold_;
    case reg::Gpio:
      return gpio_;
    case reg::LoopbackDelay:
      return loopback_;
    case reg::LinearConfig:
      return linear_;
    case reg::LinearStatus:
      return 0;
    case reg::ModuleId:
      return 0x01090101;
    default:
      return 0;  // transmit registers and reserved words read as zero
  }
}

void Controller::write(uint32_t offset, uint32_t value, unsigned /*width*/) {
  switch (offset) {
    case reg::Config:
      config_ = value & ~kCfgManualStart;
      // The select line must settle before a start in the same write, or the queued bytes would
      // miss their chip.
      updateSelect();
      if ((value & kCfgManualStart) && (value & kCfgManualStartEnable)) {
        startRequested_ = true;
        pump();
      }
      return;
    case reg::IntrStatus:
      // Writing 1 clears a latched error; the queue bits cannot be cleared this way.
      intrStatus_ &= ~(value & (kIsrRxOverflow | kIsrTxUnderflow));
      return;
    case reg::IntrEnable:
      // 0x7D covers exactly the six status bits defined above.
      intrMask_ |= value & 0x7D;
      return;
    case reg::IntrDisable:
      intrMask_ &= ~value;
      return;
    case reg::Enable:
      enable_ = value & 1;
      if (!enable_) {
        // Disabling drains nothing: the queues keep what they hold.
        updateSelect();
        return;
      }
      updateSelect();
      // Words queued while the controller was disabled go out now, unless manual start holds them
      // back.
      pump();
      return;
    case reg::Delay:
      delay_ = value;
      return;
    case reg::Txd0:
      push(value, 4);
      return;
    case reg::Txd1:
      push(value, 1);
      return;
    case reg::Txd2:
      push(value, 2);
      return;
    case reg::Txd3:
      push(value, 3);
      return;
    case reg::SlaveIdle:
      slaveIdle_ = value & 0xFF;
      return;
    case reg::TxThreshold:
      txThreshold_ = value & 0x3F;
      return;
    case reg::RxThreshold:
      rxThreshold_ = value & 0x3F;
      return;
    case reg::Gpio:
      gpio_ = value & 1;
      return;
    case reg::LoopbackDelay:
      loopback_ = value & 0x3F;
      return;
    case reg::LinearConfig:
      if (value & kLinearEnable) throw std::runtime_error("qspi: linear mode is not modelled");
      linear_ = value;
      // With manual select asserted, changing the upper page bit ends one chip's transaction and
      // opens one on the other.
      updateSelect();
      return;
    default:
      return;
  }
}

BoardConfig board_config() {
  BoardConfig config;
  std::ifstream in(sim::board_dir() / "qspi-parts");
  std::string* parts[2] = {&config.part0, &config.part1};
  std::string line;
  for (std::string* part : parts) {
    // A missing line leaves this part and those after it at their defaults.
    if (!std::getline(in, line)) break;
    *part = line == "none" ? "" : line;
  }
  return config;
}

Board::Board(const BoardConfig& config) {
  const std::string parts[2] = {config.part0, config.part1};
  const sim::nor::Registers initial[2] = {config.initial0, config.initial1};
  for (int n = 0; n < 2; ++n) {
    if (parts[n].empty()) continue;
    const sim::nor::ChipType* type = sim::nor::find_chip(parts[n]);
    if (!type) throw std::invalid_argument((sim::board_dir() / "qspi-parts").string() + ": unknown flash part " + parts[n]);
    chips_[n] = std::make_unique<sim::nor::Chip>(*type, sim::board_dir() / ("qspi" + std::to_string(n) + ".img"),
                                                 initial[n]);
    controller_.connect(n, chips_[n].get());
  }
  // Attached last, so an unknown part throws before the registers appear on the bus.
  controller_.attach();
}

// Takes the registers off the bus while the chips still exist.
Board::~Board() { controller_.detach(); }

}  // namespace sim::qspi
