/*
 * Decouples the network interfaces from the TCP/IP kit through an abstract class. An interface
 * registers for an index, then starts with that index and an INetworkAdapter, through which the
 * stack sends frames and reports events. Received frames enter through processPacket() while the
 * caller holds lock().
 */
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include <gsl/span>

#include "cal/kernel/ExitHandler.h"
#include "network/ll/netpkt/NetPkt.h"
#include "network/ll/netpkt/NetPktStorage.h"
#include "network/tl/tcpip/adapter/INetworkAdapter.h"
#include "network/tl/tcpip/adapter/NetworkTypes.h"

namespace fieldbus::tl::tcpip::adapter {

// The program's side of the TCP/IP kit: start and stop, interfaces, frames in, mDNS services.
class ITcpipStack {
 public:
  using PoolCallback = std::function<void(void*)>;
  using TxtCallback = std::function<unsigned(gsl::span<uint8_t>, const std::string&)>;

  virtual ~ITcpipStack() = default;
  virtual bool init(const std::string& host, PoolCallback callback) = 0;
  virtual bool deInit() = 0;
  // Returns the index that the per-interface calls below expect.
  virtual int registerNetworkInterface() = 0;
  virtual bool setHostName(const std::string& host) = 0;
  virtual bool setDhcpClientId(int index, const std::string& id) = 0;
  virtual bool startNetworkInterface(int index, INetworkAdapter* adapter, const RequestedParameters& parameters) = 0;
  // Mode 0 is for the static address, 1 for the auto IP address.
  virtual bool enableMdns(int index, int mode, const RequestedParameters& parameters) = 0;
  // An implementation may throw when the interface cannot be removed.
  virtual int stopNetworkInterface(int index) = 0;
  virtual void clearIpAddress(int index) = 0;
  virtual void restartDhcp(int index) = 0;
  virtual void restartAutoIp(int index) = 0;
  virtual bool setDomainName(int index, const std::string& domain) = 0;
  // The returned pointer identifies the service for mdnsRegisterCallback() and mdnsStop().
  virtual void* mdnsStart(gsl::span<const uint8_t> txt, const std::string& instance, const std::string& service,
                          const std::string& subtype, int port) = 0;
  virtual void mdnsRegisterCallback(void* service, TxtCallback callback) = 0;
  virtual void mdnsStop(void* service) = 0;
  // True when the packet was taken (it is then empty) or counted as a runt (the caller keeps it).
  virtual bool processPacket(int index, ll::netpkt::NetPktPtr& packet) = 0;
  virtual int reserved18() { return 0; }
  virtual int reserved19() { return 255; }
  virtual void dhcpOfferVerdict(int index, int verdict) = 0;
  // Needs a matching unlock() on every path, early returns included.
  virtual void lock() = 0;
  virtual void unlock() = 0;
  virtual void nothing() {}
  virtual void printBufferStatistics(cal::cpudriver::ExitInfoPrinter& printer) = 0;
  virtual int reserved25() { return 5; }
};

}  // namespace fieldbus::tl::tcpip::adapter
