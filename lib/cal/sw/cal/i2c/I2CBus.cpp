/*
 * Keeps the card's one bus in a single-slot table and carries the locking that every bus class
 * inherits. Start-up fills the slot through CalSetI2CBus; users then fetch the bus with
 * CalGetI2CBus and hold its mutex around transfers. A failing mutex call surfaces as
 * std::runtime_error.
 */
#include "cal/i2c/I2CBus.h"

#include <cstdio>
#include <stdexcept>

#include "common/syslog/Loggers.h"

namespace cal {

namespace {

std::unique_ptr<I2CBus> busTable[1];

}  // namespace

I2CBus::I2CBus() {
  if (mutexCreate(&mutex, "I2CMutex0") != CAL_OK || !mutex) throw std::runtime_error("I2CBus: failed to create mutex");
}

I2CBus::~I2CBus() {
  if (mutex) mutexDelete(mutex);
}

void I2CBus::acquire() {
  if (!mutex || mutexLock(mutex) != CAL_OK) throw std::runtime_error("I2CBus: failed to lock mutex");
}

void I2CBus::release() {
  if (!mutex || mutexUnlock(mutex) != CAL_OK) throw std::runtime_error("I2CBus: failed to unlock mutex");
}

I2CBus* CalGetI2CBus(int index) {
  if (index != 0) throw std::invalid_argument("Invalid I2CBus driver instance");
  if (!busTable[0] || !busTable[0]->isReady()) throw std::invalid_argument("Uninitialized I2CBus driver instance");
  return busTable[0].get();
}

void CalSetI2CBus(std::unique_ptr<I2CBus> bus) {
  // The table owns the bus, so pointers handed out earlier by CalGetI2CBus dangle from here on.
  busTable[0].reset();
  busTable[0] = std::move(bus);
}

void printError(const std::string& text) {
  auto line = cc::syslog::consoleLogger().log5();
  if (line.live()) {
    line << text;
    return;
  }
  std::printf("%s\n", text.c_str());
}

}  // namespace cal
