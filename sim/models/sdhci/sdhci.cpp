/*
 * Runs the controller's registers, commands and SDMA transfers against the card. A write to the
 * command register leads to startCommand(), which lets the card act and runData() copy blocks at
 * once, while the resulting status changes are queued by raise() for a later board time. settle()
 * moves due entries into the status registers when a register is read or written. A transfer
 * paused at a buffer boundary keeps its place in blocksLeft_, dmaAddress_ and lineFreeNs_.
 * settle(), startCommand() and runData() rely on their caller holding mutex_.
 */
#include "sim/models/sdhci/sdhci.h"

#include <cstring>
#include <stdexcept>

#include "sim/board.h"
#include "sim/clock.h"
#include "sim/memory.h"
#include "sim/models/gpio/gpio.h"

namespace sim::sdhci {

namespace {

constexpr uint64_t kResponseWaitBits = 64;     // clocks before a silent card counts as timed out
constexpr uint64_t kSelectBusyNs = 20'000;     // a select or stop holds data line 0 this long
constexpr uint64_t kProgramNs = 250'000;       // programming time of a write
constexpr uint64_t kForever = ~0ull;

}  // namespace

Controller::Controller() : MappedDevice(kBase, kSize) {}

Controller::~Controller() { detach(); }

uint16_t Controller::get16(uint32_t offset) const { return uint16_t(regs_[offset] | (regs_[offset + 1] << 8)); }

void Controller::set16(uint32_t offset, uint16_t value) {
  regs_[offset] = uint8_t(value);
  regs_[offset + 1] = uint8_t(value >> 8);
}

uint32_t Controller::get32(uint32_t offset) const { return get16(offset) | (uint32_t(get16(offset + 2)) << 16); }

void Controller::onAttach() {
  std::lock_guard<std::mutex> lock(mutex_);
  // The reset empties pending_, so it has to come before insertCard() queues the insertion event.
  softwareReset(0x01);
  card_.reset();
  insertCard();
}

void Controller::insertCard() {
  const auto image = board_dir() / kImageName;
  if (!card_ && std::filesystem::exists(image)) {
    card_ = std::make_unique<Card>(image);
    // The card counts dataCrc down in its own copy, so a card inserted later starts again with the
    // full number.
    card_->faults() = faults_;
    raise(now_ns(), bit::CardInsertion, 0, false, false);
  }
  gpio::gpio().setInput(kMioCardDetect, !card_);
}

void Controller::insert() {
  std::lock_guard<std::mutex> lock(mutex_);
  insertCard();
}

void Controller::remove() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!card_) return;
  card_.reset();
  raise(now_ns(), bit::CardRemoval, 0, false, false);
  gpio::gpio().setInput(kMioCardDetect, true);
}

bool Controller::cardPresent() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return card_ != nullptr;
}

void Controller::setFaults(const CardFaults& faults) {
  std::lock_guard<std::mutex> lock(mutex_);
  faults_ = faults;
  if (card_) card_->faults() = faults;
}

uint16_t Controller::rca() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return card_ ? card_->rca() : 0;
}

int Controller::cardBusWidth() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return card_ ? card_->busWidth() : 0;
}

// All three clock bits must be set, or the card clock counts as stopped. The upper byte divides by
// twice its value: 0x2007 gives 25000000 / (2 * 32) = 390625 Hz. No lock is taken, because
// lineNs() calls this with the non-recursive mutex_ already held.
uint32_t Controller::cardClockHz() const {
  const uint16_t clock = get16(reg::ClockControl);
  const uint16_t running = bit::InternalClockEnable | bit::InternalClockStable | bit::CardClockEnable;
  if ((clock & running) != running) return 0;
  const uint32_t divider = clock >> 8;
  return divider == 0 ? kBaseClockHz : kBaseClockHz / (2 * divider);
}

uint64_t Controller::lineNs(uint64_t bits) const {
  const uint64_t hz = cardClockHz();
  return hz ? bits * 1'000'000'000ull / hz : kForever;
}

void Controller::raise(uint64_t atNs, uint16_t normal, uint16_t error, bool endsCommand, bool endsData) {
  pending_.push_back({atNs, normal, error, endsCommand, endsData});
}

// An event whose enable bit is clear when it is taken off the list leaves no status behind, yet
// still releases its inhibit.
void Controller::settle() {
  const uint64_t now = now_ns();
  const uint16_t normalEnable = get16(reg::NormalStatusEnable);
  const uint16_t errorEnable = get16(reg::ErrorStatusEnable);
  uint16_t normal = get16(reg::NormalStatus), error = get16(reg::ErrorStatus);
  for (auto it = pending_.begin(); it != pending_.end();) {
    if (it->atNs > now) {
      ++it;
      continue;
    }
    normal |= it->normal & normalEnable;
    error |= it->error & errorEnable;
    if (it->endsCommand) commandBusy_ = false;
    if (it->endsData) dataOpen_ = false;
    it = pending_.erase(it);
  }
  // ErrorInterrupt summarises the error register and is recomputed each time, so it drops once
  // software has cleared the last error bit.
  normal = error ? (normal | bit::ErrorInterrupt) : (normal & ~bit::ErrorInterrupt);
  set16(reg::NormalStatus, normal);
  set16(reg::ErrorStatus, error);
}

uint32_t Controller::presentState() {
  uint32_t s = bit::CardStable | bit::WriteProtectLevel | bit::CmdLevel | (0x7u << 21);
  if (commandBusy_) s |= bit::CommandInhibit;
  if (dataOpen_) s |= bit::DataInhibit;
  if (card_) s |= bit::CardInserted | bit::CardDetectLevel;
  if (!card_ || !card_->busy(now_ns())) s |= bit::Dat0Level;
  return s;
}

// Bit 0 resets the registers and takes the command and data parts with it, but leaves the card in
// the slot; bits 1 and 2 reset those parts alone.
void Controller::softwareReset(uint8_t which) {
  if (which & 0x01) {
    std::memset(regs_, 0, sizeof regs_);
    regs_[reg::Capabilities] = uint8_t(kCapabilities);
    regs_[reg::Capabilities + 1] = uint8_t(kCapabilities >> 8);
    regs_[reg::Capabilities + 2] = uint8_t(kCapabilities >> 16);
    regs_[reg::Capabilities + 3] = uint8_t(kCapabilities >> 24);
    set16(reg::HostVersion, kVersion);
    pending_.clear();
    which |= 0x06;
  }
  if (which & 0x02) {
    commandBusy_ = false;
    // Entries are stripped instead of erased, as one can also carry the end of the data phase.
    // Clearing endsCommand keeps an old event from releasing the inhibit of a command issued after
    // the reset.
    for (Pending& p : pending_) {
      p.normal &= ~bit::CommandComplete;
      p.endsCommand = false;
    }
    set16(reg::NormalStatus, get16(reg::NormalStatus) & ~bit::CommandComplete);
  }
  if (which & 0x04) {
    dataOpen_ = dmaPaused_ = false;
    blocksLeft_ = 0;
    constexpr uint16_t dataBits = bit::TransferComplete | bit::DmaInterrupt;
    for (Pending& p : pending_) {
      p.normal &= ~dataBits;
      p.endsData = false;
    }
    set16(reg::NormalStatus, get16(reg::NormalStatus) & ~dataBits);
  }
  // The reset finishes within the write, so software polling these bits reads 0 at once.
  regs_[reg::SoftwareReset] = 0;
}

uint32_t Controller::read(uint32_t offset, unsigned width) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (offset + width > kSize || offset % width) throw std::runtime_error("sdhci: misaligned register access");
  settle();
  const uint32_t present = presentState();
  std::memcpy(regs_ + reg::PresentState, &present, sizeof present);
  uint32_t value = 0;
  for (unsigned i = 0; i < width; ++i) value |= uint32_t(regs_[offset + i]) << (8 * i);
  return value;
}

void Controller::write(uint32_t offset, uint32_t value, unsigned width) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (offset + width > kSize || offset % width) throw std::runtime_error("sdhci: misaligned register access");
  // Due events land first, so that writing 1 can clear them and the inhibits are current when a
  // command is checked.
  settle();
  bool command = false, reset = false, resume = false;
  for (unsigned i = 0; i < width; ++i) {
    const uint32_t at = offset + i;
    const uint8_t b = uint8_t(value >> (8 * i));
    if (at >= reg::NormalStatus && at < reg::NormalStatus + 4) {
      regs_[at] &= uint8_t(~b);  // write 1 to clear
      continue;
    }
    const bool readOnly = (at >= reg::Response && at < reg::BufferData) ||
                          (at >= reg::PresentState && at < reg::HostControl) ||
                          (at >= reg::Capabilities && at < reg::Capabilities + 0x10) || at >= reg::SlotStatus;
    if (readOnly) continue;
    regs_[at] = b;
    // These flags only note which trigger bytes were touched; acting waits until all bytes are
    // stored. A 32-bit write at 0x0C thus has the transfer mode in place before the command in its
    // upper half starts.
    command |= at == reg::Command + 1;
    reset |= at == reg::SoftwareReset;
    resume |= at == reg::SdmaAddress + 3;
  }
  // The internal clock is stable as soon as it runs.
  uint16_t clock = get16(reg::ClockControl);
  clock = (clock & bit::InternalClockEnable) ? (clock | bit::InternalClockStable) : (clock & ~bit::InternalClockStable);
  set16(reg::ClockControl, clock);
  if (reset) softwareReset(regs_[reg::SoftwareReset]);
  // Run again so that ErrorInterrupt reflects error bits cleared by this very write.
  settle();
  // With no transfer paused the address is just stored; with one paused, writing even the same
  // value resumes it.
  if (resume && dmaPaused_) {
    dmaPaused_ = false;
    dmaAddress_ = get32(reg::SdmaAddress);
    runData();
  }
  if (command) startCommand();
}

// Ends a write: TransferComplete, which also releases the data inhibit, is held back until the
// programming time counted from fromNs is over.
void Controller::endBusy(uint64_t fromNs) {
  if (card_->faults().staysBusy) {
    card_->startBusy(fromNs, kForever - fromNs);
    return;  // data inhibit is never released
  }
  card_->startBusy(fromNs, kProgramNs);
  raise(fromNs + kProgramNs, bit::TransferComplete, 0, false, true);
}

void Controller::startCommand() {
  const uint16_t cmd = get16(reg::Command);
  const uint32_t index = (cmd >> 8) & 0x3F;
  const unsigned kind = cmd & 3;  // 0 none, 1 136 bits, 2 48 bits, 3 48 bits with busy
  const bool data = (cmd & 0x20) != 0;
  if (commandBusy_ || ((data || kind == 3) && dataOpen_)) return;  // inhibited: not issued
  commandBusy_ = true;
  if (data || kind == 3) dataOpen_ = true;
  // No event is queued on this path, so the inhibits stay set until a software reset clears them.
  if (cardClockHz() == 0 || !(regs_[reg::PowerControl] & bit::BusPower)) return;  // nothing on the lines
  const uint64_t now = now_ns();
  // At 25 MHz a bit takes 40 ns: these 56 clocks end 2240 ns after now, and a silent card times
  // out 64 clocks later, at 4800 ns.
  const uint64_t sent = now + lineNs(48 + 8);
  if (!card_) {
    raise(sent + lineNs(kResponseWaitBits), 0, bit::CommandTimeout, true, data || kind == 3);
    return;
  }
  const Response r = card_->command(index, get32(reg::Argument), now);
  if (kind == 0) {
    raise(sent, bit::CommandComplete, 0, true, false);
    return;
  }
  if (!r.answered) {
    raise(sent + lineNs(kResponseWaitBits), 0, bit::CommandTimeout, true, data || kind == 3);
    return;
  }
  std::memset(regs_ + reg::Response, 0, 16);
  if (kind == 1) {
    // wide starts with bits 127..120 but the registers start with bits 15..8, so the order is
    // reversed: wide[14] goes to 0x10 and wide[0] to 0x1E, while 0x1F stays 0.
    for (unsigned j = 0; j < 15; ++j) regs_[reg::Response + j] = r.wide[14 - j];
  } else {
    std::memcpy(regs_ + reg::Response, &r.status, sizeof r.status);
  }
  const uint64_t done = sent + lineNs(kind == 1 ? 136 : 48);
  raise(done, bit::CommandComplete, 0, true, false);
  if (kind == 3) {
    if (card_->busy(done)) {
      endBusy(done);  // still programming the last write
    } else {
      card_->startBusy(done, kSelectBusyNs);
      raise(done + kSelectBusyNs, bit::TransferComplete, 0, false, true);
    }
  }
  if (!data) return;
  const uint16_t mode = get16(reg::TransferMode);
  if (!(mode & 0x01)) throw std::runtime_error("sdhci: programmed I/O is not modelled, use SDMA");
  // The mask removes the DMA boundary bits. Bit 31 of the status is the card's out-of-range
  // report, after which it delivers no block.
  if ((get16(reg::BlockSize) & 0xFFF) != kBlock || (r.status & (1u << 31))) {
    raise(done + lineNs(kResponseWaitBits), 0, bit::DataTimeout, false, true);
    return;
  }
  reading_ = (mode & 0x10) != 0;
  const bool multiple = (mode & 0x20) != 0;
  // With the count enabled, a count of 0 moves no block and completes at once. Without it the
  // card's size is the limit.
  blocksLeft_ = !multiple ? 1 : (mode & 0x02) ? get16(reg::BlockCount) : card_->blocks();
  dmaAddress_ = get32(reg::SdmaAddress);
  lineFreeNs_ = done;
  runData();
}

void Controller::runData() {
  if (!card_) return;
  const uint32_t boundary = 4096u << ((get16(reg::BlockSize) >> 12) & 7);
  // Each line adds 16 CRC bits, a start bit and an end bit: 4096 / 4 + 18 = 1042 clocks on four
  // lines, 4114 on one.
  const uint64_t blockBits = kBlock * 8 / ((regs_[reg::HostControl] & bit::FourBit) ? 4 : 1) + 16 + 2;
  const uint16_t mode = get16(reg::TransferMode);
  uint8_t block[kBlock];
  while (blocksLeft_ > 0) {
    // Checked for each block, since dmaAddress_ is used as a host pointer just as it stands.
    if (!is_ram(dmaAddress_, kBlock)) {
      raise(lineFreeNs_, 0, bit::AdmaError, false, true);  // the system bus refused the address
      blocksLeft_ = 0;
      return;
    }
    auto* memory = reinterpret_cast<uint8_t*>(static_cast<uintptr_t>(dmaAddress_));
    bool crc = false;
    bool ok;
    if (reading_) {
      ok = card_->readBlock(block, crc);
      if (ok) std::memcpy(memory, block, kBlock);
    } else {
      std::memcpy(block, memory, kBlock);
      ok = card_->writeBlock(block, crc);
    }
    lineFreeNs_ += lineNs(blockBits);
    // Time has already moved past the block, so the error appears at its end. The address and
    // block count registers stay at the block that failed.
    if (!ok || crc) {
      raise(lineFreeNs_, 0, ok ? bit::DataCrc : bit::DataTimeout, false, true);
      blocksLeft_ = 0;
      return;
    }
    --blocksLeft_;
    dmaAddress_ += kBlock;
    if (mode & 0x02) set16(reg::BlockCount, uint16_t(get16(reg::BlockCount) - 1));
    // Keeps the register at the next block, so software can resume by writing back what it reads.
    const uint32_t next = dmaAddress_;
    std::memcpy(regs_ + reg::SdmaAddress, &next, sizeof next);
    // A transfer that ends exactly on a boundary does not pause. With a 4 KiB boundary, 16 blocks
    // from 0x100000 stop once, at 0x101000, and finish at 0x102000.
    if (blocksLeft_ > 0 && dmaAddress_ % boundary == 0) {
      dmaPaused_ = true;
      raise(lineFreeNs_, bit::DmaInterrupt, 0, false, false);
      return;
    }
  }
  // Without a stop the card would remain in Data or Receive after a multiple transfer and leave
  // the next read or write command unanswered.
  if (mode & 0x04) card_->command(12, 0, lineFreeNs_);  // auto CMD12
  if (reading_)
    raise(lineFreeNs_, bit::TransferComplete, 0, false, true);
  else
    endBusy(lineFreeNs_);
}

}  // namespace sim::sdhci
