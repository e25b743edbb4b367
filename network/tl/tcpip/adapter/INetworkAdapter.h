#pragma once

#include <cstdint>

#include "network/ll/netpkt/NetPkt.h"
#include "network/tl/tcpip/adapter/NetworkTypes.h"

namespace fieldbus::tl::tcpip::adapter {

// A network interface as the TCP/IP kit adapter sees it: it sends the kit's frames, hears the
// interface's events and joins or leaves multicast groups for the kit.
class INetworkAdapter {
 public:
  virtual ~INetworkAdapter() = default;
  // Non-zero when every buffer of the chain was queued.
  virtual int transmit(ll::netpkt::NetPktPtr packet) = 0;
  virtual void updateNetworkInterfaceEvents(uint32_t events, const ActualParameters& parameters) = 0;
  // 0 on success, -1 on failure.
  virtual int interfaceControl(NetworkInterfaceControl command, const void* argument) = 0;
};

}  // namespace fieldbus::tl::tcpip::adapter
