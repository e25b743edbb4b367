/*
 * Measures sequential flash reads on a simulated board that exists only for one call. The NOR
 * driver is brought up inside the board run, then read in a loop between two samples of the board
 * clock and of the controller's busy time. Results are passed out through captured variables, and
 * the caller must check ok first.
 */
#include "driver_read.h"

#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <vector>

#include "cal/flash/QspiNor.h"
#include "sim/bus.h"
#include "sim/harness.h"
#include "sim/models/qspi/qspi_controller.h"
#include "sim/models/slcr/slcr.h"

namespace bench {

// sectorsPerCall must not be 0, since it is the step of the read loop.
DriverRead readThroughDriver(uint32_t bytes, uint32_t sectorsPerCall) {
  using namespace cal::flash;
  DriverRead out;
  char tmpl[] = "/tmp/flashbench.XXXXXX";
  if (!::mkdtemp(tmpl)) {
    out.error = "no temporary directory";
    return out;
  }
  const std::filesystem::path dir = tmpl;
  sim::set_board_dir(dir);
  sim::slcr::Slcr slcr;
  sim::Bus::instance().attach(sim::slcr::kBase, sim::slcr::kSize, slcr);
  {
    sim::qspi::Board board;
    sim::BoardOptions options;
    options.board_dir = dir;
    // Stays false when the board code returns early, so a failed probe or read is reported even if
    // the run itself returned.
    bool ok = false;
    const sim::BoardResult r = sim::run_board(
        [&] {
          qspiResetForBoot();
          QspiDevice& dev = *qspiDevice(0);
          qspiCreateLock();
          qspiInstall(dev, 0);
          if (qspiInitialise(dev) != 0 || qspiProbe(dev) != 0) return;
          std::vector<uint8_t> buffer(size_t(sectorsPerCall) * kQspiSectorSize);
          // Sampled after the probe, which keeps the bring-up out of the figures.
          const uint64_t start = sim::now_ns(), shifter0 = board.controller().busyNs();
          for (uint32_t at = 0; at < bytes; at += sectorsPerCall * kQspiSectorSize) {
            const uint32_t n = std::min<uint32_t>(sectorsPerCall, (bytes - at) / kQspiSectorSize);
            if (dev.driver->readSectors(dev, 0x260000 + at, buffer.data(), n) != 0) return;
          }
          out.ns = sim::now_ns() - start;
          out.shifterNs = board.controller().busyNs() - shifter0;
          out.serialHz = static_cast<uint32_t>(board.controller().serialClockHz());
          ok = true;
        },
        options);
    out.ok = r.returned && ok;
    if (!out.ok) out.error = "read failed: " + r.detail;
    out.part = board.chip(0)->type().part;
    out.maxQuadHz = board.chip(0)->type().maxQuadHz;
  }
  sim::Bus::instance().detach(slcr);
  std::filesystem::remove_all(dir);
  return out;
}

}  // namespace bench
