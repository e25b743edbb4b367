// The multicast filter: the groups joined, bucketed by the MAC's 6-bit address hash, and the MAC's
// hash registers kept in step with which buckets are in use.
#pragma once

#include <array>
#include <cstdint>

#include "cal/eth/EthTypes.h"
#include "cal/kernel/CalKernel.h"
#include "common/pmr/memory_resource.h"
#include "xemacps.h"

namespace cal::eth {

class EthAddressMap {
 public:
  struct EthAddressItem {
    eth_addr address{};
    cc::pmr::unique_ptr<EthAddressItem> next;
  };
  static constexpr unsigned kBuckets = 64;
  std::array<cc::pmr::unique_ptr<EthAddressItem>, kBuckets> buckets;
};

class EthFilter {
 public:
  static constexpr uint32_t kItems = 110;
  // Blocks of 16 bytes on the card; a host pointer makes the item larger.
  static constexpr uint32_t kItemBlock =
      sizeof(EthAddressMap::EthAddressItem) > 16 ? static_cast<uint32_t>(sizeof(EthAddressMap::EthAddressItem)) : 16;

  // Throws std::runtime_error when the mutex cannot be made.
  explicit EthFilter(XEmacPs* mac);
  ~EthFilter();
  EthFilter(const EthFilter&) = delete;
  EthFilter& operator=(const EthFilter&) = delete;

  // The MAC's hash of a group address (0..63); throws std::invalid_argument for a unicast address.
  static unsigned xEmacHash(const eth_addr& address);

  bool enable(const eth_addr& address);
  bool disable(const eth_addr& address);
  // Whether the group was joined (the receive path's question).
  bool contains(const eth_addr& address);

 private:
  void setHashBit(unsigned hash, bool on);

  XEmacPs* mac_;
  EthAddressMap map_;
  cc::pmr::memory_resource_non_blocking items_;
  MutexHandle mutex_ = nullptr;
};

}  // namespace cal::eth
