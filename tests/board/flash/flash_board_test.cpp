// The flash driver and the raw regions on the running board: the kernel's lock and sleeps, the board
// support's registers, power cuts that end a boot.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <memory>
#include <vector>

#include "cal/flash/QspiNor.h"
#include "cal/flash/RawFlash.h"
#include "cal/kernel/CalKernel.h"
#include "sim/bus.h"
#include "sim/harness.h"
#include "sim/models/qspi/qspi_controller.h"
#include "sim/models/slcr/slcr.h"
#include "support/scratch_dir.h"

using namespace cal::flash;

// Kernel objects still alive when a boot ends (the controller lock, a writer blocked for good) are
// abandoned with the boot, as the card's memory is on a reset.

namespace {

// The board's clock block and flash, attached for one boot.
struct Hardware {
  explicit Hardware(const sim::qspi::BoardConfig& config) : flash(config) {
    sim::Bus::instance().attach(sim::slcr::kBase, sim::slcr::kSize, slcr);
  }
  ~Hardware() { sim::Bus::instance().detach(slcr); }
  sim::slcr::Slcr slcr;
  sim::qspi::Board flash;
};

class FlashBoard : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = test_support::scratch_dir("flashboard");
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  // One boot: the flash driver starts from nothing, as after a reset.
  sim::BoardResult run(const std::function<void(sim::qspi::Board&)>& body,
                       const sim::qspi::BoardConfig& config = {}) {
    sim::set_board_dir(dir_);
    hw_ = std::make_unique<Hardware>(config);
    sim::BoardOptions options;
    options.board_dir = dir_;
    sim::BoardResult r = sim::run_board(
        [&] {
          qspiResetForBoot();
          dvrsResetForBoot();
          body(hw_->flash);
        },
        options);
    hw_.reset();
    return r;
  }

  static QspiDevice& chip0() {
    QspiDevice& dev = *qspiDevice(0);
    EXPECT_EQ(qspiCreateLock(), 0);
    qspiInstall(dev, 0);
    EXPECT_EQ(qspiInitialise(dev), 0);
    EXPECT_EQ(qspiProbe(dev), 0);
    return dev;
  }

  std::filesystem::path dir_;
  std::unique_ptr<Hardware> hw_;
};

TEST_F(FlashBoard, RegionsThroughTheModuleOnTheKernel) {
  const char text[] = "boot area text";
  sim::BoardResult r = run([&](sim::qspi::Board&) {
    chip0();
    RawFile f;
    RawOpen open{"bootflash", &f};
    ASSERT_EQ(DvrsModule(kRawOpenRequest, &open), 1);
    ASSERT_EQ(f.ioctl(&f, kRawAccessMode, kRawReadWrite, 0), 0);
    ASSERT_EQ(f.ioctl(&f, kRawSeek, 0x1234, 0), 0);
    EXPECT_EQ(f.write(&f, text, sizeof text), static_cast<long>(sizeof text));
    EXPECT_EQ(f.ioctl(&f, kRawClose, 0, 0), 0);
  });
  ASSERT_TRUE(r.returned) << r.detail;
  EXPECT_NE(r.console.find("QSPI Clock=62MHz\n"), std::string::npos) << r.console;
  EXPECT_NE(r.console.find("Macronix 25L256s33 Detected\n"), std::string::npos) << r.console;

  // The next boot reads what the last one wrote.
  std::vector<char> back(sizeof text);
  r = run([&](sim::qspi::Board& board) {
    QspiDevice& dev = chip0();
    ASSERT_EQ(dev.driver->read(dev, 0x1234, reinterpret_cast<uint8_t*>(back.data()), back.size()), 0);
    EXPECT_EQ(board.chip(0)->erases(), 0u);
  });
  ASSERT_TRUE(r.returned) << r.detail;
  EXPECT_STREQ(back.data(), text);
}

TEST_F(FlashBoard, PowerCutEndsTheBootAndTheNextBootSeesThePartialPage) {
  std::vector<uint8_t> zeros(256, 0);
  sim::BoardResult r = run([&](sim::qspi::Board& board) {
    QspiDevice& dev = chip0();
    board.chip(0)->faults().powerCutAt = 1;
    dev.driver->program(dev, 0x50000, zeros.data(), 256);
    ADD_FAILURE() << "the program returned";
  });
  EXPECT_FALSE(r.returned);
  EXPECT_EQ(r.end, sim::BootEnd::PowerLoss) << r.detail;

  std::vector<uint8_t> back(256);
  r = run([&](sim::qspi::Board&) {
    QspiDevice& dev = chip0();
    ASSERT_EQ(dev.driver->read(dev, 0x50000, back.data(), 256), 0);
  });
  ASSERT_TRUE(r.returned) << r.detail;
  EXPECT_EQ(std::vector<uint8_t>(back.begin(), back.begin() + 128), std::vector<uint8_t>(128, 0x00));
  EXPECT_EQ(std::vector<uint8_t>(back.begin() + 128, back.end()), std::vector<uint8_t>(128, 0xFF));
}

struct Writer {
  QspiDevice* dev;
  uint32_t address;
  uint8_t value;
  std::atomic<int> done{0};
};

void writerTask(void* arg) {
  auto* w = static_cast<Writer*>(arg);
  std::vector<uint8_t> data(4096, w->value);
  // Each program sleeps while the chip is busy, so the other writer runs and must wait for the lock.
  int r = w->dev->driver->program(*w->dev, w->address, data.data(), data.size());
  w->done.store(r == 0 ? 1 : -1);
}

TEST_F(FlashBoard, TheLockSerialisesTasksAndRestrictionBlocksWritersForGood) {
  sim::BoardResult r = run([&](sim::qspi::Board& board) {
    QspiDevice& dev = chip0();
    Writer a{&dev, 0x60000, 0x5A}, b{&dev, 0x61000, 0xA5};
    ThreadHandle ta = nullptr, tb = nullptr;
    ASSERT_EQ(threadCreateExt(&ta, writerTask, &a, "writer a", 6, 16384), CAL_OK);
    ASSERT_EQ(threadCreateExt(&tb, writerTask, &b, "writer b", 6, 16384), CAL_OK);
    while (a.done.load() == 0 || b.done.load() == 0) threadSleep(10);
    EXPECT_EQ(a.done.load(), 1);
    EXPECT_EQ(b.done.load(), 1);
    for (uint32_t i = 0; i < 4096; ++i) {
      ASSERT_EQ(board.chip(0)->data()[0x60000 + i], 0x5A) << i;
      ASSERT_EQ(board.chip(0)->data()[0x61000 + i], 0xA5) << i;
    }
    threadDelete(ta, false);
    threadDelete(tb, false);

    // After the restriction a writer never comes back, and the controller stays free for readers.
    ASSERT_EQ(dev.driver->restrictWrite(dev), 0);
    Writer c{&dev, 0x62000, 0x00};
    ThreadHandle tc = nullptr;
    ASSERT_EQ(threadCreateExt(&tc, writerTask, &c, "writer c", 4, 16384), CAL_OK);
    threadSleep(1000);
    EXPECT_EQ(c.done.load(), 0);
    uint8_t byte = 0;
    EXPECT_EQ(dev.driver->readByte(dev, 0x62000, &byte), 0);
    EXPECT_EQ(byte, 0xFF);
    EXPECT_EQ(board.chip(0)->data()[0x62000], 0xFF);
  });
  ASSERT_TRUE(r.returned) << r.detail << r.console;
  EXPECT_NE(r.console.find("Write access is restricted, calling thread is going to be blocked\n"), std::string::npos);
}

}  // namespace
