// The card's hardware as the card program puts it on the register bus for one boot: the system-level
// control registers, watchdogs and timers, the QSPI flash with its chips, the I2C controllers with the
// GPIO block, the control EEPROM and the crypto chip, and the Ethernet MAC with its PHY and a wire.
// Each model keeps its state in the board directory.
#pragma once

#include <memory>
#include <string>
#include <vector>

namespace sim {

struct CardWiring {
  std::string tap;   // a TAP device for the Ethernet wire; empty: a wire with nothing on the far end
  std::string pcap;  // records every frame on the wire when set
};

// Faults injected into the models at the start of a boot ("name=value" texts): one line each.
std::string faultHelp();
// Why a fault text is refused ("unknown fault NAME", "bad number in fault TEXT"), empty when it is good.
std::string faultError(const std::string& fault);

class CardBoard {
 public:
  explicit CardBoard(const CardWiring& wiring = {}, const std::vector<std::string>& faults = {});
  ~CardBoard();
  CardBoard(const CardBoard&) = delete;
  CardBoard& operator=(const CardBoard&) = delete;

 private:
  struct Models;
  std::unique_ptr<Models> models_;
};

}  // namespace sim
