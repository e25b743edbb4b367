// The chip on the wire: wake, idle and sleep, the I2C framing with its CRC and the execution times.
#include "sim/models/atecc/atecc.h"

#include <algorithm>
#include <cstring>

#include "sim/clock.h"
#include "sim/models/atecc/atecc_internal.h"

namespace sim::atecc {

using namespace detail;

// Bits of each byte enter lowest first while the register shifts left, and 0x8005 is folded in
// when the entering bit differs from the one shifted out. The single byte 0x80 gives 0x8005, since
// its only set bit enters last.
uint16_t crc16(const uint8_t* data, size_t len) {
  uint16_t crc = 0;
  for (size_t i = 0; i < len; ++i) {
    for (uint8_t bit = 1; bit; bit <<= 1) {
      const bool in = (data[i] & bit) != 0;
      const bool top = (crc & 0x8000) != 0;
      crc <<= 1;
      if (in != top) crc ^= 0x8005;
    }
  }
  return crc;
}

// The watchdog has no timer of its own: sdaLowPulse() and start() call this first, so an overdue
// chip falls asleep before either looks at state_.
void Chip::tick() {
  if (state_ == State::Awake && sim::now_ns() >= awakeSinceNs_ + kWatchdogNs) goToSleep();
}

// Sleep loses TempKey, the authorisation and the pending reply, whereas the idle word address in
// stop() leaves them alone.
void Chip::goToSleep() {
  state_ = State::Asleep;
  tempKey_ = TempKey{};
  authKey_ = -1;
  output_.clear();
  readyAtNs_ = 0;
}

void Chip::sdaLowPulse(uint64_t ns, uint32_t /*sclHz*/) {
  tick();
  if (ns < kWakeLowNs || state_ == State::Awake) return;
  if (noWake_ > 0) {
    --noWake_;
    return;
  }
  ++wakes_;
  state_ = State::Awake;
  awakeSinceNs_ = sim::now_ns();
  readyAtNs_ = awakeSinceNs_ + kWakeHighNs;
  // This reply bypasses respond(), so it carries its CRC as literal bytes and does not use up an
  // injected bad CRC.
  output_ = {0x04, kAfterWake, 0x33, 0x43};
  outPos_ = 0;
}

// A refused start is how a busy or sleeping chip shows itself. An accepted one drops any
// half-written packet, and a read starts the reply from its first byte again.
bool Chip::start(bool read) {
  tick();
  if (state_ != State::Awake || sim::now_ns() < readyAtNs_) return false;
  writing_ = !read;
  gotWordAddress_ = false;
  packet_.clear();
  if (read) outPos_ = 0;
  return true;
}

bool Chip::write(uint8_t byte) {
  if (!writing_) return false;
  if (!gotWordAddress_) {
    gotWordAddress_ = true;
    wordAddress_ = byte;
    return true;
  }
  if (wordAddress_ != 0x03 || packet_.size() >= 155) return false;
  packet_.push_back(byte);
  return true;
}

uint8_t Chip::read() {
  return outPos_ < output_.size() ? output_[outPos_++] : 0xFF;
}

// Commands run only here, after the whole packet has arrived. Clearing writing_ first keeps a
// second stop from running it twice.
void Chip::stop() {
  if (!writing_ || !gotWordAddress_) return;
  writing_ = false;
  switch (wordAddress_) {
    case 0x00:
      outPos_ = 0;
      break;
    case 0x01:
      ++sleeps_;
      goToSleep();
      break;
    case 0x02:
      ++idles_;
      state_ = State::Idle;
      break;
    case 0x03:
      execute();
      break;
    default:
      break;
  }
}

uint64_t Chip::execNs(uint8_t opcode) const {
  // Maximum execution times of the data sheets, in ms.
  struct Row {
    uint8_t opcode;
    unsigned ms508, ms608;
  };
  static const Row rows[] = {{kRead, 1, 1},       {kWrite, 26, 45},  {kGenDig, 11, 35},   {kNonce, 7, 20},
                             {kLock, 32, 35},     {kRandom, 23, 23}, {kCheckMac, 13, 40}, {kInfo, 1, 1},
                             {kGenKey, 115, 215}, {kSign, 50, 220},  {kEcdh, 58, 172},    {kSelfTest, 1, 250}};
  for (const Row& r : rows)
    if (r.opcode == opcode) return (is608() ? r.ms608 : r.ms508) * kMs;
  return kMs;
}

void Chip::respond(const std::vector<uint8_t>& data) {
  output_.clear();
  // The count covers itself and the two CRC bytes: 32 data bytes give 35.
  output_.push_back(static_cast<uint8_t>(data.size() + 3));
  output_.insert(output_.end(), data.begin(), data.end());
  uint16_t crc = crc16(output_.data(), output_.size());
  if (badCrc_ > 0) {
    --badCrc_;
    crc ^= 0x0100;
  }
  output_.push_back(static_cast<uint8_t>(crc));
  output_.push_back(static_cast<uint8_t>(crc >> 8));
  outPos_ = 0;
}

void Chip::execute() {
  const std::vector<uint8_t> p = std::move(packet_);
  packet_.clear();
  const uint64_t now = sim::now_ns();
  // Seven bytes are the least a packet can have: count, opcode, one parameter byte, two more and
  // the CRC. The size is tested first because the later tests index into p.
  if (p.size() < 7 || p[0] != p.size() ||
      crc16(p.data(), p.size() - 2) != uint16_t(p[p.size() - 2] | p[p.size() - 1] << 8)) {
    readyAtNs_ = now + kMs / 10;
    respondStatus(kCrcError);
    return;
  }
  const uint8_t opcode = p[1], p1 = p[2];
  const uint16_t p2 = uint16_t(p[3] | p[4] << 8);
  const std::vector<uint8_t> data(p.begin() + 5, p.end() - 2);
  opcodes_.push_back(opcode);
  readyAtNs_ = now + execNs(opcode);
  const bool faulty = faultOpcode_ == 0 || faultOpcode_ == opcode;
  if (faulty && noAnswer_ > 0) {
    --noAnswer_;
    // With this time start() keeps refusing until a sleep or a fresh wake sets readyAtNs_ anew.
    readyAtNs_ = UINT64_MAX;
    return;
  }
  if (faulty && statusFault_ > 0) {
    --statusFault_;
    respondStatus(faultStatus_);
    return;
  }
  switch (opcode) {
    case kRead:
      return cmdRead(p1, p2);
    case kWrite:
      return cmdWrite(p1, p2, data);
    case kLock:
      return data.empty() ? cmdLock(p1, p2) : respondStatus(kParseError);
    case kNonce:
      return cmdNonce(p1, p2, data);
    case kGenDig:
      return cmdGenDig(p1, p2, data);
    case kCheckMac:
      return cmdCheckMac(p1, p2, data);
    case kInfo:
      return cmdInfo(p1, p2);
    case kSelfTest:
      return is608() ? cmdSelfTest(p1) : respondStatus(kParseError);
    case kGenKey:
      return cmdGenKey(p1, p2, data);
    case kSign:
      return data.empty() ? cmdSign(p1, p2) : respondStatus(kParseError);
    case kEcdh:
      return cmdEcdh(p1, p2, data);
    case kRandom:
      return cmdRandom(p1);
    default:
      return respondStatus(kParseError);
  }
}

}  // namespace sim::atecc
