/*
 * Reads and writes an I2C EEPROM within its capacity, addressing it with two bytes, high byte
 * first. A write is cut into parts that fit 16-bit lengths, then into pages, and the bus lock is
 * taken anew for each page. Reads return the number of bytes read or 0. The first storage
 * constructed also tries to free the bus.
 */
#include "cal/storage/EepromStorage.h"

#include <algorithm>
#include <vector>

namespace cal {

bool i2cRecoveryDone = false;

namespace {

constexpr uint32_t kPage = 64;
constexpr int kAckPolls = 6;

}  // namespace

bool EepromInf::writeEepromData(const uint8_t* data, uint16_t length, uint16_t addr) {
  if (!data) return false;
  if (!bus || !bus->isReady()) throw std::runtime_error("EepromInf::checkIicStatus(): I2C not ready");
  if (length == 0) return true;
  uint16_t done = 0;
  bool ok = true;
  // A stuck bus or a lock failure is a failed write here, never an exception.
  try {
    while (done < length && ok) {
      // Each chunk ends at a page boundary, because the device wraps within a page. 100 bytes at
      // address 100 go out as 28, 64 and 8.
      const uint16_t chunk = uint16_t(std::min<uint32_t>(kPage - addr % kPage, length - done));
      std::vector<uint8_t> frame{uint8_t(addr >> 8), uint8_t(addr)};
      frame.insert(frame.end(), data + done, data + done + chunk);
      I2CBusLock lock(*bus);
      ok = bus->write(address, frame.data(), unsigned(frame.size()));
      if (ackPolling) {
        bool acked = false;
        for (int i = 0; i < kAckPolls && !acked; ++i) {
          threadSleep(1);
          // An empty write only asks whether the device answers; it does not while it is still
          // storing the page.
          acked = bus->write(address, nullptr, 0);
        }
        if (!acked) {
          storageLog("EepromInf::writeEepromData(): Page write timeout");
          return false;
        }
      } else {
        threadSleep(5);
      }
      addr = uint16_t(addr + chunk);
      done = uint16_t(done + chunk);
    }
  } catch (const std::exception&) {
    return false;
  }
  return ok;
}

EepromStorage::EepromStorage(uint16_t i2cAddress, uint32_t capacity, const std::string& name)
    : Storage(capacity, name), inf_(std::make_unique<EepromInf>()) {
  inf_->bus = CalGetI2CBus(0);
  inf_->address = i2cAddress;
  inf_->ackPolling = 1;
  if (!i2cRecoveryDone) {
    // Set before the attempt, so a failed recovery is not repeated by later storages.
    i2cRecoveryDone = true;
    try {
      inf_->bus->i2cRecovery();
    } catch (const std::exception&) {
      // A bus that cannot be freed shows up as failed reads and writes.
    }
  }
}

EepromStorage::~EepromStorage() = default;

// The first test keeps the subtraction from wrapping. With capacity 0x4000, 0x20 bytes at 0x3FF0
// become 0x10.
uint32_t EepromStorage::clamp(uint32_t address, uint32_t length) const {
  if (address > capacity_) return 0;
  return std::min(length, capacity_ - address);
}

uint32_t EepromStorage::read(uint32_t address, void* buffer, uint32_t length) const {
  if (!buffer) return 0;
  const uint32_t n = clamp(address, length);
  if (n == 0 || !inf_->bus || !inf_->bus->isReady()) return 0;
  try {
    // Held over both transfers, so no other holder of the lock can move the device's address
    // between them.
    I2CBusLock lock(*inf_->bus);
    const uint8_t where[2] = {uint8_t(address >> 8), uint8_t(address)};
    if (!inf_->bus->write(inf_->address, where, 2)) return 0;
    return inf_->bus->read(inf_->address, buffer, n) ? n : 0;
  } catch (const std::exception&) {
    return 0;
  }
}

uint32_t EepromStorage::write(uint32_t address, const void* bytes, uint32_t length) {
  const uint32_t n = clamp(address, length);
  if (!bytes) return 0;
  // The device is at most 64 KiB; the page writer counts in 16 bits.
  uint32_t done = 0;
  while (done < n) {
    // 0x8000 fits the 16-bit length and is a multiple of the page size, so the split adds no extra
    // page write.
    const uint32_t part = std::min<uint32_t>(n - done, 0x8000);
    if (!inf_->writeEepromData(static_cast<const uint8_t*>(bytes) + done, uint16_t(part), uint16_t(address + done)))
      return 0;
    done += part;
  }
  return n;
}

}  // namespace cal
