#include "sim/models/nor/nor_chip.h"

#include <cinttypes>
#include <cstdio>

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cerrno>
#include <cstring>
#include <stdexcept>

#include "sim/board.h"
#include "sim/board_file.h"
#include "sim/clock.h"

namespace sim::nor {
namespace {

std::string hexAddress(uint32_t address) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%06" PRIx32, address);
  return text;
}

constexpr uint64_t kUs = 1000;
constexpr uint64_t kMs = 1000 * kUs;
constexpr uint64_t kS = 1000 * kMs;

// WIP is worked out from busy() when status is read; WEL is the write enable latch and is kept in
// regs_.status.
constexpr uint8_t kWip = 0x01;
constexpr uint8_t kWel = 0x02;

}  // namespace

const std::vector<ChipType>& chip_types() {
  // Typical times of the data sheets: page program, 64 KiB block erase, 4 KiB sector erase, chip erase,
  // status register write; quad I/O read clock limit.
  static const std::vector<ChipType> types = {
      {"MX25L3233F", Family::Macronix, 0xC2, 0x20, 0x16, 500 * kUs, 400 * kMs, 40 * kMs, 12 * kS, 10 * kMs,
       133000000},
      {"MX25L6433F", Family::Macronix, 0xC2, 0x20, 0x17, 500 * kUs, 400 * kMs, 40 * kMs, 20 * kS, 10 * kMs,
       133000000},
      {"MX25L12833F", Family::Macronix, 0xC2, 0x20, 0x18, 500 * kUs, 400 * kMs, 40 * kMs, 50 * kS, 10 * kMs,
       133000000},
      {"MX25L25645G", Family::Macronix, 0xC2, 0x20, 0x19, 500 * kUs, 400 * kMs, 40 * kMs, 150 * kS, 10 * kMs,
       133000000},
      {"S25FL128S", Family::Spansion, 0x01, 0x20, 0x18, 250 * kUs, 130 * kMs, 130 * kMs, 33 * kS, 140 * kMs,
       104000000},
      {"IS25LP128", Family::Issi, 0x9D, 0x60, 0x18, 200 * kUs, 150 * kMs, 70 * kMs, 45 * kS, 2 * kMs, 133000000},
      {"IS25LP256", Family::Issi, 0x9D, 0x60, 0x19, 200 * kUs, 150 * kMs, 70 * kMs, 90 * kS, 2 * kMs, 133000000},
      {"W25Q128JV", Family::Winbond, 0xEF, 0x40, 0x18, 400 * kUs, 150 * kMs, 45 * kMs, 40 * kS, 10 * kMs,
       133000000},
      {"W25Q256JV", Family::Winbond, 0xEF, 0x40, 0x19, 400 * kUs, 150 * kMs, 45 * kMs, 80 * kS, 10 * kMs,
       133000000},
  };
  return types;
}

// The match is exact. The pointer refers to the static table and stays valid until exit; an
// unknown part gives null.
const ChipType* find_chip(const std::string& part) {
  for (const ChipType& t : chip_types()) {
    if (part == t.part) return &t;
  }
  return nullptr;
}

Chip::Chip(const ChipType& type, std::filesystem::path image, const Registers& initial)
    : type_(type), image_(std::move(image)), regs_(initial) {
  // A missing or empty image becomes an erased chip; one of another size is not this chip's, and
  // cutting or growing it would lose what it holds.
  std::error_code ec;
  const uint64_t found = std::filesystem::is_regular_file(image_, ec) ? std::filesystem::file_size(image_, ec) : 0;
  if (!ec && found > 0 && found != size())
    throw std::runtime_error(image_.string() + ": size " + std::to_string(found) + " does not fit the " + type_.part +
                             " (" + std::to_string(size()) + " bytes expected)");
  uint64_t old = 0;
  fd_ = board_file::open_reserved(image_, size(), &old);
  void* p = ::mmap(nullptr, size(), PROT_READ | PROT_WRITE, MAP_SHARED, fd_, 0);
  if (p == MAP_FAILED) throw std::runtime_error("nor: cannot map " + image_.string());
  data_ = static_cast<uint8_t*>(p);
  // Bytes the image did not hold yet are erased.
  if (old < size()) std::memset(data_ + old, 0xFF, size() - old);

  // Registers saved by the same part only: another part on the image starts from its own defaults.
  constexpr size_t kRegsFile = 64;  // three bytes and a part's name
  const auto regs = board_file::read(image_.string() + ".regs", kRegsFile, "a register file");
  if (regs && regs->size() > 3) {
    std::string part(regs->begin() + 3, regs->end());
    if (part.back() == '\n') part.pop_back();
    if (part == type_.part) regs_ = {(*regs)[0], (*regs)[1], (*regs)[2]};
  }
  regs_.status &= static_cast<uint8_t>(~(kWip | kWel));
}

Chip::~Chip() {
  if (data_) {
    ::msync(data_, size(), MS_SYNC);
    ::munmap(data_, size());
  }
  if (fd_ >= 0) ::close(fd_);
}

void Chip::saveRegisters() {
  uint8_t saved[3] = {static_cast<uint8_t>(regs_.status & ~(kWip | kWel)), regs_.config, regs_.status3};
  if (type_.family == Family::Spansion) saved[0] &= 0x9F;  // error bits are not kept
  const std::string text = std::string(reinterpret_cast<const char*>(saved), sizeof saved) + type_.part + "\n";
  try {
    board_file::write(image_.string() + ".regs", std::vector<uint8_t>(text.begin(), text.end()));
  } catch (const board_file::Error& e) {
    std::fprintf(stderr, "card: %s\n", e.what());
  }
}

// In real time a new board's first format runs for minutes without a console line: a chip that has
// been programmed or erased without a pause for a while says how far it is.
void Chip::reportProgress() {
  if (sim::time_mode() != sim::TimeMode::Real) return;
  constexpr uint64_t kPause = 2 * kS, kEvery = 10 * kS;
  const uint64_t now = sim::now_ns();
  if (now - lastOperationNs_ > kPause) burstFromNs_ = reportedNs_ = now;
  lastOperationNs_ = now;
  if (now - reportedNs_ < kEvery) return;
  reportedNs_ = now;
  std::fprintf(stderr, "card: %s: busy for %" PRIu64 " s, %" PRIu64 " erases and %" PRIu64 " programs so far\n",
               image_.filename().c_str(), (now - burstFromNs_) / kS, erases_, programs_);
}

// After a Spansion failure the chip stays busy with no time limit, until command 0x30 clears the
// error.
bool Chip::busy() const { return sim::now_ns() < busyUntil_ || spansionError_; }

// The quad enable bit is status bit 6 or config bit 1, depending on the family. While it is clear,
// lanes() gives 1 and the quad program commands and 0xEB do nothing.
bool Chip::quadEnabled() const {
  switch (type_.family) {
    case Family::Macronix:
    case Family::Issi:
      return (regs_.status & 0x40) != 0;
    case Family::Spansion:
    case Family::Winbond:
      return (regs_.config & 0x02) != 0;
  }
  return false;
}

// Bytes collected by a command that was not ended with deselect() are dropped without being
// executed.
void Chip::select() {
  selected_ = true;
  index_ = 0;
  in_.clear();
}

unsigned Chip::lanes() const {
  if (!selected_ || index_ == 0 || !quadEnabled()) return 1;
  switch (cmd_) {
    case 0xEB:
    case 0x38:
      return 4;
    case 0x32:
    case 0x6B:
      // index_ is the number of bytes already exchanged. The command and three address bytes of
      // 0x32 use one lane, so data starts on four lanes at index 4; 0x6B has one dummy byte more.
      return index_ >= (cmd_ == 0x32 ? 4u : 5u) ? 4 : 1;
    default:
      return 1;
  }
}

// The highest byte comes first: 12 34 56 gives 0x123456. The caller makes sure that three bytes
// are there.
uint32_t Chip::addressBytes(size_t from) const {
  return (static_cast<uint32_t>(in_[from]) << 16) | (static_cast<uint32_t>(in_[from + 1]) << 8) | in_[from + 2];
}

uint32_t Chip::fullAddress(uint32_t a24) const {
  // Three address bytes reach 16 MiB; on larger chips bit 0 of ear_ supplies address bit 24, so
  // 0x001000 becomes 0x1001000.
  if (size() > 0x1000000) a24 |= static_cast<uint32_t>(ear_ & 1) << 24;
  return a24 & (size() - 1);
}

// index counts from the command byte and dataFrom is the index of the first data byte. A read past
// the end of the array wraps to its start.
uint8_t Chip::readOut(size_t index, size_t dataFrom) {
  if (index < dataFrom) return 0xFF;
  uint32_t address = (fullAddress(addressBytes(1)) + static_cast<uint32_t>(index - dataFrom)) & (size() - 1);
  ++bytesRead_;
  uint8_t value = data_[address];
  // The flip changes only the value returned, not the array.
  auto flip = faults_.readFlips.find(address);
  if (flip != faults_.readFlips.end()) value ^= flip->second;
  return value;
}

uint8_t Chip::exchange(uint8_t mosi) {
  if (!selected_) return 0xFF;
  size_t i = index_++;
  in_.push_back(mosi);
  if (i == 0) cmd_ = mosi;
  if (i == 0) return 0xFF;

  uint8_t status = static_cast<uint8_t>(regs_.status | (busy() ? kWip : 0));
  // The latch in regs_ is cleared when an operation starts, but status shows it set until the busy
  // time is over.
  if (sim::now_ns() < busyUntil_) status |= kWel;
  // Only register reads are answered while an operation runs.
  bool registerRead = cmd_ == 0x05 || cmd_ == 0x35 || cmd_ == 0x15 || cmd_ == 0x2B;
  if (busy() && !registerRead) return 0xFF;

  switch (cmd_) {
    case 0x9F: {
      const uint8_t id[3] = {type_.manufacturer, type_.memoryType, type_.capacityCode};
      return i <= 3 ? id[i - 1] : 0x00;
    }
    case 0x05:
      // Status is worked out anew for each byte, so a poll within one long command sees WIP drop.
      return status;
    case 0x35:
      if (type_.family == Family::Winbond || type_.family == Family::Spansion) return regs_.config;
      return 0xFF;
    case 0x15:
      if (type_.family == Family::Macronix) return regs_.config;
      if (type_.family == Family::Winbond) return regs_.status3;
      return 0xFF;
    case 0x2B:
      return type_.family == Family::Macronix ? security_ : 0xFF;
    case 0xC8:
      if (size() <= 0x1000000) return 0xFF;
      // Counts one access per command, not one per byte.
      if (i == 1) ++earAccesses_;
      return ear_;
    case 0x03:
      return readOut(i, 4);
    case 0x0B:
      return readOut(i, 5);
    case 0xEB: {
      if (!quadEnabled()) return 0xFF;
      // Mode byte and dummy clocks as the default latency gives them; other latency settings move the
      // first data byte.
      size_t dummy = 4;
      if (type_.family == Family::Macronix) {
        // With capacity code 0x18 and config 0x40, dummy is 4 + 1 = 5 and data starts at index 9
        // instead of 8.
        uint8_t dcMask = type_.capacityCode >= 0x18 ? 0xC0 : 0x40;
        dummy += (regs_.config & dcMask) >> 6;
      } else if (type_.family == Family::Spansion) {
        dummy += (regs_.config >> 6) == 3 ? 1 : 0;
      }
      return readOut(i, 4 + dummy);
    }
    default:
      return 0xFF;
  }
}

// Write commands take effect here, when their full length is known; execute() uses that length to
// reject malformed ones.
void Chip::deselect() {
  if (!selected_) return;
  selected_ = false;
  if (!in_.empty()) execute();
}

bool Chip::protectedAt(uint32_t address, uint32_t length) const {
  unsigned bits = (type_.family == Family::Winbond || type_.family == Family::Spansion) ? 7 : 15;
  unsigned bp = (regs_.status >> 2) & bits;
  if (bp == 0) return false;
  // For a size of 0x1000000 and bp = 3 the area is 0x10000 << 2 = 0x40000, so addresses from
  // 0xFC0000 are protected. Large values are capped at the whole chip.
  uint64_t area = std::min<uint64_t>(size(), uint64_t{0x10000} << (bp - 1));
  uint64_t start = size() - area;  // protection from the top of the array
  return static_cast<uint64_t>(address) + length > start;
}

void Chip::startBusy(uint64_t ns) {
  busyUntil_ = sim::now_ns() + static_cast<uint64_t>(static_cast<double>(ns) * faults_.slowdown);
}

void Chip::failStatus(bool isErase) {
  switch (type_.family) {
    case Family::Macronix:
      // Macronix reports in its security register, 0x40 for erase and 0x20 for program; Spansion
      // uses the same two bits of status the other way round.
      security_ |= isErase ? 0x40 : 0x20;
      break;
    case Family::Spansion:
      regs_.status |= isErase ? 0x20 : 0x40;
      spansionError_ = true;  // busy until clear-status
      regs_.status |= kWel;
      // spansionError_ alone now keeps the chip busy, so clear-status makes it ready at once.
      busyUntil_ = 0;
      break;
    case Family::Issi:
    case Family::Winbond:
      regs_.status |= kWel;  // the latch stays set
      break;
  }
}

// The counter takes in programs and erases alike: 3 cuts the third one, 0 turns the fault off.
// Testing for 0 first keeps the counter from wrapping.
bool Chip::powerCut() { return faults_.powerCutAt != 0 && --faults_.powerCutAt == 0; }

uint32_t Chip::cutShare(size_t length) const {
  return static_cast<uint32_t>(std::lround(faults_.cutFraction * static_cast<double>(length)));
}

void Chip::pageProgram(uint32_t address) {
  size_t dataFrom = 4;
  if (in_.size() <= dataFrom) return;
  regs_.status &= static_cast<uint8_t>(~kWel);
  if (protectedAt(address, 1)) return;
  if (type_.family == Family::Macronix) security_ &= 0x9F;
  ++programs_;
  programLog_.push_back(address);
  reportProgress();

  // Only the last page-size bytes count; the column wraps inside the page.
  size_t n = in_.size() - dataFrom;
  size_t skip = n > 256 ? n - 256 : 0;
  uint32_t page = address & ~0xFFu;
  auto apply = [&](size_t count) {
    for (size_t k = 0; k < count; ++k) {
      uint32_t column = (address + static_cast<uint32_t>(skip + k)) & 0xFF;
      data_[page + column] &= in_[dataFrom + skip + k];
    }
  };
  if (powerCut()) {
    apply(cutShare(n - skip));
    ::msync(data_, size(), MS_SYNC);
    sim::end_boot(sim::BootEnd::PowerLoss, "power cut during page program at " + hexAddress(address));
  }
  startBusy(type_.pageProgramNs);
  if (faults_.programFails) {
    --faults_.programFails;
    failStatus(false);
    return;
  }
  apply(n - skip);
}

void Chip::erase(uint32_t address, uint32_t length, uint64_t ns) {
  regs_.status &= static_cast<uint8_t>(~kWel);
  address &= ~(length - 1);
  if (protectedAt(address, length)) return;
  if (type_.family == Family::Macronix) security_ &= 0x9F;
  ++erases_;
  eraseLog_.push_back(address);
  reportProgress();
  if (powerCut()) {
    std::memset(data_ + address, 0xFF, cutShare(length));
    ::msync(data_, size(), MS_SYNC);
    sim::end_boot(sim::BootEnd::PowerLoss, "power cut during erase at " + hexAddress(address));
  }
  startBusy(ns);
  if (faults_.eraseFails) {
    --faults_.eraseFails;
    failStatus(true);
    return;
  }
  std::memset(data_ + address, 0xFF, length);
}

void Chip::writeRegisters() {
  regs_.status &= static_cast<uint8_t>(~kWel);
  startBusy(type_.registerWriteNs);
  // An ignored write still uses up the latch and takes its time, so only reading the register back
  // shows it.
  if (faults_.registerWritesIgnored) {
    --faults_.registerWritesIgnored;
    return;
  }
  auto setBits = [](uint8_t& reg, uint8_t value, uint8_t writable) {
    // Bits outside writable keep their value, which protects WIP, WEL and the Spansion error bits
    // from a status write.
    reg = static_cast<uint8_t>((reg & ~writable) | (value & writable));
  };
  switch (cmd_) {
    case 0x01:
      setBits(regs_.status, in_[1], type_.family == Family::Spansion ? 0x9C : 0xFC);
      // A single data byte leaves config as it is.
      if (in_.size() > 2) {
        uint8_t writable = type_.family == Family::Winbond ? 0x7B : 0xFF;
        // For ISSI a second byte is dropped, but the new status is still saved below.
        if (type_.family == Family::Issi) break;
        setBits(regs_.config, in_[2], writable);
      }
      break;
    case 0x31:
      setBits(regs_.config, in_[1], 0x7B);
      break;
    case 0x11:
      setBits(regs_.status3, in_[1], 0xE6);
      break;
  }
  saveRegisters();
}

// in_ includes the command byte, so n is 1 for a bare command and 4 for one with an address.
void Chip::execute() {
  const size_t n = in_.size();
  if (spansionError_) {
    // Stuck busy after a failure until clear-status.
    if (cmd_ == 0x30) {
      spansionError_ = false;
      regs_.status &= static_cast<uint8_t>(~(kWel | 0x60));
    }
    return;
  }
  if (sim::now_ns() < busyUntil_) return;  // ignored while busy
  const bool wel = writeEnabled();
  switch (cmd_) {
    case 0x06:
      if (n != 1) return;
      if (faults_.wrenIgnored) {
        --faults_.wrenIgnored;
        // The latch stays clear, so the program or erase that follows is silently dropped.
        return;
      }
      regs_.status |= kWel;
      return;
    case 0x04:
      regs_.status &= static_cast<uint8_t>(~kWel);
      return;
    case 0x30:
      if (type_.family == Family::Spansion) regs_.status &= static_cast<uint8_t>(~0x60);
      return;
    case 0x01:
      if (wel && n >= 2) writeRegisters();
      return;
    case 0x31:
    case 0x11:
      if (type_.family == Family::Winbond && wel && n == 2) writeRegisters();
      return;
    case 0xC5:
      // The bank register exists only above 16 MiB and takes exactly one data byte.
      if (size() <= 0x1000000 || n != 2) return;
      // ISSI's volatile bank register takes no write enable.
      if (type_.family != Family::Issi) {
        if (!wel) return;
        regs_.status &= static_cast<uint8_t>(~kWel);
      }
      ++earAccesses_;
      if (faults_.registerWritesIgnored) {
        --faults_.registerWritesIgnored;
        return;
      }
      ear_ = in_[1] & 0x01;
      return;
    case 0x02:
    case 0x32:
    case 0x38:
      // Needs the command, three address bytes and at least one data byte.
      if (!wel || n < 5) return;
      // Quad page program is 0x38 on Macronix and 0x32 on the other families.
      if (cmd_ == 0x38 && type_.family != Family::Macronix) return;
      if (cmd_ == 0x32 && type_.family == Family::Macronix) return;
      if (cmd_ != 0x02 && !quadEnabled()) return;
      pageProgram(fullAddress(addressBytes(1)));
      return;
    case 0xD8:
      // An erase with extra bytes after the address is ignored.
      if (wel && n == 4) erase(fullAddress(addressBytes(1)), 0x10000, type_.blockEraseNs);
      return;
    case 0x20:
      if (wel && n == 4) erase(fullAddress(addressBytes(1)), 0x1000, type_.sectorEraseNs);
      return;
    case 0x60:
    case 0xC7:
      if (wel && n == 1) erase(0, size(), type_.chipEraseNs);
      return;
    default:
      return;
  }
}

}  // namespace sim::nor
