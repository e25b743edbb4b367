// The configuration port: the fabric takes a bitstream only from its sync word on, as the silicon.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <vector>

#include "sim/board.h"
#include "sim/bus.h"
#include "sim/clock.h"
#include "sim/memory.h"
#include "sim/models/devcfg/devcfg.h"
#include "support/scratch_dir.h"

namespace {

using namespace sim::devcfg;

TEST(DevcfgModel, TheFabricIsConfiguredOnlyByABitstreamWithItsSyncWord) {
  const std::filesystem::path dir = test_support::scratch_dir("devcfg");
  sim::set_board_dir(dir);
  sim::map_memory();
  struct Case {
    const char* what;
    std::vector<uint32_t> words;
    bool configured;
  };
  const Case cases[] = {
      {"dummy, bus width and sync words", {0xFFFFFFFF, 0x000000BB, 0x11220044, 0xFFFFFFFF, 0xAA995566, 0x20000000}, true},
      {"the sync word first", {0xAA995566, 0x30008001, 0x00000007}, true},
      {"no sync word", {0xFFFFFFFF, 0x000000BB, 0x11220044, 0xFFFFFFFF, 0x00000000, 0x20000000}, false},
      {"the sync word's bytes the other way round", {0xFFFFFFFF, 0x665599AA, 0x20000000}, false},
  };
  auto& bus = sim::Bus::instance();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    sim::detail::reset_clock();
    Devcfg port;
    port.attach();
    bus.write(kBase + kCtrl, 0, 4);  // PROG_B low: the fabric is reset
    bus.write(kBase + kCtrl, kCtrlProgB, 4);
    sim::detail::advance_to(kInitDelayNs);
    ASSERT_NE(bus.read(kBase + kStatus, 4) & kStatusPcfgInit, 0u);
    std::memcpy(reinterpret_cast<void*>(uintptr_t(sim::kDdrBase)), c.words.data(), 4 * c.words.size());
    const uint32_t count = uint32_t(c.words.size());
    bus.write(kBase + kDmaSrcAddr, sim::kDdrBase | 1, 4);  // bit 0: the bitstream's last transfer
    bus.write(kBase + kDmaDestAddr, 0xFFFFFFFF, 4);
    bus.write(kBase + kDmaSrcLen, count, 4);
    bus.write(kBase + kDmaDestLen, count, 4);
    EXPECT_NE(bus.read(kBase + kIntSts, 4) & kIntDmaDone, 0u) << "the DMA takes the words either way";
    EXPECT_EQ(port.words(), c.words);
    EXPECT_EQ((bus.read(kBase + kIntSts, 4) & kIntPcfgDone) != 0, c.configured);
    EXPECT_EQ(port.configured(), c.configured);
    port.detach();
  }
  std::filesystem::remove_all(dir);
}

}  // namespace
