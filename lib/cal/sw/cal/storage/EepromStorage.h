// The control EEPROM: a partitioned storage on an I2C serial EEPROM with 64-byte pages.
#pragma once

#include <memory>

#include "cal/i2c/I2CBus.h"
#include "cal/storage/Storage.h"

namespace cal {

struct EepromInf {
  I2CBus* bus = nullptr;
  uint16_t address = 0;
  uint8_t ackPolling = 0;

  // Page writes with acknowledge polling after each page.
  bool writeEepromData(const uint8_t* data, uint16_t length, uint16_t address);
};

// The first storage of a boot frees the bus once.
extern bool i2cRecoveryDone;

class EepromStorage : public Storage {
 public:
  EepromStorage(uint16_t i2cAddress, uint32_t capacity, const std::string& name);
  ~EepromStorage() override;

  uint32_t read(uint32_t address, void* buffer, uint32_t length) const override;
  uint32_t write(uint32_t address, const void* bytes, uint32_t length) override;

 private:
  uint32_t clamp(uint32_t address, uint32_t length) const;

  std::unique_ptr<EepromInf> inf_;
};

}  // namespace cal
