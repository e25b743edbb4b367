// I2C bus 0 on the SoC's controller in polled mode, with a recovery that clocks a stuck slave free
// through GPIO.
#pragma once

#include "cal/i2c/I2CBus.h"
#include "xiicps.h"

namespace cal {

enum I2CTransferType { I2C_TRANSFER_READ = 0, I2C_TRANSFER_WRITE = 1 };

class I2CBusImpl : public I2CBus {
 public:
  I2CBusImpl();
  ~I2CBusImpl() override;

  bool isReady() override { return ready; }
  unsigned getClockRate() override { return clockRate; }
  bool write(unsigned short address, const void* data, unsigned len) override;
  bool read(unsigned short address, void* data, unsigned len) override;
  bool wakeCryptoChip(unsigned short address) override;
  bool i2cRecovery() override;

  bool transfer(I2CTransferType type, unsigned short address, void* data, unsigned len);
  // 0 idle, 1 was stuck and a recovery freed it, 2 stuck.
  int waitUntilBusReady();

 private:
  bool initialised() const { return controller->IsReady == XIL_COMPONENT_IS_READY; }
  bool busIdle(unsigned polls);

  bool ready = false;
  bool recoveryEnabled = false;
  int deviceId = 0;
  unsigned clockRate = 0;
  XIicPs* controller;
};

// Start-up's step: makes bus 0 and puts it into the bus table (destroying the one there).
I2CBus* CalCreateI2CBus();

}  // namespace cal
