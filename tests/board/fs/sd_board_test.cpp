// The SD card path on the simulated board: the kit's SD layer over the card's host callbacks, the
// standard host controller model and an SD card on the board directory's "sd0.img".
#include <fstream>
#include <vector>

#include "cal/fs/CalSdHost.h"
#include "sim/memory.h"
#include "sim/models/gpio/gpio.h"
#include "sim/models/sdhci/sdhci.h"
#include "support/fs_board.h"
#include "xil_io.h"
#include "xfs/xfs_sd.h"

namespace {

using fsboard::has;
using sim::sdhci::CardFaults;

constexpr uint32_t kImageBytes = 8 * 1024 * 1024;
constexpr uint32_t kBlocks = kImageBytes / 512;

uint8_t pattern(uint32_t block, uint32_t i) { return uint8_t(block * 7 + i * 13 + 1); }

class SdBoard : public fsboard::FsBoard {
 protected:
  void makeImage() {
    std::vector<uint8_t> image(kImageBytes);
    for (uint32_t b = 0; b < kBlocks; ++b)
      for (uint32_t i = 0; i < 512; ++i) image[size_t(b) * 512 + i] = pattern(b, i);
    std::ofstream(dir_ / "sd0.img", std::ios::binary).write(reinterpret_cast<const char *>(image.data()), image.size());
  }
  std::vector<uint8_t> imageBlock(uint32_t block) {
    std::vector<uint8_t> out(512);
    std::ifstream in(dir_ / "sd0.img", std::ios::binary);
    in.seekg(std::streamoff(block) * 512);
    in.read(reinterpret_cast<char *>(out.data()), 512);
    return out;
  }

  // One boot with the SD controller and the GPIO block beside the flash.
  sim::BoardResult bootSd(const std::function<void(sim::sdhci::Controller &)> &body, const CardFaults &faults = {}) {
    sim::set_board_dir(dir_);
    sim::gpio::gpio().reset();
    sim::gpio::gpio().attach();
    sdFaults_ = faults;
    auto r = boot([&] { body(*sd_); });
    sim::gpio::gpio().detach();
    return r;
  }

  // File system, the "sd0" slot and one period of the SD task.
  static void bringUp() {
    FileSystemInit();
    ASSERT_EQ(XFSCreateFlashVolume("sd0"), 0);
    xfs_sd_poll();
  }
};

// Buffers in board memory, as the card's own buffers are: the DMA reaches them directly.
uint8_t *ddr(uint32_t address) { return reinterpret_cast<uint8_t *>(static_cast<uintptr_t>(address)); }

TEST_F(SdBoard, CardIsIdentifiedAndItsBlocksMoveBothWays) {
  makeImage();
  auto r = bootSd([&](sim::sdhci::Controller &sd) {
    bringUp();
    xfs_sd_card card{};
    ASSERT_EQ(xfs_sd_card_info("sd0", &card), 0);
    EXPECT_EQ(card.rca, sd.rca());
    EXPECT_EQ(card.sectors, kBlocks);  // from the CSD
    EXPECT_TRUE(card.high_capacity);
    EXPECT_EQ(card.bus_width, 4);
    EXPECT_EQ(sd.cardBusWidth(), 4);
    EXPECT_EQ(card.clock_hz, 25000000);
    EXPECT_EQ(sd.cardClockHz(), 25000000u);
    EXPECT_EQ(card.cid[0], 0x1D);

    // Single and multiple blocks, through a host buffer (bounced) and board memory; one read
    // runs over the 512 KiB DMA boundary at 0x01080000.
    std::vector<uint8_t> one(512);
    ASSERT_EQ(xfs_sd_read_blocks("sd0", 100, 1, one.data()), 0);
    for (uint32_t i = 0; i < 512; ++i) ASSERT_EQ(one[i], pattern(100, i)) << i;
    uint8_t *across = ddr(0x01080000 - 4 * 512);
    ASSERT_EQ(xfs_sd_read_blocks("sd0", 3000, 16, across), 0);
    for (uint32_t b = 0; b < 16; ++b)
      for (uint32_t i = 0; i < 512; ++i) ASSERT_EQ(across[b * 512 + i], pattern(3000 + b, i)) << b;
    std::vector<uint8_t> eight(8 * 512, 0xA5);
    for (size_t i = 0; i < eight.size(); ++i) eight[i] = uint8_t(i ^ 0x5A);
    ASSERT_EQ(xfs_sd_write_blocks("sd0", 200, 8, eight.data()), 0);
    std::vector<uint8_t> single(512, 0x3C);
    ASSERT_EQ(xfs_sd_write_blocks("sd0", kBlocks - 1, 1, single.data()), 0);
    errno = 0;
    EXPECT_EQ(xfs_sd_read_blocks("sd0", kBlocks - 1, 2, one.data()), -1);  // past the end
    EXPECT_EQ(errno, XFS_EINVAL);
  });
  ASSERT_TRUE(r.returned) << r.detail << r.console;
  EXPECT_TRUE(has(r.console, " errno: ")) << r.console;  // mounted at insertion: no file system yet
  for (uint32_t b = 0; b < 8; ++b) {
    const auto block = imageBlock(200 + b);
    for (uint32_t i = 0; i < 512; ++i) ASSERT_EQ(block[i], uint8_t((b * 512 + i) ^ 0x5A)) << b << " " << i;
  }
  EXPECT_EQ(imageBlock(kBlocks - 1), std::vector<uint8_t>(512, 0x3C));

  // The kit's volume over the card: formatted and used, then mounted at insertion by the next boot.
  r = bootSd([&](sim::sdhci::Controller &) {
    bringUp();
    ASSERT_EQ(xfs_format("sd0"), 0);
    ASSERT_EQ(xfs_mount("sd0"), 0);
    write("/sd0/log.txt", "kept on the card");
  });
  ASSERT_TRUE(r.returned) << r.detail << r.console;
  r = bootSd([&](sim::sdhci::Controller &) {
    bringUp();
    EXPECT_EQ(xfs_is_mounted("sd0"), 1);
    EXPECT_EQ(read("/sd0/log.txt"), "kept on the card");
  });
  ASSERT_TRUE(r.returned) << r.detail << r.console;
  EXPECT_FALSE(has(r.console, " errno: ")) << r.console;
}

TEST_F(SdBoard, ABlockWrittenFromOutsideIsReadThroughTheCard) {
  makeImage();
  {
    std::fstream img(dir_ / "sd0.img", std::ios::in | std::ios::out | std::ios::binary);
    img.seekp(777 * 512);
    img << std::string(512, 'Z');
  }
  auto r = bootSd([&](sim::sdhci::Controller &) {
    bringUp();
    uint8_t *buf = ddr(0x02000000);
    ASSERT_EQ(xfs_sd_read_blocks("sd0", 776, 3, buf), 0) << errno;
    EXPECT_EQ(buf[0], pattern(776, 0));
    EXPECT_EQ(std::string(reinterpret_cast<char *>(buf) + 512, 512), std::string(512, 'Z'));
    EXPECT_EQ(buf[1024], pattern(778, 0));
  });
  ASSERT_TRUE(r.returned) << r.detail << r.console;
}

TEST_F(SdBoard, SetClockChoosesTheDividerInTheRegisters) {
  struct Case {
    uint32_t request;
    int32_t result;
    uint8_t divider;
    bool highSpeed;
  };
  const Case cases[] = {{50000000, 25000000, 0, true}, {25000000, 25000000, 0, true},
                        {12500000, 12500000, 1, false}, {400000, 390625, 32, false},
                        {100000, 97656, 128, false},    {97000, -1, 0, false}};
  auto r = bootSd([&](sim::sdhci::Controller &sd) {
    xfs_sd_host host;
    cal::fs::sd::prepareHost(host);
    ASSERT_EQ(host.power(host.ctx, 1), 0);
    for (const Case &c : cases) {
      // Back to a known divider, without high speed, so each row shows its own change.
      host.set_clock(host.ctx, 400000);
      Xil_Out32(cal::fs::sd::kHostBase + 0x28, Xil_In32(cal::fs::sd::kHostBase + 0x28) & ~4u);
      EXPECT_EQ(host.set_clock(host.ctx, c.request), c.result) << c.request;
      if (c.result < 0) continue;
      EXPECT_EQ(sd.byte(sim::sdhci::reg::ClockControl + 1), c.divider) << c.request;
      EXPECT_EQ((sd.byte(sim::sdhci::reg::HostControl) & 4) != 0, c.highSpeed) << c.request;
      if (c.highSpeed) {
        EXPECT_EQ(sd.byte(sim::sdhci::reg::TimeoutControl) & 0xF, 0xE);
      }
      EXPECT_EQ(sd.cardClockHz(), 0u) << "the card clock stays stopped";
      EXPECT_EQ(host.clock(host.ctx, 1), 0);
      EXPECT_EQ(sd.cardClockHz(), uint32_t(c.result));
    }
  });
  ASSERT_TRUE(r.returned) << r.detail << r.console;
}

TEST_F(SdBoard, FaultsEndTheCommandAndLeaveTheHostUsable) {
  makeImage();
  struct Case {
    const char *name;
    CardFaults faults;
    bool write;
    int kitErrno;  // -1 from the host is errno 5, its time-out is 116
  };
  CardFaults crc;
  crc.dataCrc = 1;
  CardFaults busy;
  busy.staysBusy = true;
  const Case cases[] = {{"data CRC on a read", crc, false, XFS_EIO},
                        {"data CRC on a write", crc, true, XFS_EIO},
                        {"card stays busy after a write", busy, true, XFS_ETIMEDOUT}};
  for (const Case &c : cases) {
    auto r = bootSd([&](sim::sdhci::Controller &sd) {
      bringUp();
      xfs_sd_card card{};
      ASSERT_EQ(xfs_sd_card_info("sd0", &card), 0);
      sd.setFaults(c.faults);
      uint8_t *buf = ddr(0x02000000);
      errno = 0;
      const int kit = c.write ? xfs_sd_write_blocks("sd0", 10, 1, buf) : xfs_sd_read_blocks("sd0", 10, 1, buf);
      EXPECT_EQ(kit, -1) << c.name;
      EXPECT_EQ(errno, c.kitErrno) << c.name;
      if (c.faults.dataCrc) {
        EXPECT_EQ(xfs_sd_read_blocks("sd0", 12, 2, buf), 0) << "usable after " << c.name;
      }
      // A command without data still goes through.
      xfs_sd_host host;
      cal::fs::sd::prepareHost(host);
      ASSERT_EQ(host.clock(host.ctx, 1), 0);  // preparing stopped the clock
      xfs_sd_command status{};
      status.index = 13;
      status.argument = uint32_t(card.rca) << 16;
      status.flags = XFS_SD_RESP_48;
      EXPECT_EQ(host.command(host.ctx, &status), 0) << c.name;
      EXPECT_EQ(status.errors, 0u);
    });
    ASSERT_TRUE(r.returned) << c.name << ": " << r.detail << r.console;
  }

  // A card that never answers is not identified, and a command ends with errno 5.
  CardFaults mute;
  mute.commandTimeout = true;
  auto r = bootSd([&](sim::sdhci::Controller &sd) {
    bringUp();
    xfs_sd_card card{};
    EXPECT_EQ(xfs_sd_card_info("sd0", &card), -1);
    xfs_sd_host host;
    cal::fs::sd::prepareHost(host);
    ASSERT_EQ(host.power(host.ctx, 1), 0);  // the kit powered the slot off after the failure
    xfs_sd_command cmd{};
    cmd.index = 13;
    cmd.flags = XFS_SD_RESP_48;
    errno = 0;
    EXPECT_EQ(host.command(host.ctx, &cmd), -1);
    EXPECT_EQ(errno, XFS_EIO);
    // The next card that answers is taken after it was removed and put back.
    sd.setFaults({});
    sd.remove();
    xfs_sd_poll();
    sd.insert();
    xfs_sd_poll();
    EXPECT_EQ(xfs_sd_card_info("sd0", &card), 0);
  }, mute);
  ASSERT_TRUE(r.returned) << r.detail << r.console;
  EXPECT_TRUE(has(r.console, "SD card in sd0 not identified (errno 5)")) << r.console;
}

TEST_F(SdBoard, RemovalAndInsertionReachTheKit) {
  makeImage();
  auto r = bootSd([&](sim::sdhci::Controller &sd) {
    bringUp();
    sd.remove();
    xfs_sd_poll();
    xfs_sd_card card{};
    EXPECT_EQ(xfs_sd_card_info("sd0", &card), -1);
    uint8_t *buf = ddr(0x02000000);
    errno = 0;
    EXPECT_EQ(xfs_sd_read_blocks("sd0", 0, 1, buf), -1);
    EXPECT_EQ(errno, XFS_ENXIO);
    sd.insert();
    xfs_sd_poll();
    EXPECT_EQ(xfs_sd_card_info("sd0", &card), 0);
    EXPECT_EQ(xfs_sd_read_blocks("sd0", 0, 1, buf), 0);
  });
  ASSERT_TRUE(r.returned) << r.detail << r.console;
  EXPECT_TRUE(has(r.console, "Removed: sd0, 0")) << r.console;
  EXPECT_TRUE(has(r.console, "TargetXFSSdEvent: sd0, 11")) << r.console;
  // Mounted at both insertions (no file system either time).
  const auto first = r.console.find(" errno: ");
  ASSERT_NE(first, std::string::npos);
  EXPECT_NE(r.console.find(" errno: ", first + 1), std::string::npos) << r.console;
}

TEST_F(SdBoard, NoCardMeansNothingIsIdentified) {
  auto r = bootSd([&](sim::sdhci::Controller &) {
    bringUp();
    xfs_sd_card card{};
    EXPECT_EQ(xfs_sd_card_info("sd0", &card), -1);
    EXPECT_EQ(xfs_is_mounted("sd0"), 0);
  });
  ASSERT_TRUE(r.returned) << r.detail << r.console;
}

}  // namespace
