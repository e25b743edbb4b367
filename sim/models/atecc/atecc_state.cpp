// The chip's state: its zones, their file in the board directory, faults and counters.
#include "sim/models/atecc/atecc.h"

#include <algorithm>
#include <cstring>
#include <cstdio>

#include "sim/board.h"
#include "sim/board_file.h"
#include "sim/models/atecc/atecc_internal.h"

namespace sim::atecc {

using namespace detail;

// The body relies on crypto_ and data_ being built: factory() draws the serial number from the
// generator and fills data_ at its full size. load() runs second so that a good file replaces the
// factory contents. Neither writes the file, so a fresh chip reaches it only with the first
// save().
Chip::Chip(Kind kind, std::filesystem::path state)
    : kind_(kind),
      path_(state.empty() ? sim::board_dir() / kStateName : std::move(state)),
      crypto_(std::make_unique<Crypto>()),
      data_(kDataSize, 0xFF) {
  factory();
  load();
}

Chip::~Chip() {
  disconnect();
}

void Chip::connect() {
  sim::i2c::Bus::bus0().connect(kAddress, *this);
  connected_ = true;
}

void Chip::disconnect() {
  // The flag keeps a chip that was never connected from removing another device at the same
  // address.
  if (connected_) sim::i2c::Bus::bus0().disconnect(kAddress);
  connected_ = false;
}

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
  std::copy(serial.begin() + 2, serial.end(), config_.begin() + 8);
  // Replaces the last of the five bytes just copied. The serial number thus begins with 0x01 0x23
  // and ends with 0xEE, the three bytes that GenDig and CheckMac hash.
  config_[12] = 0xEE;
  config_[14] = 0x01;  // I2C enabled
  config_[16] = kAddress << 1;
  config_[18] = kind_ == Kind::ATECC508A ? 0x55 : 0x00;
  for (int c = 0; c < 2; ++c) std::fill_n(config_.begin() + 52 + 8 * c, 4, 0xFF);
  std::fill(config_.begin() + 68, config_.begin() + 84, 0xFF);
  config_[86] = 0x55;
  config_[87] = 0x55;
  // Here a set bit means unlocked, so the slots start open.
  config_[88] = config_[89] = 0xFF;
  otp_.fill(0xFF);
  std::fill(data_.begin(), data_.end(), 0xFF);
  valid_.fill(false);
}

void Chip::load() {
  const size_t expect = sizeof kMagic + 1 + config_.size() + otp_.size() + kDataSize + valid_.size();
  const auto state = board_file::read(path_, expect, "a crypto chip's state");
  if (!state) return;
  // A file that is not the chip's state would be overwritten by the chip's next write: refused.
  if (state->size() != expect || !std::equal(kMagic, kMagic + sizeof kMagic, state->begin()))
    throw board_file::Error(path_.string() + ": not a crypto chip's state (" + std::to_string(expect) +
                            " bytes from \"ATECCSIM\")");
  auto p = state->begin() + sizeof kMagic;
  kind_ = static_cast<Kind>(*p++);
  std::copy_n(p, config_.size(), config_.begin());
  p += config_.size();
  std::copy_n(p, otp_.size(), otp_.begin());
  p += otp_.size();
  std::copy_n(p, kDataSize, data_.begin());
  p += kDataSize;
  for (bool& v : valid_) v = *p++ != 0;
}

void Chip::save() const {
  std::vector<uint8_t> s(kMagic, kMagic + sizeof kMagic);
  s.push_back(static_cast<uint8_t>(kind_));
  append(s, config_.data(), config_.size());
  append(s, otp_.data(), otp_.size());
  append(s, data_.data(), data_.size());
  for (bool v : valid_) s.push_back(v ? 1 : 0);
  try {
    board_file::write(path_, s);
  } catch (const board_file::Error& e) {
    std::fprintf(stderr, "card: %s\n", e.what());  // the old state stays
  }
}

void Chip::inject(Fault fault, unsigned count, uint8_t status, uint8_t opcode) {
  // One opcode filter serves all fault kinds: a later call also changes it for faults still
  // pending.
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
  noAnswer_ = badCrc_ = statusFault_ = noWake_ = 0;
}

void Chip::clearCounters() {
  opcodes_.clear();
  wakes_ = idles_ = sleeps_ = 0;
}

unsigned Chip::slotSize(unsigned slot) {
  return slot < 8 ? 36 : slot == 8 ? 416 : 72;
}
unsigned Chip::slotOffset(unsigned slot) {
  // Slot 9 starts at 288 + 416 = 704 and slot 15 at 1136, ending at 1208, which is kDataSize.
  return slot <= 8 ? slot * 36 : 8 * 36 + 416 + (slot - 9) * 72;
}
uint8_t* Chip::slotData(unsigned slot) {
  return data_.data() + slotOffset(slot);
}
const uint8_t* Chip::slotData(unsigned slot) const {
  return data_.data() + slotOffset(slot);
}

std::vector<uint8_t> Chip::slot(unsigned slot) const {
  slot &= 15;
  return {slotData(slot), slotData(slot) + slotSize(slot)};
}

uint16_t Chip::slotConfig(unsigned slot) const {
  // Low byte first: slot 3 comes from bytes 26 and 27, its key configuration from 102 and 103.
  return uint16_t(config_[20 + 2 * slot] | config_[21 + 2 * slot] << 8);
}
uint16_t Chip::keyConfig(unsigned slot) const {
  return uint16_t(config_[96 + 2 * slot] | config_[97 + 2 * slot] << 8);
}
bool Chip::slotLocked(unsigned slot) const {
  return !(config_[88 + slot / 8] & (1u << (slot % 8)));
}

std::vector<uint8_t> Chip::publicKey(unsigned slot) const {
  slot &= 15;
  if (!valid_[slot]) return {};
  mbedtls_mpi d;
  mbedtls_ecp_point q;
  mbedtls_mpi_init(&d);
  mbedtls_ecp_point_init(&q);
  std::vector<uint8_t> out(64);
  // The public key is recomputed from the stored scalar on each call, so it cannot go stale. A
  // failing step gives the same empty result as a missing key.
  if (mbedtls_mpi_read_binary(&d, slotData(slot) + 4, 32) != 0 ||
      mbedtls_ecp_mul(&crypto_->group, &q, &d, &crypto_->group.G, Crypto::rng, crypto_.get()) != 0 ||
      mbedtls_mpi_write_binary(&q.X, out.data(), 32) != 0 || mbedtls_mpi_write_binary(&q.Y, out.data() + 32, 32) != 0)
    out.clear();
  mbedtls_ecp_point_free(&q);
  mbedtls_mpi_free(&d);
  return out;
}

namespace {
std::unique_ptr<Chip> cardChip;
}  // namespace

Chip& attachCardChip(Kind kind) {
  // The new chip is built before the assignment destroys the old one, whose destructor frees the
  // bus address; connect() must therefore come after. The returned reference ends with the next
  // attach or detach.
  cardChip = std::make_unique<Chip>(kind);
  cardChip->connect();
  return *cardChip;
}

void detachCardChip() {
  cardChip.reset();
}

}  // namespace sim::atecc
