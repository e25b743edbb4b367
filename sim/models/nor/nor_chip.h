// Serial NOR flash chips on a SPI bus, as their vendors' data sheets describe them: JEDEC
// identification, status and configuration registers, write-enable latch and write-in-progress with
// typical program and erase durations on board time, page program that only clears bits and wraps
// inside its page, 4 KiB / 64 KiB / chip erase, read, fast read and quad I/O read, the extended address
// register of the 256 Mbit parts, Macronix's security register.
//
// The content lives in an image file (erased bytes 0xFF); the non-volatile register bits live beside it
// in "<image>.regs", so both survive a restart.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace sim::nor {

enum class Family { Macronix, Spansion, Issi, Winbond };

struct ChipType {
  const char* part;
  Family family;
  uint8_t manufacturer, memoryType, capacityCode;
  // Typical durations (ns).
  uint64_t pageProgramNs, blockEraseNs, sectorEraseNs, chipEraseNs, registerWriteNs;
  uint32_t maxQuadHz;  // data-sheet clock limit of quad I/O read
  uint32_t size() const { return 1u << capacityCode; }
};

// Parts: "MX25L3233F", "MX25L6433F", "MX25L12833F", "MX25L25645G", "S25FL128S", "IS25LP128", "IS25LP256",
// "W25Q128JV", "W25Q256JV". Null for an unknown name.
const ChipType* find_chip(const std::string& part);
const std::vector<ChipType>& chip_types();

// Fault injection. Counters count down; 0 means no fault.
struct Faults {
  unsigned wrenIgnored = 0;       // the next write-enable commands leave the latch clear
  unsigned programFails = 0;      // the next page programs fail (nothing is programmed)
  unsigned eraseFails = 0;        // the next erases fail (nothing is erased)
  unsigned registerWritesIgnored = 0;  // the next register writes complete without changing anything
  uint64_t powerCutAt = 0;        // cut the power at the n-th program or erase from now (1: the next)
  double cutFraction = 0.5;       // share of the page programmed / of the block erased at the cut
  double slowdown = 1.0;          // program, erase and register-write times are multiplied by this
  std::map<uint32_t, uint8_t> readFlips;  // address -> bits flipped on every read of that byte
};

// Register values at power-up when no "<image>.regs" exists.
struct Registers {
  uint8_t status = 0;   // status register (SR1)
  uint8_t config = 0;   // Macronix configuration, Spansion CR1, Winbond SR2
  uint8_t status3 = 0;  // Winbond SR3
};

class Chip {
 public:
  Chip(const ChipType& type, std::filesystem::path image, const Registers& initial = {});
  ~Chip();
  Chip(const Chip&) = delete;
  Chip& operator=(const Chip&) = delete;

  // SPI side: chip select low, one byte exchanged per 8 bit times, chip select high.
  void select();
  uint8_t exchange(uint8_t mosi);
  void deselect();
  // Data lanes of the next byte of the current transaction (1 or 4).
  unsigned lanes() const;

  const ChipType& type() const { return type_; }
  uint8_t* data() { return data_; }
  uint32_t size() const { return type_.size(); }
  Faults& faults() { return faults_; }
  Registers registers() const { return regs_; }
  uint8_t ear() const { return ear_; }
  bool busy() const;
  bool writeEnabled() const { return (regs_.status & 0x02) != 0; }

  // Counters of completed (or attempted, for the failed ones) operations.
  uint64_t programs() const { return programs_; }
  uint64_t erases() const { return erases_; }
  uint64_t earAccesses() const { return earAccesses_; }
  uint64_t bytesRead() const { return bytesRead_; }
  const std::vector<uint32_t>& programLog() const { return programLog_; }  // page program addresses
  const std::vector<uint32_t>& eraseLog() const { return eraseLog_; }

 private:
  bool quadEnabled() const;
  uint32_t addressBytes(size_t from) const;
  uint32_t fullAddress(uint32_t a24) const;
  uint8_t readOut(size_t index, size_t dataFrom);
  bool protectedAt(uint32_t address, uint32_t length) const;
  void startBusy(uint64_t ns);
  void execute();
  void pageProgram(uint32_t address);
  void erase(uint32_t address, uint32_t length, uint64_t ns);
  bool powerCut();
  uint32_t cutShare(size_t length) const;
  void writeRegisters();
  void saveRegisters();
  void reportProgress();
  void failStatus(bool erase);

  const ChipType& type_;
  std::filesystem::path image_;
  uint8_t* data_ = nullptr;
  int fd_ = -1;
  Registers regs_;
  uint8_t ear_ = 0;
  uint8_t security_ = 0;  // Macronix security register
  bool spansionError_ = false;
  uint64_t busyUntil_ = 0;
  Faults faults_;

  bool selected_ = false;
  size_t index_ = 0;
  uint8_t cmd_ = 0;
  std::vector<uint8_t> in_;
  uint64_t programs_ = 0, erases_ = 0, earAccesses_ = 0, bytesRead_ = 0;
  uint64_t burstFromNs_ = 0, lastOperationNs_ = 0, reportedNs_ = 0;  // see reportProgress
  std::vector<uint32_t> programLog_, eraseLog_;
};

}  // namespace sim::nor
