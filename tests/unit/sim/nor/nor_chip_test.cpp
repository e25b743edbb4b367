// The chip model on its own, for data-sheet behaviour the driver never relies on.
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <memory>
#include <vector>

#include <gtest/gtest.h>

#include "sim/clock.h"
#include "sim/models/nor/nor_chip.h"
#include "sim/models/qspi/qspi_controller.h"
#include "support/scratch_dir.h"

namespace {

class NorModel : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = test_support::scratch_dir("normodel");
    sim::detail::reset_clock();
    chip_ = std::make_unique<sim::nor::Chip>(*sim::nor::find_chip("W25Q128JV"), dir_ / "chip.img");
  }
  void TearDown() override {
    chip_.reset();
    std::filesystem::remove_all(dir_);
  }
  std::vector<uint8_t> spi(std::vector<uint8_t> out) {
    chip_->select();
    for (auto& b : out) b = chip_->exchange(b);
    chip_->deselect();
    return out;
  }
  void wren() { spi({0x06}); }
  void waitReady() { sim::elapse(1000000000); }

  std::filesystem::path dir_;
  std::unique_ptr<sim::nor::Chip> chip_;
};

TEST_F(NorModel, PageProgramWrapsInsideItsPageAndNeedsTheLatch) {
  spi({0x02, 0x00, 0x01, 0xFE, 0x11, 0x22, 0x33});  // no write enable: ignored
  EXPECT_EQ(chip_->data()[0x1FE], 0xFF);
  wren();
  spi({0x02, 0x00, 0x01, 0xFE, 0x11, 0x22, 0x33});
  EXPECT_EQ(chip_->data()[0x1FE], 0x11);
  EXPECT_EQ(chip_->data()[0x1FF], 0x22);
  EXPECT_EQ(chip_->data()[0x100], 0x33);  // wrapped to the start of the same page
  EXPECT_EQ(chip_->data()[0x200], 0xFF);
  EXPECT_TRUE(chip_->busy());
  EXPECT_EQ(spi({0x05, 0})[1] & 0x03, 0x03);

  // While busy only status reads are answered; a write enable is lost.
  EXPECT_EQ(spi({0x03, 0x00, 0x01, 0xFE, 0})[4], 0xFF);
  wren();
  waitReady();
  EXPECT_EQ(spi({0x05, 0})[1] & 0x03, 0x00);
  spi({0x02, 0x00, 0x01, 0xFE, 0x00});
  EXPECT_EQ(chip_->data()[0x1FE], 0x11);  // latch was not set
  EXPECT_EQ(spi({0x03, 0x00, 0x01, 0xFE, 0, 0})[4], 0x11);
  EXPECT_EQ(spi({0x0B, 0x00, 0x01, 0xFE, 0, 0, 0})[6], 0x22);  // fast read: one dummy byte
}

TEST_F(NorModel, ErasesAndBlockProtection) {
  wren();
  spi({0x02, 0x00, 0x10, 0x00, 0x00});
  waitReady();
  wren();
  spi({0x20, 0x00, 0x1F, 0xFF});  // 4 KiB sector holding 0x1FFF
  waitReady();
  EXPECT_EQ(chip_->data()[0x1000], 0xFF);

  // Protect the top 64 KiB (BP0): erasing there does nothing, below still works.
  wren();
  spi({0x01, 0x04});
  waitReady();
  std::memset(chip_->data() + 0xFF0000, 0x00, 16);
  std::memset(chip_->data() + 0xFE0000, 0x00, 16);
  wren();
  spi({0xD8, 0xFF, 0x00, 0x00});
  waitReady();
  EXPECT_EQ(chip_->data()[0xFF0000], 0x00);
  wren();
  spi({0xD8, 0xFE, 0x00, 0x00});
  waitReady();
  EXPECT_EQ(chip_->data()[0xFE0000], 0xFF);
  wren();
  spi({0x60});  // chip erase refused while any block is protected
  waitReady();
  EXPECT_EQ(chip_->data()[0xFF0000], 0x00);
  EXPECT_FALSE(chip_->writeEnabled());
}

TEST_F(NorModel, ContentAndNonVolatileBitsSurviveAPowerCycle) {
  wren();
  spi({0x31, 0x02});  // quad enable
  waitReady();
  wren();
  spi({0x02, 0x00, 0x00, 0x10, 0x5A});
  chip_.reset();
  chip_ = std::make_unique<sim::nor::Chip>(*sim::nor::find_chip("W25Q128JV"), dir_ / "chip.img");
  EXPECT_EQ(chip_->data()[0x10], 0x5A);
  EXPECT_EQ(chip_->registers().config & 0x02, 0x02);
  EXPECT_FALSE(chip_->writeEnabled());

  // Another part on the same image starts from its own register defaults.
  chip_.reset();
  chip_ = std::make_unique<sim::nor::Chip>(*sim::nor::find_chip("S25FL128S"), dir_ / "chip.img");
  EXPECT_EQ(chip_->registers().config, 0x00);
  EXPECT_EQ(spi({0x9F, 0, 0, 0}), (std::vector<uint8_t>{0xFF, 0x01, 0x20, 0x18}));
}

TEST_F(NorModel, ControllerManualStartQueuesAndSelects) {
  namespace reg = sim::qspi::reg;
  sim::qspi::Controller qspi;
  qspi.setReferenceClock([] { return uint64_t{100000000}; });
  qspi.connect(1, chip_.get());  // only an upper memory
  qspi.write(reg::LinearConfig, 0x40000000 | (1u << 28), 4);
  // Manual chip select asserted, manual start: nothing shifts before the start bit.
  const uint32_t selected = 0x800040C1;  // manual chip select, select line low
  qspi.write(reg::Config, selected | (1u << 15), 4);
  qspi.write(reg::Enable, 1, 4);
  qspi.write(reg::Txd1, 0x9F, 4);
  qspi.write(reg::Txd3, 0, 4);
  EXPECT_EQ(qspi.bytesShifted(), 0u);
  EXPECT_EQ(qspi.read(reg::IntrStatus, 4) & 0x10, 0u);
  qspi.write(reg::Config, selected | (3u << 15), 4);
  EXPECT_EQ(qspi.bytesShifted(), 4u);
  sim::elapse(1000);  // 4 bytes at 50 MHz: 640 ns
  EXPECT_EQ(qspi.read(reg::IntrStatus, 4) & 0x10, 0x10u);
  EXPECT_EQ(qspi.read(reg::RxData, 4) >> 24, 0xFFu);  // answer of the command byte, in the top byte
  EXPECT_EQ(qspi.read(reg::RxData, 4), 0x1840EF00u);  // three answer bytes in the upper three: EF 40 18
  qspi.write(reg::Config, 0x800044C1 | (1u << 10), 4);  // de-select

  // The lower memory is empty: its answers float high. A full receive queue overflows.
  qspi.write(reg::LinearConfig, 0x40000000, 4);
  qspi.write(reg::Config, selected, 4);
  for (int i = 0; i < 64; ++i) qspi.write(reg::Txd0, 0, 4);
  sim::elapse(100000);
  EXPECT_EQ(qspi.read(reg::IntrStatus, 4) & 0x21, 0x21u);
  EXPECT_EQ(qspi.read(reg::RxData, 4), 0xFFFFFFFFu);
  qspi.write(reg::IntrStatus, 1, 4);
  EXPECT_EQ(qspi.read(reg::IntrStatus, 4) & 0x01, 0u);
  EXPECT_EQ(qspi.read(reg::ModuleId, 4), 0x01090101u);
}

}  // namespace
