// Reading the boot flash through the card's NOR driver on the simulated board, in board time: what
// the flash benchmark reports and what the file-system benchmark takes as its raw reference.
#pragma once

#include <cstdint>
#include <string>

namespace bench {

struct DriverRead {
  bool ok = false;
  std::string error;
  uint64_t ns = 0;         // board time of the reads
  uint64_t shifterNs = 0;  // board time the controller's shifter was busy
  uint32_t serialHz = 0;
  uint32_t maxQuadHz = 0;  // the chip's data-sheet limit
  std::string part;
};

// Reads `bytes` (whole sectors) from the start of flash0, `sectorsPerCall` sectors a driver call.
DriverRead readThroughDriver(uint32_t bytes, uint32_t sectorsPerCall);

}  // namespace bench
