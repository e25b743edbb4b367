/*
 * Turns register writes into pin state for 118 pins in four banks, and pin state into line levels
 * on I2C bus 0. A write that matches a register updates one bank word, then outputsChanged() hands
 * the result to the bus and may end the boot. Reads of pin inputs are worked out on demand through
 * level(), which asks the bus for the two sense pins and uses input_ for other undriven pins. The
 * device must be reset before it is attached, because attaching loads the straps into the inputs
 * that reset() sets high.
 */
#include "sim/models/gpio/gpio.h"

#include <cstdio>
#include <fstream>
#include <string>

#include "sim/models/i2c/i2c_bus.h"
#include "sim/board.h"

namespace sim::gpio {

namespace {

// Bank 1 has only 22 pins (32 to 53), so its mask clears the ten bits that have no pin.
constexpr unsigned kBankStart[4] = {0, 32, 54, 86};
constexpr uint32_t kBankMask[4] = {0xFFFFFFFF, 0x003FFFFF, 0xFFFFFFFF, 0xFFFFFFFF};

unsigned bankOf(unsigned pin) { return pin < 32 ? 0 : pin < 54 ? 1 : pin < 86 ? 2 : 3; }
// Pin 82 lies in bank 2, so its bit is 82 - 54 = 28. The pin must be below 118, or the shift
// reaches 32.
uint32_t bitOf(unsigned pin) { return 1u << (pin - kBankStart[bankOf(pin)]); }

}  // namespace

Gpio::Gpio() : MappedDevice(kBase, kSize) { reset(); }

Gpio::~Gpio() { detach(); }

void Gpio::onAttach() {
  loadStraps();
  outputsChanged();
}

void Gpio::reset() {
  data_.fill(0);
  dirm_.fill(0);
  oen_.fill(0);
  // A set bit means masked: IntEn clears bits and IntDis sets them.
  intMask_.fill(0xFFFFFFFF);
  intStat_.fill(0);
  intType_.fill(0xFFFFFFFF);
  intPolarity_.fill(0);
  intAny_.fill(0);
  input_.fill(true);
}

void Gpio::loadStraps() {
  const auto path = sim::board_dir() / "straps";
  std::ifstream in(path);
  std::string line;
  for (unsigned n = 1; std::getline(in, line); ++n) {
    if (line == "mio46=0" || line == "mio46=1") {
      // A later valid line replaces an earlier one. With no file the loop does not run and the pin
      // keeps its level.
      input_[kMioStrap] = line == "mio46=1";
    } else if (!line.empty()) {
      std::fprintf(stderr, "card: %s line %u \"%s\" is not mio46=0 or mio46=1; ignored\n", path.c_str(), n,
                   line.c_str());
    }
  }
}

void Gpio::setInput(unsigned pin, bool level) {
  if (pin < kPins) input_[pin] = level;
}

bool Gpio::driven(unsigned pin) const {
  const unsigned b = bankOf(pin);
  return (dirm_[b] & bitOf(pin)) && (oen_[b] & bitOf(pin));
}

bool Gpio::level(unsigned pin) const {
  if (pin >= kPins) return false;
  // The driven check comes first, so a sense pin set up as output reads its own data bit and not
  // the bus.
  if (driven(pin)) return data_[bankOf(pin)] & bitOf(pin);
  auto& bus = sim::i2c::Bus::bus0();
  if (pin == kSclIn) return bus.scl();
  if (pin == kSdaIn) return bus.sda();
  return input_[pin];
}

void Gpio::outputsChanged() {
  if (!attached()) return;
  // The logic's recovery switch: undriven select keeps the controller on the lines, undriven
  // line outputs release their line.
  auto& bus = sim::i2c::Bus::bus0();
  const bool select = driven(kRecoverySelect) && level(kRecoverySelect);
  const bool scl = !driven(kSclOut) || level(kSclOut);
  const bool sda = !driven(kSdaOut) || level(kSdaOut);
  // The levels go in before the ownership, so a takeover starts from the current outputs; the
  // other order could count an SCL edge from old levels.
  bus.gpioDrive(scl, sda);
  bus.setGpioOwnsLines(select);
  if (driven(kMioReset) && level(kMioReset)) sim::end_boot(sim::BootEnd::Restart, "MIO 15 driven high");
}

uint32_t Gpio::read(uint32_t offset, unsigned /*width*/) {
  for (unsigned b = 0; b < 4; ++b) {
    if (offset == reg::MaskDataLsw(b)) return data_[b] & 0xFFFF;
    if (offset == reg::MaskDataMsw(b)) return data_[b] >> 16;
    if (offset == reg::Data(b)) return data_[b];
    if (offset == reg::DataRo(b)) {
      uint32_t v = 0;
      // Each bit is a live pin level; bits without a pin read 0.
      for (unsigned i = 0; i < 32; ++i)
        if ((kBankMask[b] >> i & 1) && level(kBankStart[b] + i)) v |= 1u << i;
      return v;
    }
    if (offset == reg::Dirm(b)) return dirm_[b];
    if (offset == reg::Oen(b)) return oen_[b];
    if (offset == reg::IntMask(b)) return intMask_[b];
    if (offset == reg::IntStat(b)) return intStat_[b];
    if (offset == reg::IntType(b)) return intType_[b];
    if (offset == reg::IntPolarity(b)) return intPolarity_[b];
    if (offset == reg::IntAny(b)) return intAny_[b];
  }
  return 0;
}

void Gpio::write(uint32_t offset, uint32_t value, unsigned /*width*/) {
  for (unsigned b = 0; b < 4; ++b) {
    const uint32_t m = kBankMask[b];
    if (offset == reg::MaskDataLsw(b) || offset == reg::MaskDataMsw(b)) {
      // Upper half: 1 keeps the bit; lower half: the new data.
      const unsigned shift = offset == reg::MaskDataMsw(b) ? 16 : 0;
      // Writing 0xFFFE0001 to the LSW register gives change = 0x0001, so bit 0 becomes 1 and the
      // other bits stay.
      const uint32_t change = (~value >> 16 & 0xFFFF) << shift;
      data_[b] = ((data_[b] & ~change) | ((value & 0xFFFF) << shift & change)) & m;
    } else if (offset == reg::Data(b)) {
      data_[b] = value & m;
    } else if (offset == reg::Dirm(b)) {
      dirm_[b] = value & m;
    } else if (offset == reg::Oen(b)) {
      oen_[b] = value & m;
    } else if (offset == reg::IntEn(b)) {
      intMask_[b] &= ~value;
    } else if (offset == reg::IntDis(b)) {
      intMask_[b] |= value & m;
    } else if (offset == reg::IntStat(b)) {
      intStat_[b] &= ~value;
    } else if (offset == reg::IntType(b)) {
      intType_[b] = value & m;
    } else if (offset == reg::IntPolarity(b)) {
      intPolarity_[b] = value & m;
    } else if (offset == reg::IntAny(b)) {
      intAny_[b] = value & m;
    } else {
      // No match in this bank, so try the next; an offset that matches none has no effect.
      continue;
    }
    outputsChanged();
    return;
  }
}

Gpio& gpio() {
  static Gpio g;
  return g;
}

}  // namespace sim::gpio
