// The link on the SoC's first gigabit MAC: descriptor rings polled on the caller's thread, buffers
// supplied by the owner, a multicast filter and 64-bit traffic counters.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "cal/eth/EthFilter.h"
#include "cal/eth/IEthLink.h"
#include "common/shell/ICommand.h"
#include "xemacps.h"

namespace cal {

class EthLinkCmd;

// The part of a link its diagnostics command shares: per-port blocks of made-up counter increments.
struct EthLinkCommon {
  static constexpr unsigned kIncrementsPerPort = 56;
  explicit EthLinkCommon(unsigned ports = 1) : simulatedIncrements(ports * kIncrementsPerPort) {}

  // The block of a port (see simulate), or null when the port has none.
  std::atomic<uint64_t>* block(uint8_t port);
  unsigned blockCount() const { return static_cast<unsigned>(simulatedIncrements.size() / kIncrementsPerPort); }
  // Operation 0 adds value to the key's increment, 1 resets it, 2 resets the port's whole block.
  bool simulate(uint8_t operation, uint8_t key, uint8_t port, uint64_t value);

  bool busy = false;
  uint8_t selectedPort = 0;
  // Written on the shell's thread and read on others: whole 64-bit values only.
  std::vector<std::atomic<uint64_t>> simulatedIncrements;
  std::shared_ptr<EthLinkCmd> command;
  std::unique_ptr<cc::shell::ICommandRegistration> registration;
};

class EthLink : public IEthLink {
 public:
  static constexpr unsigned kRingSize = 64;
  static constexpr uint32_t kRxBufferSize = 1536;
  static constexpr uint32_t kDescriptorWindow = 0x06600000;

  EthLink(std::string name, EthLinkCommon* common);
  ~EthLink() override;
  EthLink(const EthLink&) = delete;
  EthLink& operator=(const EthLink&) = delete;

  bool open() override;
  bool close() override;
  int reserved0() override { return 0; }
  int reserved1() override { return -1; }
  int reserved2() override { return 0; }
  int reserved3() override { return 0; }
  int reserved4() override { return 0; }
  int reserved5() override { return 0; }
  bool setParameter(eth::keys::parameter key, int value) override;
  bool getParameter(eth::keys::parameter key, int* value) override;
  bool getDiagnostic(eth::keys::diagnostic, int*) override { return false; }

  bool phyWrite(uint32_t phyAddress, uint32_t reg, uint16_t value) override;
  bool phyRead(uint32_t phyAddress, uint32_t reg, uint16_t* value) override;

  bool send(void* handle, uint8_t* data, uint32_t length, uint32_t* queued, uint8_t fragmentFlags,
            eth::PortNumber port, uint8_t tag, uint8_t suppressCompletion) override;
  void startTransmit() override;
  bool transmit(void* handle, uint8_t* data, uint32_t length, uint32_t* queued, uint8_t fragmentFlags,
                eth::PortNumber port, uint8_t tag, uint8_t suppressCompletion) override;
  uint32_t processSent(SentPackets& sent) override;
  int receive(void*& handle, uint8_t*& data, eth::PortNumber& port, uint32_t& length) override;
  void configureMemoryCallbacks(AllocateCallback allocate, ReleaseCallback release) override;
  bool getDiagnosticCounter(eth::keys::diagnostic key, uint64_t* value) override;
  bool enableMulticastGroup(const eth::eth_addr& address) override;
  bool disableMulticastGroup(const eth::eth_addr& address) override;
  int reservedPort0() override { return 0; }
  int reservedPort1() override { return 0; }
  bool setPortParameter(eth::keys::parameter key, eth::PortNumber port, int value) override;
  bool getPortParameter(eth::keys::parameter key, eth::PortNumber port, int* value) override;
  bool getPortDiagnostic(eth::keys::diagnostic key, eth::PortNumber port, uint64_t* value) override;

  // Fills the next free transmit descriptor for one buffer; bd is the descriptor taken.
  bool prepareTxDescriptor(void* handle, uint8_t* data, uint32_t length, uint8_t fragmentFlags, eth::PortNumber port,
                           uint8_t tag, uint8_t suppressCompletion, XEmacPs_Bd*& bd);

  // Made by the factory once the link stands.
  void setFilter(std::unique_ptr<eth::EthFilter> filter) { filter_ = std::move(filter); }
  XEmacPs* mac() { return &mac_; }
  // Looks up and initialises the driver of MAC 0.
  bool initialiseMac();

 private:
  struct TxSlot {
    void* handle = nullptr;
    uint8_t* data = nullptr;
    bool suppressCompletion = false;
  };
  struct RxSlot {
    void* handle = nullptr;
    uint8_t* data = nullptr;
  };
  enum Counter : unsigned {
    cRxOctets, cRxFrames, cRxBroadcast, cRxMulticast, cRxDiscarded,
    cRxUndersize, cRxOversize, cRxJabber, cRxFcs, cRxLength, cRxSymbol, cRxAlignment, cRxResource, cRxOverrun,
    cRxIpChecksum, cRxTcpChecksum, cRxUdpChecksum,
    cTxOctets, cTxFrames, cTxBroadcast, cTxMulticast, cTxDiscarded, cTxUnderrun, cTxDeferred, cTxSingle,
    cTxMulti, cTxLate, cTxExcessive, cTxCarrierSense,
    kCounters
  };

  bool sendBuffer(void* handle, uint8_t* data, uint32_t length, uint8_t fragmentFlags, eth::PortNumber port,
                  uint8_t tag, uint8_t suppressCompletion);
  void abortPendingFrame();
  uint32_t recycleTxDescriptor(XEmacPs_Bd* bd);
  bool armRxDescriptor(XEmacPs_Bd* bd, void* handle, uint8_t* data);
  void checkReceiverStall();
  void programSpeed();
  uint64_t take(Counter c);
  uint64_t hardwareCount(eth::keys::diagnostic key, bool& known);
  void releaseAll();

  std::array<TxSlot, kRingSize> txSlots_{};
  EthLinkCommon* common_;
  int linkSpeed_ = 0;
  std::string name_;
  XEmacPs_Config* config_ = nullptr;
  XEmacPs mac_{};
  std::array<uint8_t, 6> macAddress_{};
  bool open_ = false;
  std::array<uint32_t, 4> ringOffsets_{0x00000, 0x10000, 0x20000, 0x30000};
  std::array<RxSlot, kRingSize> rxSlots_{};
  std::array<std::atomic<uint64_t>, kCounters> counters_{};
  AllocateCallback allocate_;
  ReleaseCallback release_;
  std::unique_ptr<eth::EthFilter> filter_;
  bool macHighSet_ = false;
  bool macLowSet_ = false;
  std::atomic<uint64_t> mdioWriteErrors_{0};
  std::atomic<uint64_t> mdioReadErrors_{0};
  uint32_t idleRxPolls_ = 0;

  // The frame being queued buffer by buffer: its descriptors stay allocated, not with the MAC,
  // until its last buffer arrives, so a refused buffer can take the whole frame back.
  XEmacPs_Bd* frameFirst_ = nullptr;
  uint32_t frameBds_ = 0;
  // Buffers of frames taken back, reported by the next processSent.
  std::array<TxSlot, kRingSize> aborted_{};
  uint32_t abortedCount_ = 0;
};

class EthLinkFactory {
 public:
  // Throws std::invalid_argument for a name other than "X0", std::runtime_error when the filter or
  // the MAC driver cannot be set up.
  static std::shared_ptr<IEthLink> getEthLink(const std::string& name);
};

}  // namespace cal
