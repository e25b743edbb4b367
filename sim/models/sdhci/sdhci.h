// The SoC's first SD host controller at 0xE0100000, as the SD host controller standard (version
// 2.00) lays it out: SDMA address, block size with the DMA buffer boundary, block count, argument,
// transfer mode and command, response registers, present state, host and power control, clock
// control with internal-clock-stable and the divider, time-out control, software reset, normal and
// error interrupt status (write 1 to clear) with their status and signal enables, capabilities and
// version. Data moves by SDMA only; at every buffer boundary the transfer stops with the DMA
// interrupt until the system address is written again.
//
// The card sits in the slot when the board directory holds "sd0.img"; its detect switch pulls MIO 9
// low. Events on the lines take board time at the card clock. The interrupt line is not wired: the
// card's driver polls the status.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "sim/bus.h"
#include "sim/models/sdhci/sd_card.h"

namespace sim::sdhci {

constexpr uint32_t kBase = 0xE0100000;
constexpr uint32_t kSize = 0x100;
constexpr unsigned kMioCardDetect = 9;
// The controller's reference clock on this board.
constexpr uint32_t kBaseClockHz = 25000000;
constexpr uint32_t kCapabilities = 0x69EC0080;  // high speed, SDMA, ADMA2, 3.3 V
constexpr uint16_t kVersion = 0x8901;

namespace reg {
constexpr uint32_t SdmaAddress = 0x00, BlockSize = 0x04, BlockCount = 0x06, Argument = 0x08, TransferMode = 0x0C,
                   Command = 0x0E, Response = 0x10, BufferData = 0x20, PresentState = 0x24, HostControl = 0x28,
                   PowerControl = 0x29, ClockControl = 0x2C, TimeoutControl = 0x2E, SoftwareReset = 0x2F,
                   NormalStatus = 0x30, ErrorStatus = 0x32, NormalStatusEnable = 0x34, ErrorStatusEnable = 0x36,
                   NormalSignalEnable = 0x38, ErrorSignalEnable = 0x3A, AutoCmd12Error = 0x3C,
                   Capabilities = 0x40, MaxCurrent = 0x48, SlotStatus = 0xFC, HostVersion = 0xFE;
}

namespace bit {
// Normal interrupt status.
constexpr uint16_t CommandComplete = 1 << 0, TransferComplete = 1 << 1, DmaInterrupt = 1 << 3,
                   CardInsertion = 1 << 6, CardRemoval = 1 << 7, ErrorInterrupt = 1 << 15;
// Error interrupt status.
constexpr uint16_t CommandTimeout = 1 << 0, CommandCrc = 1 << 1, CommandIndex = 1 << 3, DataTimeout = 1 << 4,
                   DataCrc = 1 << 5, AdmaError = 1 << 9;
// Present state.
constexpr uint32_t CommandInhibit = 1u << 0, DataInhibit = 1u << 1, CardInserted = 1u << 16,
                   CardStable = 1u << 17, CardDetectLevel = 1u << 18, WriteProtectLevel = 1u << 19,
                   Dat0Level = 1u << 20, CmdLevel = 1u << 24;
// Clock control.
constexpr uint16_t InternalClockEnable = 1 << 0, InternalClockStable = 1 << 1, CardClockEnable = 1 << 2;
// Host and power control.
constexpr uint8_t Led = 1 << 0, FourBit = 1 << 1, HighSpeed = 1 << 2, BusPower = 1 << 0;
}  // namespace bit

class Controller : public MappedDevice {
 public:
  Controller();
  ~Controller() override;

  uint32_t read(uint32_t offset, unsigned width) override;
  void write(uint32_t offset, uint32_t value, unsigned width) override;

  // The slot: a card from the board directory's image goes in or comes out (detect switch, status).
  void insert();
  void remove();
  bool cardPresent() const;
  // Faults of the card in the slot (kept for a card inserted later).
  void setFaults(const CardFaults& faults);
  // The card clock in Hz, 0 when stopped.
  uint32_t cardClockHz() const;
  // Register bytes as the processor would read them, for tests.
  uint8_t byte(uint32_t offset) const { return regs_[offset]; }
  uint16_t rca() const;
  int cardBusWidth() const;

 private:
  // A status change the lines cause at a later board time.
  struct Pending {
    uint64_t atNs;
    uint16_t normal, error;
    bool endsCommand, endsData;
  };
  void onAttach() override;
  uint16_t get16(uint32_t offset) const;
  void set16(uint32_t offset, uint16_t value);
  uint32_t get32(uint32_t offset) const;
  void raise(uint64_t atNs, uint16_t normal, uint16_t error, bool endsCommand, bool endsData);
  void settle();
  uint32_t presentState();
  void softwareReset(uint8_t which);
  void insertCard();
  void startCommand();
  void endBusy(uint64_t fromNs);
  void runData();
  uint64_t lineNs(uint64_t bits) const;

  mutable std::mutex mutex_;
  uint8_t regs_[kSize] = {};
  std::vector<Pending> pending_;
  std::unique_ptr<Card> card_;
  CardFaults faults_;
  bool commandBusy_ = false;   // command inhibit until the command-complete event
  bool dataOpen_ = false;      // data inhibit: a transfer or a busy signal is running
  bool dmaPaused_ = false;
  bool reading_ = false;
  uint32_t blocksLeft_ = 0;
  uint32_t dmaAddress_ = 0;
  uint64_t lineFreeNs_ = 0;    // when the data lines are done with what ran so far
};

}  // namespace sim::sdhci
