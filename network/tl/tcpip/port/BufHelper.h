// The data blocks of the TCP/IP kit's network buffers, taken from the network layer's own packet
// pools, so that a frame passes between the kit and the raw network interface without copying.
// Every block starts with a marker and the owning kit buffer's address; the kit sees what follows.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>

#include "common/syslog/ILogger.h"
#include "network/ll/netpkt/NetPkt.h"
#include "network/ll/netpkt/NetPktStorage.h"
#include "xnet/xnet.h"

namespace xnet_port {

constexpr uint32_t kBufHelperMarker = 0x45342312;
constexpr uint32_t kBufHelperHeader = 8;  // marker and owner before the data area

// The size class of a network buffer for a frame of bytes: 128, 2080 or 35040 (larger unchanged).
uint32_t netbufSizeClass(uint32_t bytes);
// The kit buffer whose data area starts at data (checked by the marker), or null.
xnet_netbuf* bufHelperDataToNetbuf(const uint8_t* data);
// The packet parked under a handle, taken out of the store (empty for a null or unknown handle).
fieldbus::ll::netpkt::NetPktPtr taskConvertHandleToNetPkt(void* handle);
// Parks a packet in the store; its handle, or null when the store is full.
void* bufHelperPark(fieldbus::ll::netpkt::NetPktPtr packet);
void setBufHelperLogger(std::shared_ptr<cc::syslog::ILogger> logger);
// Calls fn with the small, the medium and the large pool, in this order.
void bufHelperForEachPool(const std::function<void(fieldbus::ll::netpkt::NetPktStorage&)>& fn);

}  // namespace xnet_port
