// The card's hardware as the card program puts it on the register bus for one boot: the system-level
// control registers, watchdogs and timers, the QSPI flash with its chips, the I2C controllers with the
// GPIO block and the control EEPROM, each keeping its state in the board directory.
#pragma once

#include <memory>

namespace sim {

class CardBoard {
 public:
  CardBoard();
  ~CardBoard();
  CardBoard(const CardBoard&) = delete;
  CardBoard& operator=(const CardBoard&) = delete;

 private:
  struct Models;
  std::unique_ptr<Models> models_;
};

}  // namespace sim
