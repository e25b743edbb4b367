// Modelled time to read 13.6 MiB through the NOR driver on the simulated board, against what the
// chips' data sheets allow for quad I/O reads at the serial clock the driver runs and at the chips'
// own clock limit. Also the host's wall time per run.
#include <chrono>
#include <cinttypes>
#include <cstdio>

#include "driver_read.h"

int main() {
  constexpr uint32_t kBytes = 14260736;  // 13.6 MiB in whole sectors
  constexpr uint32_t kChunkSectors = 128;
  const auto wall0 = std::chrono::steady_clock::now();
  const bench::DriverRead r = bench::readThroughDriver(kBytes, kChunkSectors);
  const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - wall0).count();
  if (!r.ok) {
    std::fprintf(stderr, "%s\n", r.error.c_str());
    return 1;
  }
  const double modelled = static_cast<double>(r.ns) / 1e9;
  // Quad I/O: four bits a clock once command and address are out.
  const double limitAtClock = kBytes / (r.serialHz * 4.0 / 8.0);
  const double limitChip = kBytes / (r.maxQuadHz * 4.0 / 8.0);
  std::printf("read %" PRIu32 " bytes (13.6 MiB) through the driver, %s, serial clock %.3f MHz\n", kBytes,
              r.part.c_str(), r.serialHz / 1e6);
  std::printf("  modelled time          %8.3f s  (%.2f MB/s)\n", modelled, kBytes / modelled / 1e6);
  std::printf("  shifter busy           %8.3f s  (command, address, filler and data bytes)\n",
              static_cast<double>(r.shifterNs) / 1e9);
  std::printf("  data-sheet limit       %8.3f s  at %.1f MHz quad I/O (%.1f%% of it reached)\n", limitAtClock,
              r.serialHz / 1e6, 100.0 * limitAtClock / modelled);
  std::printf("  chip limit             %8.3f s  at its %.0f MHz quad I/O maximum\n", limitChip, r.maxQuadHz / 1e6);
  std::printf("  host wall time         %8.3f s\n", wall);
  return 0;
}
