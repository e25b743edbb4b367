// One Ethernet frame buffer, handed around as a unique pointer that returns it to its pool.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "cal/eth/EthTypes.h"

namespace fieldbus::ll::netpkt {

class NetPkt;
class NetPktStorage;

// Returns a packet to the pool it was taken from. A default deleter (no pool) does nothing: a
// packet always belongs to a pool.
class NetPktDeleter {
 public:
  NetPktDeleter() noexcept = default;
  NetPktDeleter(NetPktStorage* pool, unsigned long index) noexcept : pool_(pool), index_(index) {}

  void operator()(NetPkt* packet) const;

  NetPktStorage* pool() const noexcept { return pool_; }
  unsigned long index() const noexcept { return index_; }

 private:
  NetPktStorage* pool_ = nullptr;
  unsigned long index_ = 0;
};

using NetPktPtr = std::unique_ptr<NetPkt, NetPktDeleter>;

class NetPkt {
 public:
  // Position of a buffer within its frame.
  static constexpr uint8_t kFragmentFirst = 1;
  static constexpr uint8_t kFragmentMiddle = 2;
  static constexpr uint8_t kFragmentLast = 4;
  static constexpr uint8_t kWholeFrame = kFragmentFirst | kFragmentLast;
  static constexpr uint8_t kNoTag = 255;
  static constexpr uint16_t kEtherTypeVlan = 0x8100;
  static constexpr uint32_t kEthHeaderLength = 14;
  static constexpr uint32_t kVlanHeaderLength = 18;

  virtual ~NetPkt();
  NetPkt(const NetPkt&) = delete;
  NetPkt& operator=(const NetPkt&) = delete;

  // Points the packet at a frame and reads its Ethernet II or 802.1Q header; false for a frame too
  // short for its header (the pointer, size, port and tag are stored all the same).
  bool assignFrame(uint8_t* data, uint32_t size, cal::eth::PortNumber port, uint8_t tag);

  // Throws std::invalid_argument when the size exceeds the capacity or the header exceeds the size.
  void setPacketSize(unsigned size, unsigned headerLength);

  uint8_t* data() const { return data_; }
  uint32_t size() const { return size_; }
  uint8_t* payload() const { return data_ + headerLength_; }
  uint32_t payloadSize() const { return size_ - headerLength_; }
  uint8_t fragmentFlags() const { return fragmentFlags_; }
  void setFragmentFlags(uint8_t flags) { fragmentFlags_ = flags; }
  uint16_t etherType() const { return etherType_; }
  uint16_t headerLength() const { return headerLength_; }
  bool hasVlan() const { return vlan_ != 0; }
  uint16_t vlanTagControl() const { return vlanTagControl_; }
  cal::eth::PortNumber port() const { return port_; }
  uint8_t tag() const { return tag_; }
  uint32_t capacity() const { return capacity_; }

  // The next buffer of the same frame; it goes back to its own pool with this packet.
  NetPktPtr& chained() { return chained_; }
  const NetPktPtr& chained() const { return chained_; }

  // Start of the memory the packet owns; null when it only points at someone else's.
  virtual uint8_t* ownedMemory() const = 0;

 protected:
  NetPkt() = default;
  // For packets that own their buffer: data starts at the buffer, capacity is its usable size.
  void attachBuffer(uint8_t* data, uint32_t capacity) {
    data_ = data;
    capacity_ = capacity;
  }

 private:
  friend class NetPktStorage;

  uint8_t* data_ = nullptr;
  uint32_t size_ = 0;
  uint8_t fragmentFlags_ = kWholeFrame;
  cal::eth::PortNumber port_ = 0;
  uint8_t tag_ = kNoTag;
  uint32_t capacity_ = 0;
  uint16_t etherType_ = 0;
  uint16_t headerLength_ = 0;
  uint8_t vlan_ = 0;
  uint16_t vlanTagControl_ = 0;
  NetPktPtr chained_;
};

// Owns a zero-filled buffer; data starts at its first 32-byte boundary so that cache maintenance by
// line never touches a neighbouring buffer.
class NetPktWithMemory : public NetPkt {
 public:
  static constexpr uint32_t kAlignment = 32;

  explicit NetPktWithMemory(uint32_t capacity);
  // Over a block of the pool's own memory (aligned and at least capacity bytes); owns nothing.
  NetPktWithMemory(uint32_t capacity, uint8_t* block);
  uint8_t* ownedMemory() const override;
  // The aligned start of the buffer.
  uint8_t* block() const { return block_; }

 private:
  std::vector<uint8_t> buffer_;
  uint8_t* block_;
};

class NetPktWithoutMemory : public NetPkt {
 public:
  NetPktWithoutMemory() = default;
  uint8_t* ownedMemory() const override { return nullptr; }
};

// Returns the packets of a chain to their pools one after the other, without recursing.
void releaseChain(NetPktPtr chain);

}  // namespace fieldbus::ll::netpkt
