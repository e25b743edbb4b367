// The card's flash on the simulated board for the file-system tests: the QSPI controller with two
// NOR chips on a temporary board directory's images and the SD host controller, one boot at a time.
#pragma once

#include <gtest/gtest.h>

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>

#include "cal/flash/QspiNor.h"
#include "cal/fs/CalFile.h"
#include "cal/fs/CalVolumes.h"
#include "sim/board.h"
#include "sim/bus.h"
#include "sim/harness.h"
#include "sim/models/qspi/qspi_controller.h"
#include "sim/models/sdhci/sdhci.h"
#include "sim/models/slcr/slcr.h"
#include "support/scratch_dir.h"

namespace fsboard {

class FsBoard : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = test_support::scratch_dir("fsboard");
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  // One boot of the card on the board directory; faults are set on the chips before the body.
  sim::BoardResult boot(const std::function<void()> &body,
                        const std::function<void(sim::qspi::Board &)> &faults = nullptr) {
    sim::set_board_dir(dir_);
    sim::slcr::Slcr slcr;
    sim::Bus::instance().attach(sim::slcr::kBase, sim::slcr::kSize, slcr);
    cal::flash::qspiResetForBoot();
    cal::fs::resetVolumesForBoot();
    sim::BoardResult r;
    {
      sim::qspi::Board board;
      if (faults) faults(board);
      sim::sdhci::Controller sd;
      sd.setFaults(sdFaults_);
      sd.attach();
      sd_ = &sd;
      sim::BoardOptions options;
      options.board_dir = dir_;
      options.time = time_;
      r = sim::run_board(body, options);
      sd_ = nullptr;
    }
    sim::Bus::instance().detach(slcr);
    return r;
  }

  std::string tool(const std::string &args) {
    const std::string out = dir_.string() + "/tool.out";
    const std::string cmd = std::string(QUARN_FSIMAGE) + " " + dir_.string() + " " + args + " > " + out;
    EXPECT_EQ(std::system(cmd.c_str()), 0) << cmd;
    std::ifstream in(out);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  static std::string read(const char *path) {
    file_TFS *f = CalFopen(path, "r");
    if (!f) return "<missing>";
    char buf[128];
    std::string s(buf, CalFread(buf, 1, sizeof buf, f));
    CalFclose(f);
    return s;
  }
  static void write(const char *path, const std::string &data) {
    file_TFS *f = CalFopen(path, "w");
    ASSERT_NE(f, nullptr) << path << " errno " << errno;
    EXPECT_EQ(CalFwrite(data.data(), 1, data.size(), f), data.size());
    EXPECT_EQ(CalFclose(f), 0);
  }

  std::filesystem::path dir_;
  sim::TimeMode time_ = sim::TimeMode::Virtual;  // board time of the boots
  sim::sdhci::CardFaults sdFaults_;    // of the SD card, when the board directory holds one
  sim::sdhci::Controller *sd_ = nullptr;  // during a boot
};

inline bool has(const std::string &text, const std::string &part) {
  return text.find(part) != std::string::npos;
}

}  // namespace fsboard
