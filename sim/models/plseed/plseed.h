// The programmable logic's seed block at 0x43C00000: a status word (bit 0 set once the seed is
// ready, a while after power-on) and, 4 bytes on, a data word that gives the 8-byte seed in two
// reads, most significant byte first. The seed comes from the board directory's "soc" file
// (seed=<16 hex digits>); "seed=never-ready" keeps the block from ever becoming ready.
#pragma once

#include <cstdint>
#include <mutex>

#include "sim/bus.h"

namespace sim::plseed {

constexpr uint32_t kBase = 0x43C00000;
constexpr uint32_t kSize = 0x10;
constexpr uint32_t kStatus = 0x0;
constexpr uint32_t kData = 0x4;
constexpr uint64_t kDefaultDelayMs = 5;

class PlSeed : public MappedDevice {
 public:
  PlSeed();
  ~PlSeed() override;

  uint32_t read(uint32_t offset, unsigned width) override;
  void write(uint32_t offset, uint32_t value, unsigned width) override;

 private:
  void onAttach() override;
  bool ready() const;

  std::mutex mutex_;
  uint64_t seed_ = 0;
  bool never_ = false;
  uint64_t readyAtNs_ = 0;
  unsigned nextWord_ = 0;
};

}  // namespace sim::plseed
