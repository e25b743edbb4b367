// The programmable logic's design-identification block at 0x43C10000: five read-only words a
// configured design shows (word 0: 0x54 in bits 31..8 and the format version in bits 7..0, then the
// format's words). They come from the board directory's file "design-id" (five numbers, decimal or
// 0x hexadecimal, on one line); without the file no design answers and every word reads 0.
#pragma once

#include <array>
#include <cstdint>
#include <string>

#include "sim/bus.h"

namespace sim::designid {

constexpr uint32_t kBase = 0x43C10000;
constexpr uint32_t kSize = 0x20;
constexpr const char* kFileName = "design-id";

class DesignId : public MappedDevice {
 public:
  DesignId();
  ~DesignId() override;

  uint32_t read(uint32_t offset, unsigned width) override;
  void write(uint32_t offset, uint32_t value, unsigned width) override;

  // Why the board directory's file was not taken (empty when it was, or when there is none).
  const std::string& problem() const { return problem_; }

 private:
  void onAttach() override;

  std::array<uint32_t, 5> words_{};
  std::string problem_;
};

}  // namespace sim::designid
