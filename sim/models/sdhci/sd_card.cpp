/*
 * Plays the card's side of the SD protocol as a state machine over an image file. command() moves
 * the state through the identification sequence (0, 8, 55 with 41, 2, 3, 7), after which 17, 18,
 * 24 or 25 opens a transfer that readBlock() or writeBlock() carries one block at a time. A
 * command the current state does not admit is left unanswered, which the caller sees as answered
 * being false. Time comes in as an argument, so the card keeps no clock of its own.
 */
#include "sim/models/sdhci/sd_card.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace sim::sdhci {

namespace {

constexpr uint32_t kCsdUnit = 512 * 1024;      // C_SIZE counts 512 KiB
constexpr uint64_t kPowerUpNs = 20'000'000;    // ACMD41 busy until the card has powered up
constexpr uint32_t kOcrWindow = 0x00FF8000;
constexpr uint32_t kOcrReady = 1u << 31, kOcrCcs = 1u << 30;
constexpr uint32_t kAppCmd = 1u << 5, kReadyForData = 1u << 8, kOutOfRange = 1u << 31;
constexpr uint16_t kRca = 0x59B4;

}  // namespace

Card::Card(const std::filesystem::path& image) : name_(image.string()) {
  fd_ = ::open(name_.c_str(), O_RDWR);
  if (fd_ < 0) throw std::runtime_error(name_ + ": " + std::strerror(errno));
  struct stat st {};
  // A constructor that throws never runs the destructor, so the failing paths from here on close
  // the descriptor themselves.
  if (::fstat(fd_, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd_);
    throw std::runtime_error(name_ + ": not a regular file");
  }
  // Zero is refused because fill() subtracts 1 from the unit count. The upper limit keeps block
  // numbers in 32 bits and, with them, C_SIZE within its 22 bits.
  if (st.st_size == 0 || st.st_size % kCsdUnit != 0 || st.st_size / kBlock > 0xFFFFFFFFll) {
    ::close(fd_);
    throw std::runtime_error(name_ + ": size " + std::to_string(st.st_size) +
                             " is not a whole number of 512 KiB units");
  }
  blocks_ = static_cast<uint32_t>(st.st_size / kBlock);
}

Card::~Card() {
  if (fd_ >= 0) ::close(fd_);
}

// Uses the state as it is now, so taking the status before or after changing state_ decides which
// state the host sees. Transfer is 4, which gives 4 << 9 | 0x100 = 0x900.
uint32_t Card::r1() const {
  // Current state in bits 12..9: the enumeration follows the physical layer's numbering.
  uint32_t s = static_cast<uint32_t>(state_) << 9;
  if (state_ == State::Transfer) s |= kReadyForData;
  if (appCommand_) s |= kAppCmd;
  return s;
}

void Card::fill(std::array<uint8_t, 15>& out, bool csd) const {
  out.fill(0);
  if (!csd) {
    // CID: manufacturer, application, product name, revision, serial, date.
    const uint8_t cid[15] = {0x1D, 'Q', 'S', 'S', 'I', 'M', 'S', 'D', 0x10, 0x20, 0x26, 0x12, 0x26, 0x01, 0x5C};
    std::memcpy(out.data(), cid, sizeof cid);
    return;
  }
  // C_SIZE is the number of 512 KiB units less one: a 64 MiB image has 131072 blocks, and 131072 /
  // 1024 - 1 = 127, so out[9] is 0x7F and the two bytes before it are 0.
  const uint32_t cSize = blocks_ / (kCsdUnit / kBlock) - 1;
  out[0] = 0x40;  // CSD version 2
  out[1] = 0x0E;  // TAAC
  out[2] = 0x00;  // NSAC
  out[3] = 0x32;  // TRAN_SPEED: 25 MHz
  out[4] = 0x5B;  // command classes
  out[5] = 0x59;  // classes, READ_BL_LEN 9
  out[6] = 0x00;
  out[7] = uint8_t((cSize >> 16) & 0x3F);
  out[8] = uint8_t(cSize >> 8);
  out[9] = uint8_t(cSize);
  out[10] = 0x7F;
  out[11] = 0x80;
  out[12] = 0x0A;
  out[13] = 0x40;
  out[14] = 0x00;
}

void Card::startBusy(uint64_t nowNs, uint64_t ns) { busyUntil_ = nowNs + ns; }

Response Card::command(uint32_t index, uint32_t argument, uint64_t nowNs) {
  Response r;
  if (faults_.commandTimeout) return r;
  // The prefix set by 55 holds for just the next command. An application index other than 41 and 6
  // falls through to the ordinary command of the same number.
  const bool app = appCommand_;
  appCommand_ = false;
  if (app && index == 41) {
    if (state_ != State::Idle) return r;
    // Zero means power-up has not begun; the first 41 sets the deadline and later polls leave it
    // alone. Until it passes, or while the argument names no voltage in the window, the answer
    // lacks the ready bit and the card stays Idle.
    if (readyAtNs_ == 0) readyAtNs_ = nowNs + kPowerUpNs;
    highCapacityAsked_ = (argument & kOcrCcs) != 0;
    r.answered = true;
    r.status = kOcrWindow;
    if (nowNs >= readyAtNs_ && (argument & kOcrWindow)) {
      r.status |= kOcrReady | (highCapacityAsked_ ? kOcrCcs : 0u);
      state_ = State::Ready;
    }
    return r;
  }
  if (app && index == 6) {
    if (state_ != State::Transfer) return r;
    busWidth_ = (argument & 3) == 2 ? 4 : 1;
    r.answered = true;
    // appCommand_ was already cleared above, so r1() no longer adds this bit.
    r.status = r1() | kAppCmd;
    return r;
  }
  switch (index) {
    case 0:
      state_ = State::Idle;
      readyAtNs_ = 0;
      rca_ = 0;
      busWidth_ = 1;
      return r;  // no response
    case 8:
      if (state_ != State::Idle) return r;
      r.answered = true;
      r.status = argument & 0xFFF;
      return r;
    case 55:
      appCommand_ = true;
      r.answered = true;
      r.status = r1() | kAppCmd;
      return r;
    case 2:
      if (state_ != State::Ready) return r;
      state_ = State::Ident;
      r.answered = true;
      fill(r.wide, false);
      return r;
    case 3:
      if (state_ != State::Ident && state_ != State::Standby) return r;
      state_ = State::Standby;
      rca_ = kRca;
      r.answered = true;
      // The address fills the upper half and 13 status bits the lower: Standby is 3, so the word
      // is 0x59B40600.
      r.status = (uint32_t(rca_) << 16) | (r1() & 0x1FFF);
      return r;
    case 9:
      if (state_ != State::Standby || (argument >> 16) != rca_) return r;
      r.answered = true;
      fill(r.wide, true);
      return r;
    case 7:
      // Selecting another address deselects this card, and it does so without an answer.
      if ((argument >> 16) != rca_) {
        if (state_ == State::Transfer) state_ = State::Standby;
        return r;
      }
      r.answered = true;
      r.status = r1();
      if (state_ == State::Standby) state_ = State::Transfer;
      return r;
    case 13:
      if ((argument >> 16) != rca_) return r;
      r.answered = true;
      r.status = r1();
      return r;
    case 16:
      if (state_ != State::Transfer) return r;
      r.answered = true;
      r.status = r1();
      return r;
    case 17: case 18: case 24: case 25:
      if (state_ != State::Transfer) return r;
      r.answered = true;
      r.status = r1();
      // The argument is a block number, not a byte address. Past the end the card reports the
      // error and stays in Transfer, so no block can follow.
      outOfRange_ = argument >= blocks_;
      if (outOfRange_) {
        r.status |= kOutOfRange;
        return r;
      }
      next_ = argument;
      multiple_ = index == 18 || index == 25;
      state_ = index < 24 ? State::Data : State::Receive;
      return r;
    case 12:
      r.answered = true;
      r.status = r1();
      if (state_ == State::Data || state_ == State::Receive) state_ = State::Transfer;
      return r;
    default:
      return r;  // an illegal command gets no answer
  }
}

bool Card::readBlock(uint8_t* out, bool& crcError) {
  if (state_ != State::Data || next_ >= blocks_) return false;
  // Widening to off_t comes before the multiplication, since block 8388608 already lies at 4 GiB.
  if (::pread(fd_, out, kBlock, off_t(next_) * kBlock) != ssize_t(kBlock)) return false;
  crcError = faults_.dataCrc > 0;
  if (crcError) --faults_.dataCrc;
  // A multiple read stays in Data until command 12, while a single one closes itself.
  if (++next_, !multiple_) state_ = State::Transfer;
  return true;
}

bool Card::writeBlock(const uint8_t* in, bool& crcError) {
  if (state_ != State::Receive || next_ >= blocks_) return false;
  crcError = faults_.dataCrc > 0;
  if (crcError) {
    --faults_.dataCrc;  // a damaged block is not programmed
  } else if (::pwrite(fd_, in, kBlock, off_t(next_) * kBlock) != ssize_t(kBlock)) {
    return false;
  }
  // A damaged block still uses up its address, so the next one lands where it would have without
  // the fault.
  if (++next_, !multiple_) state_ = State::Transfer;
  return true;
}

}  // namespace sim::sdhci
