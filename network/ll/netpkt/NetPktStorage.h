// A fixed pool of packets: every packet and buffer is made up front, taking and giving back is
// lock-free and allocation-free.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "network/common/util/PoolIndexer.h"
#include "network/ll/netpkt/NetPkt.h"

namespace fieldbus::ll::netpkt {

class NetPktStorage : public common::util::PoolIndexer {
 public:
  // bufferSize 0 makes a memoryless pool, whose packets only wrap memory owned by someone else.
  // cacheAligned rounds the buffer size up to whole cache lines and invalidates the lines a frame
  // occupied when its packet comes back, so the next DMA reception is not hidden by a stale line.
  NetPktStorage(unsigned bufferSize, unsigned count, std::string name, std::shared_ptr<cc::syslog::ILogger> logger,
                bool cacheAligned);
  ~NetPktStorage() override;

  // A packet with its own buffer; empty for a memoryless pool or when none is free.
  NetPktPtr allocate(cal::eth::PortNumber port, uint8_t tag);
  // A memoryless packet wrapping the frame at data; empty for a pool with memory or when none is free.
  NetPktPtr allocate(uint8_t* data, uint32_t size, cal::eth::PortNumber port, uint8_t tag);

  unsigned bufferSize() const { return bufferSize_; }
  bool withoutMemory() const { return withoutMemory_; }
  bool cacheAligned() const { return cacheAligned_; }

 private:
  friend class NetPktDeleter;

  struct Slot {
    uint8_t* block = nullptr;  // aligned buffer start, null in a memoryless pool
    NetPkt* packet = nullptr;
    std::atomic<bool> inUse{false};
  };

  NetPktPtr take(unsigned index);
  // Gives the packet of a slot back; a slot that is not in use is refused.
  void deallocate(unsigned long index);
  void invalidateLines(const uint8_t* block, uint32_t length) const;

  std::vector<Slot> slots_;
  uint8_t* arena_ = nullptr;
  unsigned bufferSize_;
  bool withoutMemory_;
  bool cacheAligned_;
};

}  // namespace fieldbus::ll::netpkt
