#include "sim/models/eeprom/eeprom.h"

#include <algorithm>
#include <cstdio>

#include "sim/board.h"
#include "sim/board_file.h"
#include "sim/clock.h"

namespace sim::eeprom {

Eeprom::Eeprom(std::filesystem::path image)
    : path_(image.empty() ? sim::board_dir() / kImageName : std::move(image)), mem_(kCapacity, 0xFF) {
  if (const auto content = board_file::read(path_, kCapacity, "the EEPROM"))
    std::copy(content->begin(), content->end(), mem_.begin());
}

Eeprom::~Eeprom() { disconnect(); }

void Eeprom::connect() {
  sim::i2c::Bus::bus0().connect(kAddress, *this);
  connected_ = true;
}

void Eeprom::disconnect() {
  // The flag makes this harmless when never connected, as the destructor calls it unconditionally.
  if (connected_) sim::i2c::Bus::bus0().disconnect(kAddress);
  connected_ = false;
}

void Eeprom::setMemory(const std::vector<uint8_t>& content) {
  std::fill(mem_.begin(), mem_.end(), 0xFF);
  std::copy_n(content.begin(), std::min<size_t>(content.size(), kCapacity), mem_.begin());
  save();
}

bool Eeprom::busy() const { return sim::now_ns() < busyUntilNs_; }

bool Eeprom::start(bool read) {
  // During the internal write cycle the device ignores its address.
  if (busy()) return false;
  writing_ = !read;
  received_ = 0;
  // A repeated START discards data that stop() has not yet committed.
  latched_.clear();
  // Only a write consumes this one-shot fault; a read leaves it pending. Clearing writing_ makes
  // write() refuse any bytes that follow.
  if (writing_ && nackAt_ == 0) {
    nackAt_ = -1;
    writing_ = false;
    return false;
  }
  return true;
}

bool Eeprom::write(uint8_t byte) {
  if (!writing_) return false;
  ++received_;
  if (nackAt_ >= 0 && received_ == nackAt_) {
    nackAt_ = -1;
    writing_ = false;
    // Refusing one data byte loses the earlier ones of the transfer too, since stop() then finds
    // nothing latched.
    latched_.clear();
    return false;
  }
  if (received_ == 1) {
    // The modulo drops the top two address bits: bytes 0x52, 0x34 select 0x1234, in the page
    // starting at 0x1200.
    pointer_ = (uint32_t(byte) << 8 | (pointer_ & 0xFF)) % kCapacity;
  } else if (received_ == 2) {
    pointer_ = ((pointer_ & 0xFF00) | byte) % kCapacity;
    page_ = pointer_ & ~(kPage - 1);
  } else {
    // Within the page the counter wraps; later bytes for the same cell replace earlier ones.
    latched_.emplace_back(pointer_, byte);
    // After 0x123F the pointer returns to 0x1200 instead of entering the next page.
    pointer_ = page_ | ((pointer_ + 1) & (kPage - 1));
  }
  return true;
}

uint8_t Eeprom::read() {
  const uint8_t b = mem_[pointer_];
  pointer_ = (pointer_ + 1) % kCapacity;
  return b;
}

void Eeprom::stop() {
  // An address-only write latches nothing, so it starts no write cycle and the device answers the
  // next START immediately.
  if (writing_ && !latched_.empty()) {
    for (const auto& [at, b] : latched_) mem_[at] = b;
    save();
    busyUntilNs_ = sim::now_ns() + writeCycleNs_;
    ++writeCycles_;
  }
  writing_ = false;
  latched_.clear();
}

void Eeprom::save() const {
  try {
    board_file::write(path_, mem_);
  } catch (const board_file::Error& e) {
    std::fprintf(stderr, "card: %s\n", e.what());  // the old image stays
  }
}

}  // namespace sim::eeprom
