// A 16 KiB I2C serial EEPROM (128 Kbit, 24xx128 class) as its data sheets describe it: device
// address 0x50, two address bytes (14 bits used), 64-byte pages whose address counter wraps inside
// the page, a self-timed write cycle after STOP during which the device does not acknowledge its
// address, sequential reads rolling over at the end of the array, and the current-address read
// after a write of the address alone. The content lives in an image file in the board directory.
#pragma once

#include <cstdint>
#include <filesystem>
#include <vector>

#include "sim/models/i2c/i2c_bus.h"

namespace sim::eeprom {

constexpr uint8_t kAddress = 0x50;
constexpr uint32_t kCapacity = 16384;
constexpr uint32_t kPage = 64;
constexpr const char* kImageName = "ctrl_eeprom.bin";

class Eeprom : public sim::i2c::Slave {
 public:
  // Loads the image (0xFF when the file is missing) from `image`; empty: the board directory's.
  explicit Eeprom(std::filesystem::path image = {});
  ~Eeprom() override;

  // Connects to bus 0 at 0x50.
  void connect();
  void disconnect();

  bool start(bool read) override;
  bool write(uint8_t byte) override;
  uint8_t read() override;
  void stop() override;

  // Faults: the next write transfer does not acknowledge its byte n (0 the device address, 1 and 2
  // the memory address, 3 on the data).
  void nackWriteByte(int n) { nackAt_ = n; }
  // The self-timed write cycle; longer than the driver's polling makes it time out.
  void setWriteCycleNs(uint64_t ns) { writeCycleNs_ = ns; }

  const std::vector<uint8_t>& memory() const { return mem_; }
  void setMemory(const std::vector<uint8_t>& content);
  bool busy() const;
  uint32_t pointer() const { return pointer_; }
  // Completed page writes, for tests.
  unsigned writeCycles() const { return writeCycles_; }

 private:
  void save() const;

  std::filesystem::path path_;
  std::vector<uint8_t> mem_;
  uint32_t pointer_ = 0;
  bool connected_ = false;

  bool writing_ = false;
  int received_ = 0;   // bytes of the current write transfer
  uint32_t page_ = 0;  // page base of the write
  std::vector<std::pair<uint32_t, uint8_t>> latched_;
  int nackAt_ = -1;

  uint64_t writeCycleNs_ = 3500000;
  uint64_t busyUntilNs_ = 0;
  unsigned writeCycles_ = 0;
};

}  // namespace sim::eeprom
