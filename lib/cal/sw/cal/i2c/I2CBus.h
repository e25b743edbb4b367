// The I2C bus as every user sees it, and the bus table of the card.
#pragma once

#include <memory>
#include <string>

#include "cal/kernel/CalKernel.h"

namespace cal {

class I2CBus {
 public:
  I2CBus();
  virtual ~I2CBus();
  I2CBus(const I2CBus&) = delete;
  I2CBus& operator=(const I2CBus&) = delete;

  virtual bool isReady() = 0;
  virtual unsigned getClockRate() = 0;
  virtual bool write(unsigned short address, const void* data, unsigned len) = 0;
  virtual bool read(unsigned short address, void* data, unsigned len) = 0;
  virtual bool wakeCryptoChip(unsigned short address) = 0;
  virtual bool i2cRecovery() = 0;

  // Recursive bus lock; callers hold it around every transfer or sequence of transfers.
  void acquire();
  void release();

 protected:
  MutexHandle mutex = nullptr;
};

// Holds the bus lock for a scope.
class I2CBusLock {
 public:
  explicit I2CBusLock(I2CBus& bus) : bus_(bus) { bus_.acquire(); }
  ~I2CBusLock() {
    try {
      bus_.release();
    } catch (...) {
    }
  }
  I2CBusLock(const I2CBusLock&) = delete;
  I2CBusLock& operator=(const I2CBusLock&) = delete;

 private:
  I2CBus& bus_;
};

// Index 0 with a ready bus; otherwise throws std::invalid_argument.
I2CBus* CalGetI2CBus(int index);
// Puts a bus into slot 0, destroying the one there; null empties the slot.
void CalSetI2CBus(std::unique_ptr<I2CBus> bus);

// The bus's message sink: the console logger at level 5 once start-up installed it, else the console.
void printError(const std::string& text);

}  // namespace cal
