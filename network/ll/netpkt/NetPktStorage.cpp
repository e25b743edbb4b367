#include "network/ll/netpkt/NetPktStorage.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>

#include "bsp_dma.h"
#include "xil_cache.h"

namespace fieldbus::ll::netpkt {

namespace {

constexpr uint32_t kLine = NetPktWithMemory::kAlignment;

unsigned roundedSize(unsigned bufferSize, bool cacheAligned) {
  if (!cacheAligned) return bufferSize;
  const uint64_t rounded = (uint64_t{bufferSize} + kLine - 1) / kLine * kLine;
  if (rounded > 0xFFFFFFFFu - kLine) throw std::length_error("NetPktStorage: buffer size too large");
  return static_cast<unsigned>(rounded);
}

}  // namespace

NetPktStorage::NetPktStorage(unsigned bufferSize, unsigned count, std::string name,
                             std::shared_ptr<cc::syslog::ILogger> logger, bool cacheAligned)
    : PoolIndexer(std::move(name), count, std::move(logger)),
      slots_(count),
      bufferSize_(roundedSize(bufferSize, cacheAligned)),
      withoutMemory_(bufferSize == 0),
      cacheAligned_(cacheAligned) {
  // The blocks in one piece of memory the link's DMA reaches (frames go out of and come into them
  // directly); the host's heap only when that memory is used up.
  const std::size_t stride = (std::size_t{bufferSize_} + kLine - 1) / kLine * kLine;
  if (!withoutMemory_ && count > 0 && uint64_t{stride} * count <= 0xFFFFFFFFu) {
    arena_ = static_cast<uint8_t*>(BSP_DmaAlloc(stride * count));
    if (arena_) std::memset(arena_, 0, stride * count);
  }
  try {
    for (std::size_t i = 0; i < slots_.size(); ++i) {
      Slot& slot = slots_[i];
      if (withoutMemory_) {
        slot.packet = new NetPktWithoutMemory();
      } else {
        auto* packet = arena_ ? new NetPktWithMemory(bufferSize_, arena_ + i * stride)
                              : new NetPktWithMemory(bufferSize_);
        slot.block = packet->block();
        slot.packet = packet;
      }
    }
  } catch (...) {
    for (auto& slot : slots_) delete slot.packet;
    BSP_DmaFree(arena_);
    throw;
  }
}

NetPktStorage::~NetPktStorage() {
  for (auto& slot : slots_) delete slot.packet;
  BSP_DmaFree(arena_);
}

NetPktPtr NetPktStorage::take(unsigned index) {
  Slot& slot = slots_[index];
  slot.inUse.store(true, std::memory_order_relaxed);
  return NetPktPtr(slot.packet, NetPktDeleter(this, index));
}

NetPktPtr NetPktStorage::allocate(cal::eth::PortNumber port, uint8_t tag) {
  if (withoutMemory_) return NetPktPtr();
  const auto [index, present] = acquireIndex();
  if (!present) return NetPktPtr();
  NetPktPtr packet = take(index);
  packet->port_ = port;
  packet->tag_ = tag;
  return packet;
}

NetPktPtr NetPktStorage::allocate(uint8_t* data, uint32_t size, cal::eth::PortNumber port, uint8_t tag) {
  if (!withoutMemory_) return NetPktPtr();
  const auto [index, present] = acquireIndex();
  if (!present) return NetPktPtr();
  NetPktPtr packet = take(index);
  packet->capacity_ = size;
  // A runt frame is still wrapped; the caller looks at the header fields.
  packet->assignFrame(data, size, port, tag);
  return packet;
}

void NetPktStorage::deallocate(unsigned long index) {
  if (index >= slots_.size()) {
    logRefusedRelease(index, "out of range");
    return;
  }
  Slot& slot = slots_[index];
  if (!slot.inUse.exchange(false)) {
    logRefusedRelease(index, "not in use");
    return;
  }
  NetPkt& packet = *slot.packet;
  if (cacheAligned_ && slot.block != nullptr) {
    // Only the lines of this packet's own buffer, even if its size claims more.
    invalidateLines(slot.block, std::min<uint32_t>(packet.size_, bufferSize_));
  }
  packet.fragmentFlags_ = NetPkt::kWholeFrame;
  packet.data_ = slot.block;
  releaseChain(std::move(packet.chained_));
  releaseIndex(static_cast<unsigned>(index));
}

void NetPktStorage::invalidateLines(const uint8_t* block, uint32_t length) const {
  // Both cache levels, line by line from the buffer start, then the L2 sync and a barrier.
  const uint32_t lines = (length + kLine - 1) / kLine * kLine;
  if (lines != 0) Xil_DCacheInvalidateRange(reinterpret_cast<INTPTR>(block), lines);
}

}  // namespace fieldbus::ll::netpkt
