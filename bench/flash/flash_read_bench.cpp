// Modelled time to read 13.6 MiB through the NOR driver on the simulated board, against what the
// chips' data sheets allow for quad I/O reads at the serial clock the driver runs and at the chips'
// own clock limit. Also the host's wall time per run.
#include <unistd.h>

#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <filesystem>
#include <vector>

#include "cal/flash/QspiNor.h"
#include "sim/bus.h"
#include "sim/harness.h"
#include "sim/models/qspi/qspi_controller.h"
#include "sim/models/slcr/slcr.h"

using namespace cal::flash;

int main() {
  constexpr uint32_t kBytes = 14260736;  // 13.6 MiB in whole sectors
  constexpr uint32_t kChunkSectors = 128;
  char tmpl[] = "/tmp/flashbench.XXXXXX";
  if (!::mkdtemp(tmpl)) return 1;
  const std::filesystem::path dir = tmpl;
  sim::set_board_dir(dir);

  sim::slcr::Slcr slcr;
  sim::Bus::instance().attach(sim::slcr::kBase, sim::slcr::kSize, slcr);
  int status = 0;
  {
    sim::qspi::Board board;
    uint64_t startNs = 0, endNs = 0, shifterNs = 0;
    uint32_t serialHz = 0;
    sim::BoardOptions options;
    options.board_dir = dir;
    const auto wall0 = std::chrono::steady_clock::now();
    sim::BoardResult r = sim::run_board(
        [&] {
          qspiResetForBoot();
          QspiDevice& dev = *qspiDevice(0);
          qspiCreateLock();
          qspiInstall(dev, 0);
          if (qspiInitialise(dev) != 0 || qspiProbe(dev) != 0) {
            status = 1;
            return;
          }
          std::vector<uint8_t> buffer(kChunkSectors * kQspiSectorSize);
          startNs = sim::now_ns();
          const uint64_t shifter0 = board.controller().busyNs();
          for (uint32_t at = 0; at < kBytes; at += kChunkSectors * kQspiSectorSize) {
            uint32_t n = std::min<uint32_t>(kChunkSectors, (kBytes - at) / kQspiSectorSize);
            if (dev.driver->readSectors(dev, 0x260000 + at, buffer.data(), n) != 0) {
              status = 1;
              return;
            }
          }
          endNs = sim::now_ns();
          shifterNs = board.controller().busyNs() - shifter0;
          serialHz = static_cast<uint32_t>(board.controller().serialClockHz());
        },
        options);
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - wall0).count();
    if (!r.returned || status != 0) {
      std::fprintf(stderr, "read failed: %s\n", r.detail.c_str());
      status = 1;
    } else {
      const double modelled = static_cast<double>(endNs - startNs) / 1e9;
      // Quad I/O: four bits a clock once command and address are out.
      const double limitAtClock = kBytes / (serialHz * 4.0 / 8.0);
      const double limitChip = kBytes / (board.chip(0)->type().maxQuadHz * 4.0 / 8.0);
      std::printf("read %" PRIu32 " bytes (13.6 MiB) through the driver, %s, serial clock %.3f MHz\n", kBytes,
                  board.chip(0)->type().part, serialHz / 1e6);
      std::printf("  modelled time          %8.3f s  (%.2f MB/s)\n", modelled, kBytes / modelled / 1e6);
      std::printf("  shifter busy           %8.3f s  (command, address, filler and data bytes)\n",
                  static_cast<double>(shifterNs) / 1e9);
      std::printf("  data-sheet limit       %8.3f s  at %.1f MHz quad I/O (%.1f%% of it reached)\n", limitAtClock,
                  serialHz / 1e6, 100.0 * limitAtClock / modelled);
      std::printf("  chip limit             %8.3f s  at its %.0f MHz quad I/O maximum\n", limitChip,
                  board.chip(0)->type().maxQuadHz / 1e6);
      std::printf("  host wall time         %8.3f s\n", wall);
    }
  }
  sim::Bus::instance().detach(slcr);
  std::filesystem::remove_all(dir);
  return status;
}
