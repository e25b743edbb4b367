// An SD memory card as the SD physical layer describes it: a high-capacity card (CSD version 2,
// block addressing) in the identification and data-transfer modes, answering CMD0/2/3/7/8/9/12/13/
// 16/17/18/24/25/55 and ACMD6/41, busy on data line 0 while it programs. Its blocks are the file
// "sd0.img" of the board directory; the size must be a multiple of 512 KiB, the CSD's unit.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <string>

namespace sim::sdhci {

constexpr uint32_t kBlock = 512;
constexpr const char* kImageName = "sd0.img";

// What the card puts on the command line.
struct Response {
  bool answered = false;
  uint32_t status = 0;              // 48-bit responses: bits 39..8
  std::array<uint8_t, 15> wide{};   // R2: bits 127..8
};

struct CardFaults {
  bool commandTimeout = false;  // the card never answers a command
  unsigned dataCrc = 0;         // the next N blocks on the data lines carry a bad CRC
  bool staysBusy = false;       // after a write the card never leaves busy
};

class Card {
 public:
  // Opens the image; throws with the file's name and the reason when it cannot be used.
  explicit Card(const std::filesystem::path& image);
  ~Card();
  Card(const Card&) = delete;
  Card& operator=(const Card&) = delete;

  Response command(uint32_t index, uint32_t argument, uint64_t nowNs);

  // The block at the address of the running read or write command; false when out of range or
  // no transfer is open. crcError tells the host the block arrived damaged.
  bool readBlock(uint8_t* out, bool& crcError);
  bool writeBlock(const uint8_t* in, bool& crcError);
  // Busy on data line 0 (programming after a write, or a select or stop).
  bool busy(uint64_t nowNs) const { return faults_.staysBusy ? busyUntil_ != 0 : nowNs < busyUntil_; }
  void startBusy(uint64_t nowNs, uint64_t ns);

  uint32_t blocks() const { return blocks_; }
  uint16_t rca() const { return rca_; }
  int busWidth() const { return busWidth_; }
  CardFaults& faults() { return faults_; }

 private:
  enum class State { Idle, Ready, Ident, Standby, Transfer, Data, Receive };
  uint32_t r1() const;
  void fill(std::array<uint8_t, 15>& out, bool csd) const;

  int fd_ = -1;
  std::string name_;
  uint32_t blocks_ = 0;
  State state_ = State::Idle;
  bool appCommand_ = false;
  bool highCapacityAsked_ = false;
  uint64_t readyAtNs_ = 0;  // end of power-up after the first ACMD41
  uint16_t rca_ = 0;
  int busWidth_ = 1;
  uint32_t next_ = 0;       // block of the running transfer
  bool multiple_ = false;
  bool outOfRange_ = false;
  uint64_t busyUntil_ = 0;
  CardFaults faults_;
};

}  // namespace sim::sdhci
