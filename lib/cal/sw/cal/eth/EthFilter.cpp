/*
 * Tracks joined multicast groups in 64 hash buckets and sets a hash register bit while its bucket
 * is occupied. Several groups can share a bit, so contains compares full addresses. The mutex
 * covers both the chains and the register updates, and items come from a fixed pool.
 */
#include "cal/eth/EthFilter.h"

#include <new>
#include <stdexcept>

namespace cal::eth {

namespace {

class Locked {
 public:
  explicit Locked(MutexHandle m) : m_(m) { mutexLock(m_); }
  ~Locked() { mutexUnlock(m_); }
  Locked(const Locked&) = delete;
  Locked& operator=(const Locked&) = delete;

 private:
  MutexHandle m_;
};

}  // namespace

EthFilter::EthFilter(XEmacPs* mac) : mac_(mac), items_(kItems * kItemBlock, kItemBlock) {
  if (mutexCreate(&mutex_, "EthFilter") != CAL_OK) throw std::runtime_error("EthFilter mutexCreate failed");
}

EthFilter::~EthFilter() {
  // Items go back to the resource before it is destroyed; long chains are unlinked one by one.
  for (auto& head : map_.buckets) {
    while (head) {
      auto next = std::move(head->next);
      head = std::move(next);
    }
  }
  mutexDelete(mutex_);
}

// XORs the eight 6-bit groups of the address, first byte lowest. For 01:00:5e:00:00:01 the nonzero
// groups are 1, 32, 23 and 16, giving 38.
unsigned EthFilter::xEmacHash(const eth_addr& address) {
  if (!(address[0] & 1)) throw std::invalid_argument("EthFilter::xEmacHash(): unicast address");
  uint64_t bits = 0;
  for (unsigned i = 0; i < 6; ++i) bits |= uint64_t{address[i]} << (8 * i);
  unsigned hash = 0;
  for (unsigned g = 0; g < 8; ++g) hash ^= static_cast<unsigned>(bits >> (6 * g)) & 0x3F;
  return hash;
}

bool EthFilter::contains(const eth_addr& address) {
  const unsigned hash = xEmacHash(address);
  Locked lock(mutex_);
  for (auto* item = map_.buckets[hash].get(); item; item = item->next.get()) {
    if (item->address == address) return true;
  }
  return false;
}

bool EthFilter::enable(const eth_addr& address) {
  // Hashed before locking, so a unicast address throws without the mutex being taken.
  const unsigned hash = xEmacHash(address);
  Locked lock(mutex_);
  auto& head = map_.buckets[hash];
  for (auto* item = head.get(); item; item = item->next.get()) {
    // Joins are not counted: a repeat succeeds, and one disable removes the group.
    if (item->address == address) return true;
  }
  cc::pmr::unique_ptr<EthAddressMap::EthAddressItem> item;
  try {
    item = cc::pmr::make_unique<EthAddressMap::EthAddressItem>(&items_);
  } catch (const std::bad_alloc&) {
    // The pool is exhausted; neither the chain nor the register has been touched yet.
    return false;
  }
  item->address = address;
  const bool wasEmpty = !head;
  item->next = std::move(head);
  head = std::move(item);
  if (wasEmpty) setHashBit(hash, true);
  return true;
}

bool EthFilter::disable(const eth_addr& address) {
  const unsigned hash = xEmacHash(address);
  Locked lock(mutex_);
  // Points at the owning pointer, so the head and later items are unlinked the same way.
  auto* link = &map_.buckets[hash];
  while (*link && (*link)->address != address) link = &(*link)->next;
  if (!*link) return false;
  auto next = std::move((*link)->next);
  *link = std::move(next);
  // Other groups in the bucket still need the bit, so it is cleared only when the chain is empty.
  if (!map_.buckets[hash]) setHashBit(hash, false);
  return true;
}

// Call with the mutex held, since this reads, modifies and writes a shared register. Hash 38
// selects bit 6 of the high one.
void EthFilter::setHashBit(unsigned hash, bool on) {
  const UINTPTR base = mac_->Config.BaseAddress;
  const u32 offset = hash < 32 ? XEMACPS_HASHL_OFFSET : XEMACPS_HASHH_OFFSET;
  const u32 bit = 1U << (hash % 32);
  const u32 v = XEmacPs_ReadReg(base, offset);
  XEmacPs_WriteReg(base, offset, on ? (v | bit) : (v & ~bit));
}

}  // namespace cal::eth
