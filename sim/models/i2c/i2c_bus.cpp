/*
 * Works out SCL and SDA on demand: a fault pulls a line low first, then the GPIO levels count if
 * GPIO owns the lines, and otherwise the line is high. Changes of GPIO level or owner compare SCL
 * before and after, which counts rising edges and gradually frees a held SDA.
 */
#include "sim/models/i2c/i2c_bus.h"

namespace sim::i2c {

Bus& Bus::bus0() {
  static Bus bus;
  return bus;
}

Slave* Bus::slave(uint8_t address) const {
  const auto it = slaves_.find(address);
  return it == slaves_.end() ? nullptr : it->second;
}

void Bus::notifyAddressByte(uint8_t byte, uint32_t sclHz) {
  if (sclHz == 0) return;
  // SDA falls half a bit before the first clock (START) and stays low through the leading zeros.
  unsigned zeros = 0;
  while (zeros < 8 && !(byte & (0x80 >> zeros))) ++zeros;
  // At 100 kHz a bit is 10000 ns; byte 0x20 has two leading zeros, so SDA is low for 5000 + 20000
  // = 25000 ns.
  const uint64_t bitNs = 1000000000ull / sclHz;
  const uint64_t lowNs = bitNs / 2 + zeros * bitNs;
  // Copy first: a slave may (dis)connect itself.
  const auto all = slaves_;
  for (const auto& [address, s] : all) s->sdaLowPulse(lowNs, sclHz);
}

bool Bus::scl() const {
  if (sclStuckLow_) return false;
  return gpioOwns_ ? gpioScl_ : true;
}

bool Bus::sda() const {
  if (sdaHeldPulses_ > 0) return false;
  return gpioOwns_ ? gpioSda_ : true;
}

void Bus::sclMaybeRose(bool before) {
  if (!before && scl()) {
    ++sclPulses_;
    if (sdaHeldPulses_ > 0) --sdaHeldPulses_;
  }
}

void Bus::setGpioOwnsLines(bool on) {
  const bool before = scl();
  gpioOwns_ = on;
  sclMaybeRose(before);
}

void Bus::gpioDrive(bool scl, bool sda) {
  const bool before = this->scl();
  gpioScl_ = scl;
  gpioSda_ = sda;
  sclMaybeRose(before);
}

void Bus::reset() {
  gpioOwns_ = false;
  gpioScl_ = gpioSda_ = true;
  sdaHeldPulses_ = 0;
  sclStuckLow_ = false;
  foreignMaster_ = false;
  // The slaves stay connected across a reset.
  sclPulses_ = 0;
}

}  // namespace sim::i2c
