/*
 * Connects the library's I2C interface to the platform's bus 0. Callers fetch one shared bus
 * object, made on first use, and a guard releases the bus lock at the end of its scope. Device
 * addresses come in with the read/write bit and go to the driver without it.
 */
#include "kesh/osa_process.h"

#include <exception>

#include "kesh/error.h"

#include "cal/i2c/I2CBus.h"

bool osa_i2cbus_impl::is_ready() {
  return m_bus->isReady();
}
unsigned osa_i2cbus_impl::clock_rate() {
  return m_bus->getClockRate();
}
void osa_i2cbus_impl::lock() {
  m_bus->acquire();
}
void osa_i2cbus_impl::unlock() {
  m_bus->release();
}

// The shift drops the read/write bit: 0xC0 becomes the 7-bit address 0x60.
bool osa_i2cbus_impl::write(unsigned address8, const void* data, unsigned len) {
  return m_bus->write(static_cast<unsigned short>(address8 >> 1), data, len);
}

bool osa_i2cbus_impl::read(unsigned address8, void* data, unsigned len) {
  return m_bus->read(static_cast<unsigned short>(address8 >> 1), data, len);
}

bool osa_i2cbus_impl::wake(unsigned address8) {
  return m_bus->wakeCryptoChip(static_cast<unsigned short>(address8 >> 1));
}

osa_i2cbus* osa_i2c_get_bus() {
  static std::unique_ptr<osa_i2cbus_impl> bus;
  if (!bus) {
    try {
      bus = std::make_unique<osa_i2cbus_impl>(cal::CalGetI2CBus(0));
    } catch (const std::exception& e) {
      // No bus yet is an absent bus for the caller; a later call asks the platform again.
      KESH_LOG(kesh::LOG_WARNING, "I2C bus not available: %s", e.what());
      return nullptr;
    }
  }
  // The object is kept for later calls even when the bus is not ready now.
  return bus->is_ready() ? bus.get() : nullptr;
}

osa_i2c_guard::~osa_i2c_guard() {
  // An exception leaving a destructor would end the program, so failures are only logged.
  try {
    m_bus->unlock();
  } catch (const std::exception& e) {
    KESH_LOG(kesh::LOG_ERROR, "I2C unlock failed: %s", e.what());
  } catch (...) {
    KESH_LOG(kesh::LOG_ERROR, "I2C unlock failed");
  }
}
