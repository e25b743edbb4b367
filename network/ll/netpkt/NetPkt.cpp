/*
 * Describes frames held in packet buffers: reads their Ethernet header, checks size changes
 * against the buffer and returns packets to their pool. A packet owns the next buffer of its frame
 * through chained_, so destroying it also releases the rest of the chain.
 */
#include "network/ll/netpkt/NetPkt.h"

#include <algorithm>
#include <stdexcept>

#include "network/ll/netpkt/NetPktStorage.h"

namespace fieldbus::ll::netpkt {

namespace {
uint16_t readBe16(const uint8_t* p) {
  return static_cast<uint16_t>((p[0] << 8) | p[1]);
}
}  // namespace

void NetPktDeleter::operator()(NetPkt* packet) const {
  if (packet != nullptr && pool_ != nullptr) pool_->deallocate(index_);
}

void releaseChain(NetPktPtr chain) {
  while (chain) {
    // The rest of the chain is moved out first, so that it outlives the release of this packet.
    NetPktPtr next = std::move(chain->chained());
    chain = std::move(next);  // releases the previous packet, whose chain is already empty
  }
}

NetPkt::~NetPkt() {
  releaseChain(std::move(chained_));
}

bool NetPkt::assignFrame(uint8_t* data, uint32_t size, cal::eth::PortNumber port, uint8_t tag) {
  port_ = port;
  tag_ = tag;
  data_ = data;
  size_ = size;
  // Cleared before the checks, so a frame too short for an Ethernet header counts wholly as
  // payload.
  headerLength_ = 0;
  if (data == nullptr || size < kEthHeaderLength) return false;
  headerLength_ = kEthHeaderLength;
  etherType_ = readBe16(data + 12);
  if (etherType_ == kEtherTypeVlan) {
    if (size < kVlanHeaderLength) {
      etherType_ = 0;
      return false;
    }
    headerLength_ = kVlanHeaderLength;
    vlan_ = 1;
    // In a tagged frame bytes 12-13 hold 0x8100, 14-15 the tag control and 16-17 the real type.
    etherType_ = readBe16(data + 16);
    vlanTagControl_ = readBe16(data + 14);
  } else {
    vlan_ = 0;
  }
  return true;
}

void NetPkt::setPacketSize(unsigned size, unsigned headerLength) {
  // The 65535 limit keeps the cast to the 16-bit headerLength_ below from truncating.
  if (headerLength > std::min(size, 65535u)) throw std::invalid_argument("Invalid NetPkt header size.");
  // The release invalidates the cache over size bytes of the buffer: never past its end.
  if (size > capacity_) throw std::invalid_argument("Invalid NetPkt size.");
  size_ = size;
  headerLength_ = static_cast<uint16_t>(headerLength);
}

// The extra 32 bytes leave room to move the start up: an address 8 past a boundary moves by 24.
// The outer modulo turns 32 into 0 for one already aligned.
NetPktWithMemory::NetPktWithMemory(uint32_t capacity)
    : buffer_(static_cast<std::size_t>(capacity) + kAlignment, 0),
      block_(buffer_.data() + ((kAlignment - reinterpret_cast<uintptr_t>(buffer_.data()) % kAlignment) % kAlignment)) {
  attachBuffer(block_, capacity);
}

NetPktWithMemory::NetPktWithMemory(uint32_t capacity, uint8_t* block) : block_(block) {
  attachBuffer(block_, capacity);
}

uint8_t* NetPktWithMemory::ownedMemory() const {
  return buffer_.empty() ? block_ : const_cast<uint8_t*>(buffer_.data());
}

}  // namespace fieldbus::ll::netpkt
