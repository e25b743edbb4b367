// The card's I2C hardware as the card program puts it on the register bus: both controllers, the
// GPIO block with its wiring to bus 0, and the control EEPROM whose image is in the board directory.
#pragma once

#include "sim/models/eeprom/eeprom.h"

namespace sim::i2c {

void attachCardI2c();
void detachCardI2c();
// The control EEPROM of the attached card (attachCardI2c first).
sim::eeprom::Eeprom& cardEeprom();

}  // namespace sim::i2c
