// The Ethernet link as its owner sees it: a polled data path over caller-supplied buffers, the PHY's
// register access, a multicast filter and traffic counters.
#pragma once

#include <array>
#include <cstdint>
#include <functional>

#include "cal/eth/EthTypes.h"
#include "cal/eth/ICalLink.h"

namespace cal {

// Register access on its own, so PHY code can hold just this part of the link. PhyDeviceBase and
// PhyLink take a false return as a failed access and leave the value unused.
class IPhyAccess {
 public:
  virtual ~IPhyAccess() = default;
  virtual bool phyWrite(uint32_t phyAddress, uint32_t reg, uint16_t value) = 0;
  virtual bool phyRead(uint32_t phyAddress, uint32_t reg, uint16_t* value) = 0;
};

// Joins keyed parameters with PHY access, so the same object can serve the link's owner and, as a
// shared IPhyAccess, a PhyLink.
class IEthLink : public ICalExtendedLink<eth::keys::event, eth::keys::parameter, eth::keys::diagnostic>,
                 public IPhyAccess {
 public:
  struct SentPacketInfo {
    void* handle = nullptr;
    uint32_t status = 0;
  };
  using SentPackets = std::array<SentPacketInfo, 64>;
  // Non-zero when a buffer was given.
  using AllocateCallback = std::function<unsigned(void*& handle, uint8_t*& data)>;
  using ReleaseCallback = std::function<void(void* handle)>;

  virtual bool send(void* handle, uint8_t* data, uint32_t length, uint32_t* queued, uint8_t fragmentFlags,
                    eth::PortNumber port, uint8_t tag, uint8_t suppressCompletion) = 0;
  virtual void startTransmit() = 0;
  virtual bool transmit(void* handle, uint8_t* data, uint32_t length, uint32_t* queued, uint8_t fragmentFlags,
                        eth::PortNumber port, uint8_t tag, uint8_t suppressCompletion) = 0;
  // The array has 64 entries, so one call can report no more than that.
  virtual uint32_t processSent(SentPackets& sent) = 0;
  virtual int receive(void*& handle, uint8_t*& data, eth::PortNumber& port, uint32_t& length) = 0;
  virtual void configureMemoryCallbacks(AllocateCallback allocate, ReleaseCallback release) = 0;
  // Takes 64 bits where the inherited getDiagnostic has an int; an octet count soon outgrows the
  // latter.
  virtual bool getDiagnosticCounter(eth::keys::diagnostic key, uint64_t* value) = 0;
  virtual bool enableMulticastGroup(const eth::eth_addr& address) = 0;
  virtual bool disableMulticastGroup(const eth::eth_addr& address) = 0;
  virtual int reservedPort0() = 0;
  virtual int reservedPort1() = 0;
  // The port variants repeat the inherited key calls with a port added, and the diagnostic one is
  // 64 bits wide as well.
  virtual bool setPortParameter(eth::keys::parameter key, eth::PortNumber port, int value) = 0;
  virtual bool getPortParameter(eth::keys::parameter key, eth::PortNumber port, int* value) = 0;
  virtual bool getPortDiagnostic(eth::keys::diagnostic key, eth::PortNumber port, uint64_t* value) = 0;
};

}  // namespace cal
