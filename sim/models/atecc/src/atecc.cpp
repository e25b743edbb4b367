/*
 * Simulates an ATECC secure element on the I2C bus. After a wake pulse, start(), write() and
 * stop() gather a packet, execute() checks it and picks a command handler, and the reply waits in
 * output_ while readyAtNs_ makes start() refuse. The handlers share the configuration, OTP and
 * data zones, which save() puts in a file, and the volatile TempKey and authorisation, which sleep
 * clears. Order matters: the configuration locks before the data zone, Nonce fills TempKey before
 * GenDig or Sign uses it, and a matching CheckMac opens one use of a guarded key.
 */
#include "../atecc.h"

#include <mbedtls/ctr_drbg.h>
#include <mbedtls/ecdh.h>
#include <mbedtls/ecdsa.h>
#include <mbedtls/ecp.h>
#include <mbedtls/sha256.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <iterator>
#include <random>
#include <stdexcept>

#include "sim/board.h"
#include "sim/clock.h"

namespace sim::atecc {

namespace {

constexpr uint64_t kMs = 1000000;
constexpr uint64_t kWakeLowNs = 60000;        // tWLO
constexpr uint64_t kWakeHighNs = 1500000;     // tWHI
constexpr uint64_t kWatchdogNs = 1300 * kMs;  // tWATCHDOG
// Slots 0 to 7 have 36 bytes, slot 8 has 416 and slots 9 to 15 have 72, so 288 + 416 + 504 = 1208.
// It must agree with slotSize() and slotOffset(), and it sets the file length that load() accepts.
constexpr size_t kDataSize = 8 * 36 + 416 + 7 * 72;
// The array has no terminating zero, so sizeof gives exactly the eight bytes stored in the file.
constexpr char kMagic[8] = {'A', 'T', 'E', 'C', 'C', 'S', 'I', 'M'};

// These values arrive as the second byte of a packet. Those of Nonce and GenDig also go into the
// hashed messages, so the host must use the same ones.
enum Opcode : uint8_t {
  kRead = 0x02,
  kWrite = 0x12,
  kGenDig = 0x15,
  kNonce = 0x16,
  kLock = 0x17,
  kRandom = 0x1B,
  kCheckMac = 0x28,
  kInfo = 0x30,
  kGenKey = 0x40,
  kSign = 0x41,
  kEcdh = 0x43,
  kSelfTest = 0x77,
};

using Hash = std::array<uint8_t, 32>;

Hash sha256(const std::vector<uint8_t>& msg) {
  Hash out{};
  // The last argument 0 selects SHA-256 rather than SHA-224.
  mbedtls_sha256_ret(msg.data(), msg.size(), out.data(), 0);
  return out;
}

// The source must not lie inside v, because insert may move the vector's storage while it copies.
void append(std::vector<uint8_t>& v, const uint8_t* p, size_t n) {
  v.insert(v.end(), p, p + n);
}

}  // namespace

// Besides framing packets, this checks the zone contents in cmdLock(), so the host must use the
// same bit order for both.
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

// The chip's random generator and curve.
struct Chip::Crypto {
  mbedtls_ctr_drbg_context drbg;
  mbedtls_ecp_group group;
  Crypto() {
    mbedtls_ctr_drbg_init(&drbg);
    mbedtls_ecp_group_init(&group);
    static const char personal[] = "atecc model";
    // Seeding draws its entropy through hostEntropy(). If this or loading the curve fails the
    // constructor throws, so no Chip exists without a working generator.
    if (mbedtls_ctr_drbg_seed(&drbg, hostEntropy, nullptr, reinterpret_cast<const unsigned char*>(personal),
                              sizeof personal) != 0 ||
        mbedtls_ecp_group_load(&group, MBEDTLS_ECP_DP_SECP256R1) != 0)
      throw std::runtime_error("atecc model: crypto set-up failed");
  }
  ~Crypto() {
    mbedtls_ecp_group_free(&group);
    mbedtls_ctr_drbg_free(&drbg);
  }
  // The chip's own noise source stands for the host's.
  static int hostEntropy(void*, unsigned char* out, size_t n) {
    std::random_device device;
    for (size_t i = 0; i < n; ++i) out[i] = static_cast<unsigned char>(device());
    return 0;
  }
  // Has the callback form mbedTLS expects. The first argument must be the Crypto object itself,
  // which is why callers pass crypto_.get() beside this function.
  static int rng(void* self, unsigned char* out, size_t n) {
    return mbedtls_ctr_drbg_random(&static_cast<Crypto*>(self)->drbg, out, n);
  }
};

// The factory state comes first because load() returns quietly when there is no usable file. A
// usable one replaces everything, including the kind given here.
Chip::Chip(Kind kind, std::filesystem::path state)
    : kind_(kind),
      path_(state.empty() ? sim::board_dir() / kStateName : std::move(state)),
      crypto_(std::make_unique<Crypto>()),
      data_(kDataSize, 0xFF) {
  factory();
  load();
}

// The bus was handed a reference to this object, so it has to be taken off before the members go.
Chip::~Chip() {
  disconnect();
}

void Chip::connect() {
  sim::i2c::Bus::bus0().connect(kAddress, *this);
  connected_ = true;
}

void Chip::disconnect() {
  // The flag keeps a chip that was never connected, or is already disconnected, from removing
  // whatever else answers at this address.
  if (connected_) sim::i2c::Bus::bus0().disconnect(kAddress);
  connected_ = false;
}

// Builds an unlocked chip with a random serial number and no private keys. Nothing is written to
// the file until a later save().
void Chip::factory() {
  config_.fill(0);
  std::array<uint8_t, 7> serial{};
  Crypto::rng(crypto_.get(), serial.data(), serial.size());
  config_[0] = 0x01;
  config_[1] = 0x23;
  config_[2] = serial[0];
  config_[3] = serial[1];
  const uint8_t revision = kind_ == Kind::ATECC508A ? 0x00 : kind_ == Kind::ATECC608A ? 0x02 : 0x03;
  config_[6] = kind_ == Kind::ATECC508A ? 0x50 : 0x60;
  config_[7] = revision;
  // Five bytes land on 8 to 12, so the fixed 0xEE has to be written afterwards: it replaces the
  // last of them.
  std::copy(serial.begin() + 2, serial.end(), config_.begin() + 8);
  config_[12] = 0xEE;
  config_[14] = 0x01;  // I2C enabled
  config_[16] = kAddress << 1;
  config_[18] = kind_ == Kind::ATECC508A ? 0x55 : 0x00;
  // Covers bytes 52 to 55 and 60 to 63; the four bytes after each group stay zero.
  for (int c = 0; c < 2; ++c) std::fill_n(config_.begin() + 52 + 8 * c, 4, 0xFF);
  std::fill(config_.begin() + 68, config_.begin() + 84, 0xFF);
  // Byte 86 holds the lock of the data and OTP zones and byte 87 that of the configuration.
  // cmdLock() sets them to 0x00.
  config_[86] = 0x55;
  config_[87] = 0x55;
  // One bit for each slot, where a set bit means not locked.
  config_[88] = config_[89] = 0xFF;
  otp_.fill(0xFF);
  std::fill(data_.begin(), data_.end(), 0xFF);
  valid_.fill(false);
}

// Reads the fields in the order save() writes them, so both must change together. A missing file,
// a wrong length or a wrong magic leaves the present contents untouched.
void Chip::load() {
  std::ifstream in(path_, std::ios::binary);
  if (!in) return;
  std::vector<uint8_t> s((std::istreambuf_iterator<char>(in)), {});
  const size_t expect = sizeof kMagic + 1 + config_.size() + otp_.size() + kDataSize + valid_.size();
  // The length is compared first, so the magic test and the copies below cannot run past the end
  // of s.
  if (s.size() != expect || !std::equal(kMagic, kMagic + sizeof kMagic, s.begin())) return;
  auto p = s.begin() + sizeof kMagic;
  kind_ = static_cast<Kind>(*p++);
  std::copy_n(p, config_.size(), config_.begin());
  p += config_.size();
  std::copy_n(p, otp_.size(), otp_.begin());
  p += otp_.size();
  std::copy_n(p, kDataSize, data_.begin());
  p += kDataSize;
  for (bool& v : valid_) v = *p++ != 0;
}

// Rewrites the whole file each time. The locks persist as part of the configuration, while
// TempKey, the authorisation, the counters and the injected faults are not stored.
void Chip::save() const {
  std::vector<uint8_t> s(kMagic, kMagic + sizeof kMagic);
  s.push_back(static_cast<uint8_t>(kind_));
  append(s, config_.data(), config_.size());
  append(s, otp_.data(), otp_.size());
  append(s, data_.data(), data_.size());
  for (bool v : valid_) s.push_back(v ? 1 : 0);
  std::ofstream out(path_, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(s.data()), static_cast<std::streamsize>(s.size()));
}

// A single opcode filter serves all faults, so a later call replaces it for earlier ones too. Only
// NoAnswer and Status consult it, with 0 matching every opcode; BadCrc counts replies and NoWake
// counts wake pulses.
void Chip::inject(Fault fault, unsigned count, uint8_t status, uint8_t opcode) {
  faultOpcode_ = opcode;
  switch (fault) {
    case Fault::NoAnswer:
      noAnswer_ = count;
      break;
    case Fault::BadCrc:
      badCrc_ = count;
      break;
    case Fault::Status:
      statusFault_ = count;
      faultStatus_ = status;
      break;
    case Fault::NoWake:
      noWake_ = count;
      break;
  }
}

void Chip::clearFaults() {
  // The opcode filter may stay as it is, since it has no effect while the counts are zero.
  noAnswer_ = badCrc_ = statusFault_ = noWake_ = 0;
}

void Chip::clearCounters() {
  opcodes_.clear();
  wakes_ = idles_ = sleeps_ = 0;
}

unsigned Chip::slotSize(unsigned slot) {
  return slot < 8 ? 36 : slot == 8 ? 416 : 72;
}
// Slot 8 starts at 288, slot 9 at 704 and slot 15 at 1136, which ends at 1208. Slot 8 can use the
// first formula because just the 36-byte slots lie before it.
unsigned Chip::slotOffset(unsigned slot) {
  return slot <= 8 ? slot * 36 : 8 * 36 + 416 + (slot - 9) * 72;
}
// Points straight into data_ without a range check, so callers must keep the slot within 0 to 15.
uint8_t* Chip::slotData(unsigned slot) {
  return data_.data() + slotOffset(slot);
}
const uint8_t* Chip::slotData(unsigned slot) const {
  return data_.data() + slotOffset(slot);
}

std::vector<uint8_t> Chip::slot(unsigned slot) const {
  // Larger numbers wrap round instead of failing: 17 gives slot 1.
  slot &= 15;
  return {slotData(slot), slotData(slot) + slotSize(slot)};
}

// Two bytes for each slot, low byte first, from byte 20 on: slot 3 uses bytes 26 and 27.
uint16_t Chip::slotConfig(unsigned slot) const {
  return uint16_t(config_[20 + 2 * slot] | config_[21 + 2 * slot] << 8);
}
uint16_t Chip::keyConfig(unsigned slot) const {
  return uint16_t(config_[96 + 2 * slot] | config_[97 + 2 * slot] << 8);
}
// A cleared bit means locked. Slot 10 is bit 2 of byte 89.
bool Chip::slotLocked(unsigned slot) const {
  return !(config_[88 + slot / 8] & (1u << (slot % 8)));
}

// The public key is never stored but computed from the private scalar, which sits behind four
// padding bytes in the slot. The result is X then Y, 32 bytes each, or empty when the slot has no
// generated key or the mathematics fails.
std::vector<uint8_t> Chip::publicKey(unsigned slot) const {
  slot &= 15;
  if (!valid_[slot]) return {};
  mbedtls_mpi d;
  mbedtls_ecp_point q;
  mbedtls_mpi_init(&d);
  mbedtls_ecp_point_init(&q);
  std::vector<uint8_t> out(64);
  if (mbedtls_mpi_read_binary(&d, slotData(slot) + 4, 32) != 0 ||
      mbedtls_ecp_mul(&crypto_->group, &q, &d, &crypto_->group.G, Crypto::rng, crypto_.get()) != 0 ||
      mbedtls_mpi_write_binary(&q.X, out.data(), 32) != 0 || mbedtls_mpi_write_binary(&q.Y, out.data() + 32, 32) != 0)
    out.clear();
  // The chain above only clears out on failure and does not return, so both contexts are freed on
  // either path.
  mbedtls_ecp_point_free(&q);
  mbedtls_mpi_free(&d);
  return out;
}

// The limit runs from the wake and not from the last command, so traffic does not extend it. A
// session longer than 1.3 s has to idle and wake again, which keeps TempKey.
void Chip::tick() {
  if (state_ == State::Awake && sim::now_ns() >= awakeSinceNs_ + kWatchdogNs) goToSleep();
}

void Chip::goToSleep() {
  state_ = State::Asleep;
  tempKey_ = TempKey{};
  authKey_ = -1;
  output_.clear();
  readyAtNs_ = 0;
}

// Wakes an idle chip as well as a sleeping one, and leaves TempKey alone, so values held through
// idle are still there. A pulse that is too short does not use up an injected wake failure.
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
  // For 1.5 ms after the wake start() refuses, so the host must wait before it fetches the wake
  // reply.
  readyAtNs_ = awakeSinceNs_ + kWakeHighNs;
  output_ = {0x04, kAfterWake, 0x33, 0x43};
  outPos_ = 0;
}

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
  // Only word address 0x03 carries a packet, so data after the other ones is refused. The limit
  // counts packet bytes, without the word address.
  if (wordAddress_ != 0x03 || packet_.size() >= 155) return false;
  packet_.push_back(byte);
  return true;
}

uint8_t Chip::read() {
  // Reading past the end gives 0xFF, as an I2C line that nobody pulls low would.
  return outPos_ < output_.size() ? output_[outPos_++] : 0xFF;
}

void Chip::stop() {
  if (!writing_ || !gotWordAddress_) return;
  writing_ = false;
  switch (wordAddress_) {
    case 0x00:
      // Rewinds the reply without discarding it, so the host can read it again.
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

// An opcode outside the table takes 1 ms. Sign, for example, keeps the chip busy for 50 ms on a
// 508 and for 220 ms on a 608.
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

// The CRC covers the count and the data and is sent low byte first. Any earlier reply is replaced.
void Chip::respond(const std::vector<uint8_t>& data) {
  output_.clear();
  output_.push_back(static_cast<uint8_t>(data.size() + 3));
  output_.insert(output_.end(), data.begin(), data.end());
  uint16_t crc = crc16(output_.data(), output_.size());
  if (badCrc_ > 0) {
    --badCrc_;
    // One bit is flipped after the calculation, so the data stays correct and only the check
    // fails.
    crc ^= 0x0100;
  }
  output_.push_back(static_cast<uint8_t>(crc));
  output_.push_back(static_cast<uint8_t>(crc >> 8));
  outPos_ = 0;
}

// A bad frame is answered before anything is logged or any fault is used up. A good one is logged
// in opcodes_ even when an injected fault then keeps its handler from running.
void Chip::execute() {
  const std::vector<uint8_t> p = std::move(packet_);
  // A moved-from vector has unspecified contents, so it is emptied explicitly for the next packet.
  packet_.clear();
  const uint64_t now = sim::now_ns();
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
  // The handler finishes at once in host time; this moment is what makes the host wait in
  // simulated time.
  readyAtNs_ = now + execNs(opcode);
  const bool faulty = faultOpcode_ == 0 || faultOpcode_ == opcode;
  if (faulty && noAnswer_ > 0) {
    --noAnswer_;
    readyAtNs_ = UINT64_MAX;
    return;
  }
  if (faulty && statusFault_ > 0) {
    --statusFault_;
    // The handler is skipped, so zones, TempKey and authorisation keep their values.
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

std::array<uint8_t, 32> Chip::random32() {
  std::array<uint8_t, 32> out{};
  if (!configLocked()) {
    // Until the configuration is locked the generator hands out a fixed pattern.
    for (size_t i = 0; i < out.size(); i += 4) out[i] = out[i + 1] = 0xFF;
  } else if (!forced_.empty()) {
    // A forced value shorter than 32 bytes is filled up with zeros and a longer one is cut. Each
    // is used once, and none is taken while the configuration is unlocked.
    std::copy_n(forced_.front().begin(), std::min<size_t>(32, forced_.front().size()), out.begin());
    forced_.pop_front();
  } else {
    Crypto::rng(crypto_.get(), out.data(), out.size());
  }
  lastRandom_.assign(out.begin(), out.end());
  return out;
}

// Bits 8 to 11 of the key configuration name the slot whose CheckMac must have matched: 0x0380
// asks for slot 3. The authorisation is spent even when it was for another slot, so callers make
// their other checks first.
bool Chip::authorised(unsigned slot) {
  const uint16_t kc = keyConfig(slot);
  if (!(kc & 0x80)) return true;  // ReqAuth clear
  const int needed = (kc >> 8) & 0x0F;
  const bool ok = authKey_ == needed;
  authKey_ = -1;
  return ok;
}

void Chip::cmdRead(uint8_t p1, uint16_t p2) {
  const unsigned zone = p1 & 0x03;
  const bool big = (p1 & 0x80) != 0;
  const unsigned len = big ? 32 : 4;
  if (p1 & 0x7C || zone == 3) return respondStatus(kParseError);
  if (zone == 0 || zone == 1) {
    const unsigned size = zone == 0 ? 128 : 64;
    // The low three bits of p2 pick a word and the next two a block. With p2 = 0x15 a short read
    // starts at 21 * 4 = 84 and a long one at 2 * 32 = 64.
    const unsigned at = big ? ((p2 >> 3) & 3) * 32 : (p2 & 0x1F) * 4;
    if (at + len > size) return respondStatus(kExecError);
    const uint8_t* src = zone == 0 ? config_.data() : otp_.data();
    if (zone == 1 && !dataLocked()) return respondStatus(kExecError);
    return respond({src + at, src + at + len});
  }
  const unsigned slot = (p2 >> 3) & 0x0F;
  // For p2 = 0x0149 the slot is 9, the block 1 and the word 1, so the read starts at 32 + 4 = 36.
  // A long read of block 1 in a 36-byte slot is refused, since 64 exceeds 36.
  const unsigned at = ((p2 >> 8) & 0x0F) * 32 + (big ? 0 : (p2 & 7) * 4);
  if (!dataLocked() || at + len > slotSize(slot)) return respondStatus(kExecError);
  const uint16_t sc = slotConfig(slot);
  if (keyConfig(slot) & 0x01) return respondStatus(kExecError);  // private keys never leave
  const uint8_t* src = slotData(slot) + at;
  if (sc & 0x40) {
    // Encrypted read: TempKey must come from GenDig over the slot's ReadKey.
    const bool ok = big && tempKey_.valid && tempKey_.genDig && tempKey_.keyId == (sc & 0x0Fu);
    const Hash mask = tempKey_.value;
    // TempKey is spent whether or not the read is allowed, so each encrypted read needs a new
    // Nonce and GenDig.
    tempKey_.valid = false;
    if (!ok) return respondStatus(kExecError);
    std::vector<uint8_t> out(32);
    for (unsigned i = 0; i < 32; ++i) out[i] = src[i] ^ mask[i];
    return respond(out);
  }
  // Reached only without the encryption bit, so a secret slot cannot be read in clear.
  if (sc & 0x80) return respondStatus(kExecError);
  respond({src, src + len});
}

void Chip::cmdWrite(uint8_t p1, uint16_t p2, const std::vector<uint8_t>& data) {
  const unsigned zone = p1 & 0x03;
  const bool big = (p1 & 0x80) != 0;
  const unsigned len = big ? 32 : 4;
  const bool withMac = (p1 & 0x40) != 0;
  // The length must match exactly: 4 or 32 bytes, and 32 more when a MAC follows.
  if (zone == 3 || p1 & 0x3C || data.size() != len + (withMac ? 32u : 0u)) return respondStatus(kParseError);
  if (zone == 0) {
    if (configLocked()) return respondStatus(kExecError);
    const unsigned at = big ? ((p2 >> 3) & 3) * 32 : (p2 & 0x1F) * 4;
    if (at < 16) return respondStatus(kExecError);  // serial number and revision
    for (unsigned i = 0; i < len; ++i)
      if (at + i < 84 || at + i > 87) config_[at + i] = data[i];  // the lock bytes change only by Lock
    // A short write here would touch nothing but lock bytes, so it fails. A long write over bytes
    // 64 to 95 passes and simply leaves out 84 to 87.
    if (!big && at == 84) return respondStatus(kExecError);
    save();
    return respondStatus(kSuccess);
  }
  if (!configLocked()) return respondStatus(kExecError);
  if (zone == 1) {
    // The masks keep the range inside the 64 OTP bytes: the last word starts at 60 and the last
    // block at 32.
    const unsigned at = big ? ((p2 >> 3) & 1) * 32 : (p2 & 0x0F) * 4;
    if (dataLocked()) return respondStatus(kExecError);
    std::copy_n(data.begin(), len, otp_.begin() + at);
    save();
    return respondStatus(kSuccess);
  }
  const unsigned slot = (p2 >> 3) & 0x0F;
  const unsigned at = ((p2 >> 8) & 0x0F) * 32 + (big ? 0 : (p2 & 7) * 4);
  if (at + len > slotSize(slot)) return respondStatus(kExecError);
  if (dataLocked()) {
    // Only slots that are always writable take clear writes; encrypted writes are not built.
    if (slotLocked(slot) || (keyConfig(slot) & 0x01) || (slotConfig(slot) >> 12) != 0 || withMac)
      return respondStatus(kExecError);
  }
  std::copy_n(data.begin(), len, slotData(slot) + at);
  // Bytes written from outside do not count as a generated key, so publicKey() and Sign refuse the
  // slot until GenKey fills it.
  if (keyConfig(slot) & 0x01) valid_[slot] = false;
  save();
  respondStatus(kSuccess);
}

void Chip::cmdLock(uint8_t p1, uint16_t p2) {
  // With bit 7 clear the host must supply the CRC of the present contents, which stops it from
  // locking a zone that differs from what it meant to write.
  const bool checkCrc = !(p1 & 0x80);
  switch (p1 & 0x03) {
    case 0:
      if (configLocked() || (checkCrc && crc16(config_.data(), config_.size()) != p2)) return respondStatus(kExecError);
      config_[87] = 0x00;
      break;
    case 1: {
      if (!configLocked() || dataLocked()) return respondStatus(kExecError);
      // The checksum runs over all data slots and then the OTP zone, in that order, so one CRC
      // confirms both.
      std::vector<uint8_t> all(data_);
      append(all, otp_.data(), otp_.size());
      if (checkCrc && crc16(all.data(), all.size()) != p2) return respondStatus(kExecError);
      config_[86] = 0x00;
      break;
    }
    case 2: {
      const unsigned slot = (p1 >> 2) & 0x0F;
      // A single slot can be locked only after the data zone, and only if its key configuration
      // permits it. The slot number comes from bits 2 to 5 of p1.
      if (!dataLocked() || !(keyConfig(slot) & 0x20) || slotLocked(slot)) return respondStatus(kExecError);
      config_[88 + slot / 8] &= static_cast<uint8_t>(~(1u << (slot % 8)));
      break;
    }
    default:
      return respondStatus(kParseError);
  }
  save();
  respondStatus(kSuccess);
}

// Mode 3 takes the host's 32 bytes as TempKey and marks them as input. Modes 0 and 1 hash 32
// random bytes, 20 host bytes and 3 parameter bytes, and return the random part so that the host
// can compute the same value.
void Chip::cmdNonce(uint8_t p1, uint16_t p2, const std::vector<uint8_t>& data) {
  const unsigned mode = p1 & 0x03;
  if (p1 & 0x3C || mode == 2) return respondStatus(kParseError);
  if (mode == 3) {
    if (data.size() != 32) return respondStatus(kParseError);
    tempKey_ = TempKey{};
    std::copy(data.begin(), data.end(), tempKey_.value.begin());
    tempKey_.valid = tempKey_.fromInput = true;
    return respondStatus(kSuccess);
  }
  if (data.size() != 20) return respondStatus(kParseError);
  const auto rand = random32();
  std::vector<uint8_t> msg(rand.begin(), rand.end());
  msg.insert(msg.end(), data.begin(), data.end());
  msg.push_back(kNonce);
  msg.push_back(static_cast<uint8_t>(mode));
  msg.push_back(static_cast<uint8_t>(p2));
  // The reset also drops the GenDig mark and slot of an earlier sequence, which would otherwise
  // count for the new value.
  tempKey_ = TempKey{};
  tempKey_.value = sha256(msg);
  tempKey_.valid = true;
  respond({rand.begin(), rand.end()});
}

// Mixes the first 32 bytes of a slot into TempKey, so the result depends on both the stored key
// and the earlier nonce. A refusal of the slot or of TempKey's state also invalidates TempKey.
void Chip::cmdGenDig(uint8_t p1, uint16_t p2, const std::vector<uint8_t>& data) {
  if (p1 != 2 || !(data.empty() || data.size() == 4))
    return p1 > 3 ? respondStatus(kParseError) : respondStatus(kExecError);
  const unsigned slot = p2 & 0x0F;
  if (p2 > 15 || !tempKey_.valid || !dataLocked() || (keyConfig(slot) & 0x01) ||
      ((keyConfig(slot) & 0x40) && tempKey_.fromInput)) {
    tempKey_.valid = false;
    return respondStatus(kExecError);
  }
  std::vector<uint8_t> msg(slotData(slot), slotData(slot) + 32);
  const uint8_t head[] = {kGenDig,    p1,        static_cast<uint8_t>(p2), static_cast<uint8_t>(p2 >> 8), config_[12],
                          config_[0], config_[1]};
  append(msg, head, sizeof head);
  // The zeros bring the block to 64 bytes: 32 of key, 7 of header and 25 of padding. With the old
  // TempKey the message has 96.
  msg.resize(msg.size() + 25, 0);
  append(msg, tempKey_.value.data(), 32);
  tempKey_.value = sha256(msg);
  // cmdRead() compares this mark and slot with the read key of the slot it encrypts.
  tempKey_.genDig = true;
  tempKey_.keyId = slot;
  respondStatus(kSuccess);
}

// The 77 bytes are a 32-byte challenge, the 32-byte MAC to test and 13 further message bytes. The
// MAC is recomputed over 88 bytes and compared.
void Chip::cmdCheckMac(uint8_t p1, uint16_t p2, const std::vector<uint8_t>& data) {
  if (data.size() != 77 || p1 & ~0x07 || p2 > 15) return respondStatus(kParseError);
  const bool useTempKey = (p1 & 0x03) != 0;
  const unsigned slot = p2;
  // Bit 2 of the mode must state whether TempKey came from host input, so a fixed value cannot
  // pass for a random one.
  if (useTempKey && (!tempKey_.valid || tempKey_.fromInput != ((p1 & 0x04) != 0))) {
    tempKey_.valid = false;
    return respondStatus(kExecError);
  }
  if (keyConfig(slot) & 0x01) return respondStatus(kExecError);
  std::vector<uint8_t> msg;
  // Bit 1 replaces the slot's key by TempKey, and bit 0 below does the same for the challenge.
  if (p1 & 0x02)
    append(msg, tempKey_.value.data(), 32);
  else
    append(msg, slotData(slot), 32);
  if (p1 & 0x01)
    append(msg, tempKey_.value.data(), 32);
  else
    append(msg, data.data(), 32);
  const uint8_t* other = data.data() + 64;
  append(msg, other, 4);
  msg.resize(msg.size() + 8, 0);
  append(msg, other + 4, 3);
  msg.push_back(config_[12]);
  append(msg, other + 7, 4);
  msg.push_back(config_[0]);
  msg.push_back(config_[1]);
  append(msg, other + 11, 2);
  const Hash mac = sha256(msg);
  tempKey_.valid = false;
  const bool match = std::equal(mac.begin(), mac.end(), data.begin() + 32);
  // A mismatch also withdraws an authorisation won earlier.
  authKey_ = match ? static_cast<int>(slot) : -1;
  respondStatus(match ? kSuccess : kMiscompare);
}

void Chip::cmdInfo(uint8_t p1, uint16_t p2) {
  switch (p1) {
    case 0:
      return respond({config_[4], config_[5], config_[6], config_[7]});
    case 1: {
      if (p2 > 15) return respondStatus(kParseError);
      // Only a private slot with key type 4, the P-256 type that cmdGenKey() accepts, can report a
      // valid key.
      const bool ecc = (keyConfig(p2) & 0x01) && ((keyConfig(p2) >> 2) & 7) == 4;
      return respond({static_cast<uint8_t>(ecc && valid_[p2] ? 1 : 0), 0, 0, 0});
    }
    case 2: {
      // A valid TempKey made by GenDig from slot 3 after a random nonce gives 0x80 + 0x40 + 3 =
      // 0xC3.
      const uint8_t flags = static_cast<uint8_t>((tempKey_.valid ? 0x80 : 0) | (tempKey_.genDig ? 0x40 : 0) |
                                                 (tempKey_.fromInput ? 0x20 : 0) | (tempKey_.keyId & 0x0F));
      // The top bit tells authorisation by slot 0, which gives 0x80, from none at all, which gives
      // 0.
      return respond({flags, static_cast<uint8_t>(authKey_ >= 0 ? 0x80 | authKey_ : 0), 0, 0});
    }
    default:
      return respondStatus(kParseError);
  }
}

// Checks only the range of the mode and reports success; no test runs.
void Chip::cmdSelfTest(uint8_t p1) {
  if (p1 & ~0x3F) return respondStatus(kParseError);
  respondStatus(kSuccess);
}

// Mode 4 makes a new private key and mode 0 keeps the one present; both then return the public
// key. The slot type is tested before authorised(), because that call spends the authorisation.
void Chip::cmdGenKey(uint8_t p1, uint16_t p2, const std::vector<uint8_t>& data) {
  if ((p1 != 0 && p1 != 4) || !(data.empty() || data.size() == 3)) return respondStatus(kParseError);
  if (p2 > 15) return respondStatus(kParseError);
  const unsigned slot = p2;
  const uint16_t kc = keyConfig(slot);
  if (!(kc & 0x01) || ((kc >> 2) & 7) != 4) return respondStatus(kExecError);
  if (!authorised(slot)) return respondStatus(kExecError);
  if (p1 == 4) {
    // The slot lock always forbids a new key. Once the data zone is locked, bit 13 of the slot
    // configuration must permit one as well.
    if (slotLocked(slot) || (dataLocked() && !(slotConfig(slot) & 0x2000))) return respondStatus(kExecError);
    mbedtls_mpi d;
    mbedtls_ecp_point q;
    mbedtls_mpi_init(&d);
    mbedtls_ecp_point_init(&q);
    uint8_t* key = slotData(slot);
    const bool ok = mbedtls_ecp_gen_keypair(&crypto_->group, &d, &q, Crypto::rng, crypto_.get()) == 0 &&
                    mbedtls_mpi_write_binary(&d, key + 4, 32) == 0;
    mbedtls_ecp_point_free(&q);
    mbedtls_mpi_free(&d);
    if (!ok) return respondStatus(kEccFault);
    std::fill_n(key, 4, 0);
    // Must be set before publicKey() below, which returns nothing for a slot that is not valid.
    valid_[slot] = true;
    save();
  }
  const std::vector<uint8_t> pub = publicKey(slot);
  if (pub.empty()) return respondStatus(kExecError);
  respond(pub);
}

void Chip::cmdSign(uint8_t p1, uint16_t p2) {
  if (p1 != 0x80 || p2 > 15) return respondStatus(p1 == 0 ? kExecError : kParseError);
  const unsigned slot = p2;
  const bool usable = tempKey_.valid && (keyConfig(slot) & 0x01) && valid_[slot] && (slotConfig(slot) & 0x01);
  const Hash digest = tempKey_.value;
  // TempKey serves for one attempt, even a refused one, so its value was copied out first.
  tempKey_.valid = false;
  // authorised() runs only when everything else is in order, so an unusable request does not spend
  // the authorisation.
  if (!usable || !authorised(slot)) return respondStatus(kExecError);
  mbedtls_mpi d, r, s;
  mbedtls_mpi_init(&d);
  mbedtls_mpi_init(&r);
  mbedtls_mpi_init(&s);
  std::vector<uint8_t> out(64);
  const bool ok =
      mbedtls_mpi_read_binary(&d, slotData(slot) + 4, 32) == 0 &&
      mbedtls_ecdsa_sign(&crypto_->group, &r, &s, &d, digest.data(), digest.size(), Crypto::rng, crypto_.get()) == 0 &&
      mbedtls_mpi_write_binary(&r, out.data(), 32) == 0 && mbedtls_mpi_write_binary(&s, out.data() + 32, 32) == 0;
  mbedtls_mpi_free(&s);
  mbedtls_mpi_free(&r);
  mbedtls_mpi_free(&d);
  if (!ok) return respondStatus(kEccFault);
  respond(out);
}

void Chip::cmdEcdh(uint8_t p1, uint16_t p2, const std::vector<uint8_t>& data) {
  // Mode bit 1 encrypts the output; bits 2 and 3 both set return it in the response.
  if (data.size() != 64 || p2 > 15) return respondStatus(kParseError);
  // Mode 0 leaves the destination to the slot configuration. On a 608, 0x0C returns the secret in
  // clear and 0x0E returns it masked.
  if (p1 != 0 && (!is608() || (p1 != 0x0C && p1 != 0x0E))) return respondStatus(kParseError);
  const unsigned slot = p2;
  const uint16_t sc = slotConfig(slot);
  if (!(keyConfig(slot) & 0x01) || !valid_[slot] || !(sc & 0x04) || !authorised(slot)) return respondStatus(kExecError);
  const bool toSlot = p1 == 0 && (sc & 0x08);
  const bool encrypt = p1 == 0x0E;
  const unsigned ecdhProtection = is608() ? (config_[91] & 0x03) : 0;
  // A nonzero protection level forbids returning the secret in clear, so it must go to a slot or
  // be encrypted.
  if (!toSlot && !encrypt && ecdhProtection != 0) return respondStatus(kExecError);
  if (encrypt && !(config_[90] & 0x02)) return respondStatus(kExecError);

  mbedtls_mpi d, z;
  mbedtls_ecp_point q;
  mbedtls_mpi_init(&d);
  mbedtls_mpi_init(&z);
  mbedtls_ecp_point_init(&q);
  std::vector<uint8_t> secret(32);
  bool ok = mbedtls_mpi_read_binary(&q.X, data.data(), 32) == 0 &&
            mbedtls_mpi_read_binary(&q.Y, data.data() + 32, 32) == 0 && mbedtls_mpi_lset(&q.Z, 1) == 0 &&
            mbedtls_ecp_check_pubkey(&crypto_->group, &q) == 0;
  // Tells a bad public key from a later failure: a point off the curve gives an execution error, a
  // failed computation an ECC fault.
  const bool pointOk = ok;
  ok = ok && mbedtls_mpi_read_binary(&d, slotData(slot) + 4, 32) == 0 &&
       mbedtls_ecdh_compute_shared(&crypto_->group, &z, &q, &d, Crypto::rng, crypto_.get()) == 0 &&
       mbedtls_mpi_write_binary(&z, secret.data(), 32) == 0;
  mbedtls_ecp_point_free(&q);
  mbedtls_mpi_free(&z);
  mbedtls_mpi_free(&d);
  if (!ok) return respondStatus(pointOk ? kEccFault : kExecError);

  if (toSlot) {
    std::copy(secret.begin(), secret.end(), slotData(slot + 1));
    save();
    return respondStatus(kSuccess);
  }
  if (!encrypt) return respond(secret);
  const auto nonce = random32();
  // Byte 91 holds both settings: 0x61 means the key in slot 6 and protection level 1.
  const unsigned ioSlot = config_[91] >> 4;
  std::vector<uint8_t> msg(slotData(ioSlot), slotData(ioSlot) + 32);
  // Just the first 16 random bytes enter the mask, though all 32 are returned behind the secret.
  // The host hashes the same slot key with those 16 to remove it.
  append(msg, nonce.data(), 16);
  const Hash mask = sha256(msg);
  std::vector<uint8_t> out(64);
  for (unsigned i = 0; i < 32; ++i) out[i] = secret[i] ^ mask[i];
  std::copy(nonce.begin(), nonce.end(), out.begin() + 32);
  respond(out);
}

// Modes 0 and 1 give the same result here.
void Chip::cmdRandom(uint8_t p1) {
  if (p1 > 1) return respondStatus(kParseError);
  const auto r = random32();
  respond({r.begin(), r.end()});
}

namespace {
// Owns the one attached chip, so it lives until it is replaced or detached.
std::unique_ptr<Chip> cardChip;
}  // namespace

Chip& attachCardChip(Kind kind) {
  // The new chip is built before the old one is destroyed, and the old one then leaves the bus
  // address. That is why connect() comes afterwards. The returned reference holds until the next
  // attach or detach.
  cardChip = std::make_unique<Chip>(kind);
  cardChip->connect();
  return *cardChip;
}

void detachCardChip() {
  // Destroying the chip also takes it off the bus, and without a chip this does nothing.
  cardChip.reset();
}

}  // namespace sim::atecc
