/*
 * Brings the I2C devices up in a fixed order, each controller and the GPIO block reset before it
 * attaches and the EEPROM last, and takes them down in reverse.
 */
#include "sim/models/i2c/i2c_board.h"

#include <memory>

#include "sim/models/gpio/gpio.h"
#include "sim/models/i2c/i2c_controller.h"

namespace sim::i2c {

namespace {
std::unique_ptr<sim::eeprom::Eeprom> eeprom;
}  // namespace

void attachCardI2c() {
  Bus::bus0().reset();
  controller0().reset();
  controller1().reset();
  controller0().attach();
  controller1().attach();
  sim::gpio::gpio().reset();
  sim::gpio::gpio().attach();
  // A repeated attach replaces the previous EEPROM object.
  eeprom = std::make_unique<sim::eeprom::Eeprom>();
  eeprom->connect();
}

void detachCardI2c() {
  eeprom.reset();
  sim::gpio::gpio().detach();
  controller1().detach();
  controller0().detach();
}

sim::eeprom::Eeprom& cardEeprom() { return *eeprom; }

}  // namespace sim::i2c
