// The console UART (UART 1 of the SoC at 0xE0001000): what the card sends through its transmit
// FIFO goes to the console. The FIFO drains at once, so the status always reads transmitter empty.
#include <array>

#include "sim/bus.h"
#include "sim/console.h"
#include "sim/uart.h"

namespace sim {
namespace {

constexpr uint32_t kChannelStatus = 0x2C;
constexpr uint32_t kFifo = 0x30;
constexpr uint32_t kRxEmpty = 1u << 1;
constexpr uint32_t kTxEmpty = 1u << 3;

class ConsoleUart : public Device {
 public:
  uint32_t read(uint32_t offset, unsigned) override {
    if (offset == kChannelStatus) return kRxEmpty | kTxEmpty;
    if (offset == kFifo) return 0;  // nothing is ever received
    return offset / 4 < regs_.size() ? regs_[offset / 4] : 0;
  }
  void write(uint32_t offset, uint32_t value, unsigned) override {
    if (offset == kFifo) {
      console_put(static_cast<char>(value & 0xFF));
    } else if (offset / 4 < regs_.size()) {
      regs_[offset / 4] = value;
    }
  }

 private:
  std::array<uint32_t, 0x48 / 4> regs_{};
};

}  // namespace

void attach_console_uart() {
  static ConsoleUart* uart = [] {
    auto* u = new ConsoleUart;  // lives as long as the bus
    Bus::instance().attach(kConsoleUartBase, 0x1000, *u);
    return u;
  }();
  (void)uart;
}

}  // namespace sim
