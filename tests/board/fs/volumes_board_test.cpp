// The card's volumes on the simulated board: the QSPI controller with two NOR chips on the board
// directory's images, the kernel running, the console captured.
#include "cal/kernel/ExitHandler.h"
#include "sim/models/gpio/gpio.h"
#include "support/fs_board.h"

namespace {

using fsboard::FsBoard;
using fsboard::has;

TEST_F(FsBoard, ErasedFlashIsFormattedThenMountsAgain) {
  XFS_volume_mount_status_s status{};
  auto r = boot([&] {
    FileSystemInit();
    status = xfsFlash0MountStatus;
    write("/flash0/startup.mon", "3");
    write("/flash1/note", "on chip 1");
    write("/tmp/scratch", "ram");
    // Before a restart nothing may be written any more.
    XFSRestrictWriteAccess("flash0");
    errno = 0;
    EXPECT_EQ(CalFopen("/flash0/late", "w"), nullptr);
    EXPECT_EQ(errno, XFS_EROFS);
    EXPECT_EQ(read("/flash0/startup.mon"), "3");
  });
  ASSERT_TRUE(r.returned) << r.detail << r.console;
  EXPECT_EQ(status.formatted, 1u);
  EXPECT_EQ(status.creationFailed, 0u);
  for (const char *line : {"FileSystemInit (0x00020002)", "VOL: flash0", "is unformatted",
                           "Format succeeded", "mount_TFS (flash0) - Successful", "VOL: flash1",
                           "VOL: tmp", "Volume flash0 created: 260000", "Volume flash0 size: 14286848",
                           "Volume flash1 size: 33423360", "CAL: Filesystem initialized",
                           "Restricting write access to volume flash0"})
    EXPECT_TRUE(has(r.console, line)) << line << "\n" << r.console;

  r = boot([&] {
    FileSystemInit();
    status = xfsFlash0MountStatus;
    EXPECT_EQ(read("/flash0/startup.mon"), "3");
    EXPECT_EQ(read("/flash1/note"), "on chip 1");
    EXPECT_EQ(read("/tmp/scratch"), "<missing>");  // RAM does not outlive the restart
    write("/flash0/keystore.kdb", "from the card");
    FileSystemInit();
  });
  ASSERT_TRUE(r.returned) << r.detail;
  EXPECT_EQ(status.formatted, 0u);
  EXPECT_TRUE(has(r.console, "mount_TFS (flash0) - Successful.\r\n"));
  EXPECT_TRUE(has(r.console, "FileSystemInit called again"));
  // The host tool reads what the card wrote.
  EXPECT_EQ(tool("flash0 cat keystore.kdb"), "from the card");
  EXPECT_TRUE(has(tool("flash0 ls"), "f          1 startup.mon"));
}

// The restart restricts writes to both flash volumes without waiting for a lock: a task that
// crashed inside the kit may hold it for good.
TEST_F(FsBoard, RestartRestrictsWritesAlsoWhileTheKitIsHeld) {
  sim::gpio::gpio().reset();
  sim::gpio::gpio().attach();
  const auto r = boot([&] {
    FileSystemInit();
    ASSERT_NE(xfs_vol_lookup("/flash0/startup.mon"), nullptr);  // holds the kit's lock
    restart();
  });
  sim::gpio::gpio().detach();
  EXPECT_EQ(r.end, sim::BootEnd::Restart) << r.detail << r.console;
  for (const char *line : {"Restricting write access to volume flash0", "Restricting write access to volume flash1"})
    EXPECT_TRUE(has(r.console, line)) << line << "\n" << r.console;
}

TEST_F(FsBoard, ImagesFromTheToolMountOnTheCard) {
  {
    std::ofstream(dir_ / "manifest.txt") << "manifest";
  }
  tool("flash0 create 0x2000000");
  tool("flash0 put " + (dir_ / "manifest.txt").string() + " META/Morwen.mf");
  XFS_volume_mount_status_s status{};
  auto r = boot([&] {
    FileSystemInit();
    status = xfsFlash0MountStatus;
    EXPECT_EQ(read("/flash0/META/Morwen.mf"), "manifest");
    EXPECT_EQ(CalIsDir("/flash0/META"), 0);
  });
  ASSERT_TRUE(r.returned) << r.detail;
  EXPECT_EQ(status.formatted, 0u);
  EXPECT_FALSE(has(r.console, "volume flash0 is unformatted"));
}

TEST_F(FsBoard, ChipThatCannotBeSetUpFailsCreation) {
  XFS_volume_mount_status_s status{};
  auto r = boot(
      [&] {
        FileSystemInit();
        status = xfsFlash0MountStatus;
        EXPECT_EQ(CalFopen("/flash0/x", "w"), nullptr);
        write("/tmp/still", "works");
      },
      [](sim::qspi::Board &b) { b.chip(0)->faults().registerWritesIgnored = 1000000; });
  ASSERT_TRUE(r.returned) << r.detail;
  EXPECT_EQ(status.creationFailed, 1u);
  EXPECT_EQ(status.formatted, 0u);
  EXPECT_TRUE(has(r.console, "flash0 volume creation failed with -2\r\n")) << r.console;
  EXPECT_TRUE(has(r.console, "XFSCreateFlashVolume(/flash0) failed! -2")) << r.console;
}

TEST_F(FsBoard, VolumeOperations) {
  auto r = boot([&] {
    FileSystemInit();
    write("/flash0/a", "a");
    // Quick format: the volume comes back empty.
    EXPECT_EQ(mount_TFS("flash0"), 0);
    EXPECT_EQ(read("/flash0/a"), "<missing>");
    write("/flash0/b", "b");
    // Erase and recreate, as the update session repairs a volume.
    EXPECT_EQ(XFSEraseFlashVolume("flash0"), 0);
    EXPECT_EQ(CalFopen("/flash0/b", "r"), nullptr);
    EXPECT_EQ(XFSCreateFlashVolume("flash0"), 0);
    EXPECT_EQ(read("/flash0/b"), "<missing>");
    EXPECT_EQ(xfsFlash0MountStatus.formatted, 1u);
    // Results of the table look-ups.
    EXPECT_EQ(XFSEraseFlashVolume("nope"), -1);
    EXPECT_EQ(XFSEraseFlashVolume("tmp"), -2);
    EXPECT_EQ(XFSCreateFlashVolume("nope"), -1);
    EXPECT_EQ(mount_TFS("nope"), -1);
    // "tmp" again: replaced over its static buffer (never released), so its files stay, and the
    // RAM volume count is kept.
    write("/tmp/t", "t");
    EXPECT_EQ(XFSCreateFlashVolume("tmp"), 0);
    EXPECT_EQ(read("/tmp/t"), "t");
    for (int i = 0; i < 3; ++i) EXPECT_EQ(XFSCreateFlashVolume("tmp"), 0);
    EXPECT_EQ(XFSCreateFlashVolume("fum"), 0);
    write("/fum/f", "f");
    // "sd0" takes the kit's one SD slot; a second time there is none.
    EXPECT_EQ(XFSCreateFlashVolume("sd0"), 0);
    errno = 0;
    EXPECT_EQ(XFSCreateFlashVolume("sd0"), 0);
    EXPECT_EQ(errno, XFS_ENOSPC);
  });
  ASSERT_TRUE(r.returned) << r.detail << r.console;
}

TEST_F(FsBoard, RawRegionsOpenThroughTheKit) {
  auto r = boot([&] {
    FileSystemInit();
    file_TFS *boot = CalFopen("/bootflash", "r+");
    ASSERT_NE(boot, nullptr) << errno;
    // One region at a time.
    errno = 0;
    EXPECT_EQ(CalFopen("/crashflash", "r"), nullptr);
    EXPECT_EQ(errno, XFS_EBUSY);
    EXPECT_EQ(CalFseek(boot, 0x1000, XFS_SEEK_SET), 0);
    EXPECT_EQ(CalFwrite("boot image", 1, 10, boot), 10u);
    EXPECT_EQ(CalFtell(boot), 0x100A);
    EXPECT_EQ(CalFclose(boot), 0);
    file_TFS *again = CalFopen("bootflash", "r");
    ASSERT_NE(again, nullptr);
    EXPECT_EQ(CalFseek(again, 0x1000, XFS_SEEK_SET), 0);
    char buf[10];
    EXPECT_EQ(CalFread(buf, 1, 10, again), 10u);
    EXPECT_EQ(std::string(buf, 10), "boot image");
    EXPECT_EQ(CalFclose(again), 0);
    EXPECT_EQ(CalFopen("/nosuchregion", "r"), nullptr);
    EXPECT_EQ(errno, XFS_ENOENT);
  });
  ASSERT_TRUE(r.returned) << r.detail;
}

TEST_F(FsBoard, RamPageDriver) {
  auto r = boot([&] {
    FileSystemInit();
    alignas(32) static uint8_t page[2 * 512];
    const uint32_t pages = 0x300000 / 512;
    EXPECT_EQ(XFSRamReadPages(page, pages - 2, 2, "tmp"), 0);
    EXPECT_EQ(XFSRamReadPages(page, pages - 1, 2, "tmp"), -1);
    EXPECT_EQ(XFSRamWritePages(page, pages, 1, "tmp"), -1);
    EXPECT_EQ(XFSRamWritePages(page, 0, 1, "flash0"), -1);
    EXPECT_EQ(XFSRamWritePages(page + 1, 0, 1, "tmp"), 0);  // unaligned still copies
  });
  ASSERT_TRUE(r.returned) << r.detail;
  for (const char *line : {"XFS RAM driver - read_pages: page out of bounds!",
                           "XFS RAM driver - write_pages: page out of bounds!",
                           "XFS RAM driver - write_pages: provided volume isn't valid!",
                           "XFS RAM driver - write_pages: input buffer unaligned!"})
    EXPECT_TRUE(has(r.console, line)) << line;
}

}  // namespace

namespace fsboard {

// A volume with a file open for writing is neither re-formatted nor erased: the call is refused with
// errno 16 before anything changes, and the files stay across a reboot.
TEST_F(FsBoard, VolumeInUseIsNeitherFormattedNorErased) {
  ASSERT_TRUE(boot([&] {
    FileSystemInit();
    write("/flash0/kept.txt", "kept");
    file_TFS* open = CalFopen("/flash0/open.txt", "w");
    ASSERT_NE(open, nullptr);
    errno = 0;
    EXPECT_EQ(mount_TFS("flash0"), -1);
    EXPECT_EQ(errno, 16);
    errno = 0;
    EXPECT_EQ(XFSEraseFlashVolume("flash0"), -1);
    EXPECT_EQ(errno, 16);
    EXPECT_EQ(CalFwrite("more", 1, 4, open), 4u);
    EXPECT_EQ(CalFclose(open), 0);
    EXPECT_EQ(read("/flash0/kept.txt"), "kept");
  }).returned);
  const sim::BoardResult again = boot([&] {
    FileSystemInit();
    EXPECT_EQ(read("/flash0/kept.txt"), "kept");
    EXPECT_EQ(read("/flash0/open.txt"), "more");
  });
  ASSERT_TRUE(again.returned) << again.detail;
  EXPECT_TRUE(has(again.console, "mount_TFS (flash0) - Successful.\r\n")) << again.console;  // no format
}

}  // namespace fsboard
