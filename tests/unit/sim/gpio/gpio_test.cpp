/*
 * Checks the GPIO model through the vendor driver, with each body running as a board boot. A
 * helper object puts the shared model on the bus for the length of a body, and the driver instance
 * is then built on top of it. The tests cover a strap level taken from the board directory, the
 * conditions under which a pin is driven, and a pin that restarts the board.
 */
#include <gtest/gtest.h>

#include <fstream>

#include "sim/board.h"
#include "sim/harness.h"
#include "sim/models/gpio/gpio.h"
#include "support/scratch_dir.h"
#include "xgpiops.h"

namespace {

// The model is one shared object, so it is reset before attaching to keep pin state from leaking
// between boots.
struct AttachedGpio {
  AttachedGpio() {
    sim::gpio::gpio().reset();
    sim::gpio::gpio().attach();
  }
  ~AttachedGpio() { sim::gpio::gpio().detach(); }
};

XGpioPs driver() {
  XGpioPs g{};
  XGpioPs_CfgInitialize(&g, XGpioPs_LookupConfig(XPAR_XGPIOPS_0_DEVICE_ID), XPAR_XGPIOPS_0_BASEADDR);
  return g;
}

TEST(GpioModel, StrapPinComesFromTheBoardDirectory) {
  const std::filesystem::path dir = test_support::scratch_dir("gpio-board");
  for (const char* strap : {"", "mio46=0\n", "mio46=1\n"}) {
    SCOPED_TRACE(strap);
    if (*strap) {
      std::ofstream(dir / "straps") << strap;
    } else {
      std::filesystem::remove(dir / "straps");
    }
    // 2 is no pin level, so the comparison fails if the boot ends before the pin is read.
    u32 level = 2;
    sim::BoardOptions options;
    options.board_dir = dir;
    const auto r = sim::run_board(
        [&] {
          AttachedGpio attached;
          XGpioPs g = driver();
          level = XGpioPs_ReadPin(&g, sim::gpio::kMioStrap);
        },
        options);
    EXPECT_TRUE(r.returned) << r.detail;
    EXPECT_EQ(level, std::string(strap) == "mio46=0\n" ? 0u : 1u);
  }
}

TEST(GpioModel, PlainPinReadsWhatDrivesIt) {
  const auto r = sim::run_board([] {
    AttachedGpio attached;
    XGpioPs g = driver();
    sim::gpio::gpio().setInput(sim::gpio::kMioPlain, false);
    EXPECT_EQ(XGpioPs_ReadPin(&g, sim::gpio::kMioPlain), 0u);
    XGpioPs_WritePin(&g, sim::gpio::kMioPlain, 1);
    EXPECT_EQ(XGpioPs_ReadPin(&g, sim::gpio::kMioPlain), 0u);  // data alone does not drive
    XGpioPs_SetDirectionPin(&g, sim::gpio::kMioPlain, XGPIOPS_DIR_OUTPUT);
    XGpioPs_SetOutputEnablePin(&g, sim::gpio::kMioPlain, 1);
    EXPECT_EQ(XGpioPs_ReadPin(&g, sim::gpio::kMioPlain), 1u);
    EXPECT_EQ(XGpioPs_GetDirectionPin(&g, sim::gpio::kMioPlain), 1u);
    // The masked write touched no other pin of the bank.
    EXPECT_EQ(sim::gpio::gpio().read(sim::gpio::reg::Data(1), 4), 1u << (sim::gpio::kMioPlain - 32));
  });
  EXPECT_TRUE(r.returned) << r.detail;
}

TEST(GpioModel, Mio15DrivenHighRestartsTheBoard) {
  bool after = false;
  const auto r = sim::run_board([&] {
    AttachedGpio attached;
    XGpioPs g = driver();
    // The level is set before the output is enabled, so the pin goes high only with the last call,
    // which does not return.
    XGpioPs_WritePin(&g, sim::gpio::kMioReset, 1);
    XGpioPs_SetDirectionPin(&g, sim::gpio::kMioReset, XGPIOPS_DIR_OUTPUT);
    XGpioPs_SetOutputEnablePin(&g, sim::gpio::kMioReset, 1);
    after = true;
  });
  // The body was cut short by the restart, so detaching does not rely on its helper's destructor.
  sim::gpio::gpio().detach();
  EXPECT_FALSE(r.returned);
  EXPECT_FALSE(after);
  EXPECT_EQ(r.end, sim::BootEnd::Restart);
}

}  // namespace
