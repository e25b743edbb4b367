// The Zynq-7000 GPIO block at 0xE000A000 as the technical reference describes it: four banks (MIO
// 0-31, MIO 32-53, EMIO 54-85 and 86-117) with maskable data writes (LSW/MSW), output data, pin
// input values, direction, output enable and the interrupt registers. A pin drives its output data
// when its direction is output and its output is enabled.
//
// Board wiring: MIO 15 driven high resets the board; MIO 46 is a strap input ("straps" file of the
// board directory, a line "mio46=0" or "mio46=1"; high when absent); MIO 47 is a plain pin. The
// programmable logic routes EMIO pins to I2C bus 0 for its recovery: 82 high hands SCL and SDA to
// GPIO, 83 drives SCL and 84 drives SDA (released when not driven), 78 reads SCL and 79 reads SDA.
#pragma once

#include <array>
#include <cstdint>
#include <functional>

#include "sim/bus.h"

namespace sim::gpio {

constexpr uint32_t kBase = 0xE000A000;
constexpr uint32_t kSize = 0x1000;
constexpr unsigned kPins = 118;

namespace reg {
constexpr uint32_t MaskDataLsw(unsigned bank) { return 0x000 + 8 * bank; }
constexpr uint32_t MaskDataMsw(unsigned bank) { return 0x004 + 8 * bank; }
constexpr uint32_t Data(unsigned bank) { return 0x040 + 4 * bank; }
constexpr uint32_t DataRo(unsigned bank) { return 0x060 + 4 * bank; }
constexpr uint32_t Dirm(unsigned bank) { return 0x204 + 0x40 * bank; }
constexpr uint32_t Oen(unsigned bank) { return 0x208 + 0x40 * bank; }
constexpr uint32_t IntMask(unsigned bank) { return 0x20C + 0x40 * bank; }
constexpr uint32_t IntEn(unsigned bank) { return 0x210 + 0x40 * bank; }
constexpr uint32_t IntDis(unsigned bank) { return 0x214 + 0x40 * bank; }
constexpr uint32_t IntStat(unsigned bank) { return 0x218 + 0x40 * bank; }
constexpr uint32_t IntType(unsigned bank) { return 0x21C + 0x40 * bank; }
constexpr uint32_t IntPolarity(unsigned bank) { return 0x220 + 0x40 * bank; }
constexpr uint32_t IntAny(unsigned bank) { return 0x224 + 0x40 * bank; }
}  // namespace reg

// Pins of the board wiring.
constexpr unsigned kMioReset = 15, kMioStrap = 46, kMioPlain = 47;
constexpr unsigned kSclIn = 78, kSdaIn = 79, kRecoverySelect = 82, kSclOut = 83, kSdaOut = 84;

class Gpio : public sim::MappedDevice {
 public:
  Gpio();
  ~Gpio() override;

  // Attaches at 0xE000A000, reads the straps of the board directory and wires bus 0.
  void reset();

  uint32_t read(uint32_t offset, unsigned width) override;
  void write(uint32_t offset, uint32_t value, unsigned width) override;

  // The level outside drives on a pin that is not an output (default high).
  void setInput(unsigned pin, bool level);
  // Whether the pin drives, and its level as the pin reads.
  bool driven(unsigned pin) const;
  bool level(unsigned pin) const;
  void loadStraps();

 private:
  void onAttach() override;
  void outputsChanged();

  std::array<uint32_t, 4> data_{};
  std::array<uint32_t, 4> dirm_{};
  std::array<uint32_t, 4> oen_{};
  std::array<uint32_t, 4> intMask_{};
  std::array<uint32_t, 4> intStat_{};
  std::array<uint32_t, 4> intType_{};
  std::array<uint32_t, 4> intPolarity_{};
  std::array<uint32_t, 4> intAny_{};
  std::array<bool, kPins> input_{};
};

Gpio& gpio();

}  // namespace sim::gpio
