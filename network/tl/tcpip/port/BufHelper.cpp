#include "network/tl/tcpip/port/BufHelper.h"

#include <cstring>

#include "network/common/util/UniquePtrStorage.h"
#include "xnet/xnet_port.h"

namespace xnet_port {

using fieldbus::ll::netpkt::NetPktPtr;
using fieldbus::ll::netpkt::NetPktStorage;

namespace {

// The kit's buffers (255, 255 and 110) and spares for the blocks that leave with sent frames.
struct Pools {
  NetPktStorage small{136, 371, "BufHelper:Blunk_smallSize", nullptr, false};
  NetPktStorage medium{2088, 371, "BufHelper:Blunk_mediumSize", nullptr, false};
  NetPktStorage large{35048, 126, "BufHelper:Blunk_largeSize", nullptr, false};
  fieldbus::common::util::UniquePtrStorage<NetPktPtr> store{884};
};

Pools& pools() {
  static Pools p;
  return p;
}

NetPktStorage* poolFor(uint32_t size) {
  Pools& p = pools();
  if (size <= p.small.bufferSize()) return &p.small;
  if (size <= p.medium.bufferSize()) return &p.medium;
  if (size <= p.large.bufferSize()) return &p.large;
  return nullptr;
}

}  // namespace

uint32_t netbufSizeClass(uint32_t bytes) {
  if (bytes <= XNET_NETBUF_SMALL) return XNET_NETBUF_SMALL;
  if (bytes <= XNET_NETBUF_MEDIUM) return XNET_NETBUF_MEDIUM;
  if (bytes < XNET_NETBUF_LARGE) return XNET_NETBUF_LARGE;
  return bytes;
}

uint8_t* bufHelperAttach(uint32_t size, xnet_netbuf* buf, void* handle) {
  if (!buf) return nullptr;
  // A new block from the pool of the size, or the one parked under the handle; parked (again) either way.
  NetPktPtr packet;
  if (handle) {
    packet = pools().store.pop(handle);
  } else if (NetPktStorage* pool = poolFor(size)) {
    packet = pool->allocate(0, 255);
  }
  if (!packet) return nullptr;
  uint8_t* const block = packet->data();
  handle = pools().store.push(std::move(packet));
  if (!handle) return nullptr;  // the packet went back to its pool
  buf->handle = handle;
  // The owner in 4 bytes: on the card its address; here the buffer's number, as a 64-bit address
  // does not fit.
  const uint32_t marker = kBufHelperMarker;
  std::memcpy(block, &marker, 4);
  std::memcpy(block + 4, &buf->id, 4);
  buf->data = block + kBufHelperHeader;
  buf->helper_block = 1;
  return buf->data;
}

void bufHelperRelease(xnet_netbuf* buf) {
  if (!buf || !buf->handle) return;
  NetPktPtr packet = pools().store.pop(buf->handle);
  buf->data = nullptr;
  buf->handle = nullptr;
  buf->helper_block = 0;
  // The packet returns to its pool here.
}

xnet_netbuf* bufHelperDataToNetbuf(const uint8_t* data) {
  if (!data) return nullptr;
  xnet_lock();
  // Only a block of ours has a header: a received frame's block starts at its data.
  xnet_netbuf* buf = xnet_netbuf_find(data);
  xnet_netbuf* found = nullptr;
  if (buf && buf->helper_block) {
    uint32_t marker, owner;
    std::memcpy(&marker, data - kBufHelperHeader, 4);
    std::memcpy(&owner, data - 4, 4);
    if (marker == kBufHelperMarker && owner == buf->id) found = buf;
  }
  xnet_unlock();
  return found;
}

NetPktPtr taskConvertHandleToNetPkt(void* handle) { return pools().store.pop(handle); }

void* bufHelperPark(NetPktPtr packet) { return pools().store.push(std::move(packet)); }

void setBufHelperLogger(std::shared_ptr<cc::syslog::ILogger> logger) {
  Pools& p = pools();
  p.small.setLogger(logger);
  p.medium.setLogger(logger);
  p.large.setLogger(std::move(logger));
}

void bufHelperForEachPool(const std::function<void(NetPktStorage&)>& fn) {
  Pools& p = pools();
  fn(p.small);
  fn(p.medium);
  fn(p.large);
}

}  // namespace xnet_port
