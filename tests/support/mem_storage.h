// A RAM-backed storage with the device's clamping and injectable faults, and a walk over
// everything start-up and the product information touch on an image.
#pragma once

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "cal/storage/EepromValues.h"
#include "cal/storage/Storage.h"

namespace cal_test {

class MemStorage : public cal::Storage {
 public:
  explicit MemStorage(std::vector<uint8_t> image, std::string name = "ctrlEE")
      : cal::Storage(uint32_t(image.size()), std::move(name)), mem(std::move(image)) {}

  uint32_t read(uint32_t address, void* buffer, uint32_t length) const override {
    if (address > capacity_ || !buffer) return 0;
    uint32_t n = std::min(length, capacity_ - address);
    if (address < failTo && address + n > failFrom) n = address >= failFrom ? 0 : failFrom - address;
    std::memcpy(buffer, mem.data() + address, n);
    return n;
  }

  uint32_t write(uint32_t address, const void* bytes, uint32_t length) override {
    if (address > capacity_ || !bytes) return 0;
    if (failNextWrites) {
      --failNextWrites;
      return 0;
    }
    uint32_t n = std::min(length, capacity_ - address);
    if (n > writeBudget) n = writeBudget;
    writeBudget -= n;
    std::memcpy(mem.data() + address, bytes, n);
    return n;
  }

  std::vector<uint8_t> bytes(uint32_t address, uint32_t length) const {
    return std::vector<uint8_t>(mem.begin() + address, mem.begin() + address + length);
  }

  std::vector<uint8_t> mem;
  // Reads stop short at the first byte of [failFrom, failTo).
  uint32_t failFrom = UINT32_MAX;
  uint32_t failTo = UINT32_MAX;
  uint32_t writeBudget = UINT32_MAX;  // bytes written before writes come short
  int failNextWrites = 0;              // writes that fail outright
};

// Scans partitions, blocks, reverse blocks and the journal, verifies every block and looks the
// three identity values up; returns how many of them were found.
inline int walkImage(MemStorage& s) {
  s.initPartitions(false);
  for (const auto& p : s.partitions()) {
    p->initBlocks();
    for (const auto& b : p->blocks()) {
      std::vector<uint8_t> buffer(cal::kVerifiedReadBufferSize);
      b->readVerified(buffer.data());
    }
    if (p->index() != 2)
      for (const auto& r : p->reverseBlocks()) r->data();
  }
  calEepromStorage = &s;
  uint8_t out[18];
  const int found = CalEepromGetValueById(cal::kValueIdMac0, out, 18) +
                    CalEepromGetValueById(cal::kValueIdNodeUid, out, 12) +
                    CalEepromGetValueById(cal::kValueIdHsBusDownLinkSpeed, out, 2);
  calEepromStorage = nullptr;
  return found;
}

}  // namespace cal_test
