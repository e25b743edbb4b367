// The flash driver on the controller and chip models, without a kernel: registers go straight to the
// register bus, sleeps advance board time, the lock only counts.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

#include "cal/flash/QspiNor.h"
#include "cal/flash/QspiPort.h"
#include "sim/board.h"
#include "sim/bus.h"
#include "sim/clock.h"
#include "sim/models/qspi/qspi_controller.h"
#include "sim/models/slcr/slcr.h"

namespace flashtest {

struct Blocked {};  // a writer blocked for good

struct PlatformState {
  bool lockExists = false;
  int depth = 0;
  int depthAtBlock = -1;
  uint64_t sleeps = 0;
};
PlatformState& platformState();
const cal::flash::port::Platform& simPlatform();
std::string& printed();

class FlashTest : public ::testing::Test {
 public:
  sim::nor::Chip& chip(int n = 0) { return *board_->chip(n); }

 protected:
  void SetUp() override;
  void TearDown() override;

  // Powers the board up (again): a new boot on the same images (a fresh image where the part changed).
  void boot(const sim::qspi::BoardConfig& config);
  void powerOff();
  // The device record of a chip, set up and probed; fails the test when no driver takes the chip.
  cal::flash::QspiDevice& probed(int chip = 0);
  cal::flash::QspiDevice& installed(int chip = 0);

  size_t count(const std::string& text) const;

  std::filesystem::path dir_;
  std::unique_ptr<sim::slcr::Slcr> slcr_;
  std::unique_ptr<sim::qspi::Board> board_;
  std::string lastParts_[2];
};

sim::qspi::BoardConfig parts(const std::string& part0, const std::string& part1 = "");

}  // namespace flashtest
