// Raw regions through the block cache, counted against the chip model's programs and erases.
#include <cerrno>
#include <climits>
#include <cstring>
#include <vector>

#include "flash_fixture.h"
#include "cal/flash/RawFlash.h"

using namespace cal::flash;

namespace flashtest {
namespace {

// The module takes its device from a plain function without arguments, so the device of the
// running test is handed over through this variable, which SetUp sets again for each test.
QspiDevice* g_device = nullptr;
QspiDevice* testDevice() { return g_device; }

// Boots a chip model and points the module at its probed device. The module is reset on both sides
// of a test, and the device source is installed only after the reset in SetUp.
class RawTest : public FlashTest {
 protected:
  void SetUp() override {
    FlashTest::SetUp();
    boot(parts("MX25L25645G"));
    dvrsResetForBoot();
    g_device = &probed();
    dvrsSetDeviceSource(testDevice);
  }
  void TearDown() override {
    dvrsResetForBoot();
    FlashTest::TearDown();
  }

  // Opens a region through the module with an access mode.
  RawFile open(const char* name, long mode = kRawReadWrite) {
    RawFile f;
    RawOpen request{name, &f};
    // The module answers 1 for a request it has served, -1 with errno for one it refuses and 0 for
    // one that is not its own.
    EXPECT_EQ(DvrsModule(kRawOpenRequest, &request), 1);
    EXPECT_EQ(f.ioctl(&f, kRawAccessMode, mode, 0), 0);
    return f;
  }
  // Seeks from the start of the region. Reads and writes move the position on, so a test that
  // returns to a place has to seek again.
  long at(RawFile& f, long offset) {
    EXPECT_EQ(f.ioctl(&f, kRawSeek, offset, 0), 0);
    return offset;
  }
  void close(RawFile& f) { EXPECT_EQ(f.ioctl(&f, kRawClose, 0, 0), 0); }
  uint64_t programs() { return chip().programs(); }
  uint64_t erases() { return chip().erases(); }
};

TEST_F(RawTest, OneRegionAtATime) {
  RawFile boot = open("bootflash");
  EXPECT_EQ(dvrsOpenCount(), 1);
  RawFile other;
  RawOpen second{"crashflash", &other};
  errno = 0;
  EXPECT_EQ(DvrsModule(kRawOpenRequest, &second), -1);
  EXPECT_EQ(errno, 16);
  // The name decides first: an unknown one yields 0 even while another region is open, where a
  // known one yields -1.
  RawOpen unknown{"flash0", &other};
  EXPECT_EQ(DvrsModule(kRawOpenRequest, &unknown), 0);  // not ours
  EXPECT_EQ(DvrsModule(17, &second), 0);                // other requests
  close(boot);
  EXPECT_EQ(dvrsOpenCount(), 0);
  RawFile crash = open("crashflash");
  long size = 0;
  // Origin 2 counts from the end, so offset 0 puts the position at the region's size: 0x40000
  // bytes, four blocks of 64 KiB.
  EXPECT_EQ(crash.ioctl(&crash, kRawSeek, 0, 2), 0);
  EXPECT_EQ(crash.ioctl(&crash, kRawTell, reinterpret_cast<intptr_t>(&size), 0), 0);
  EXPECT_EQ(size, 0x40000);
  close(crash);
}

TEST_F(RawTest, WritingIntoErasedFlashProgramsOnlyTheTouchedSector) {
  RawFile f = open("crashflash");
  // The region starts at chip address 0x220000, so this is 0x230207. The ten bytes end at
  // 0x230210, inside the first 256-byte page, yet the flush programs both pages of the 512-byte
  // sector.
  at(f, 0x10200 + 7);
  const char text[] = "0123456789";
  EXPECT_EQ(f.write(&f, text, 10), 10);
  EXPECT_EQ(programs(), 0u);  // still in the cache
  EXPECT_EQ(f.ioctl(&f, kRawFlush, 0, 0), 0);
  EXPECT_EQ(erases(), 0u);
  EXPECT_EQ(chip().programLog(), (std::vector<uint32_t>{0x230200, 0x230300}));  // one sector, two pages
  EXPECT_EQ(0, std::memcmp(chip().data() + 0x230207, text, 10));

  // The dump's header is completed by clearing bits of bytes written as 0xFF: still no erase.
  at(f, 0);
  const uint8_t header[9] = {1, 0, 1, 0, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
  EXPECT_EQ(f.write(&f, header, 9), 9);
  EXPECT_EQ(f.ioctl(&f, kRawFlush, 0, 0), 0);
  at(f, 4);
  const uint8_t length[5] = {250, 0, 0, 0, 0xFD};
  EXPECT_EQ(f.write(&f, length, 5), 5);
  // Closing writes the cached block back, so the second header write needs no flush of its own.
  close(f);
  EXPECT_EQ(erases(), 0u);
  EXPECT_EQ(chip().data()[0x220004], 250);
  EXPECT_EQ(chip().data()[0x220008], 0xFD);
}

TEST_F(RawTest, SettingBitsRewritesTheWholeBlock) {
  RawFile f = open("bootflash");
  std::vector<uint8_t> a(512, 0x00), b(100, 0x11);
  at(f, 0x30000);
  EXPECT_EQ(f.write(&f, a.data(), 512), 512);
  at(f, 0x30000 + 5 * 512 + 3);
  EXPECT_EQ(f.write(&f, b.data(), 100), 100);
  EXPECT_EQ(f.ioctl(&f, kRawFlush, 0, 0), 0);
  // Taken after the first flush, so that the difference below counts only the pages of the
  // rewrite.
  const uint64_t before = programs();

  // 0x00 -> 0x22 needs an erase: the block is read whole, erased once, every sector with data programmed.
  at(f, 0x30000 + 10);
  const uint8_t two[2] = {0x22, 0x22};
  EXPECT_EQ(f.write(&f, two, 2), 2);
  close(f);
  EXPECT_EQ(chip().eraseLog(), std::vector<uint32_t>{0x30000});
  // A 64 KiB block has 128 sectors. Those holding nothing but 0xFF are skipped after the erase,
  // which leaves two sectors of two pages.
  EXPECT_EQ(programs() - before, 4u);  // sectors 0 and 5, two pages each
  EXPECT_EQ(chip().data()[0x30009], 0x00);
  EXPECT_EQ(chip().data()[0x3000A], 0x22);
  EXPECT_EQ(chip().data()[0x30000 + 5 * 512 + 3], 0x11);
  // The byte before the 0x11 run shares its sector and was programmed along with it, but as 0xFF,
  // which changes no bit.
  EXPECT_EQ(chip().data()[0x30000 + 5 * 512 + 2], 0xFF);
}

TEST_F(RawTest, ReadsSeeCachedWritesAndWritesCrossBlocks) {
  RawFile f = open("bootflash");
  std::vector<uint8_t> data(1500), back(1500);
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i);
  // Starts at 0xFD44, so 700 bytes fall into the first block and 800 into the second. Reading back
  // from the start makes the single cached block switch again.
  at(f, 0x10000 - 700);
  EXPECT_EQ(f.write(&f, data.data(), 1500), 1500);
  at(f, 0x10000 - 700);
  EXPECT_EQ(f.read(&f, back.data(), 1500), 1500);
  EXPECT_EQ(back, data);
  close(f);
  EXPECT_EQ(0, std::memcmp(chip().data() + 0x10000 - 700, data.data(), 1500));
  EXPECT_EQ(erases(), 0u);
}

TEST_F(RawTest, SeekTellAndArgumentChecks) {
  RawFile f = open("crashflash");
  // The rows depend on their order: each starts at the position the row before it left, and a
  // refused seek leaves the position alone. The end itself, 0x40000, is a valid position. LONG_MAX
  // and LONG_MIN from the current position must be refused without the sum overflowing.
  struct {
    long offset, origin;
    bool ok;
    long position;
  } cases[] = {
      {0, 0, true, 0},          {0x40000, 0, true, 0x40000}, {0x40001, 0, false, 0x40000}, {-1, 0, false, 0x40000},
      {-0x40000, 1, true, 0},   {-1, 1, false, 0},           {0x100, 1, true, 0x100},      {LONG_MAX, 1, false, 0x100},
      {LONG_MIN, 1, false, 0x100}, {0, 2, true, 0x40000},
      {-0x40000, 2, true, 0},   {1, 2, false, 0},            {-0x40001, 2, false, 0},      {0, 3, false, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.offset << " from " << c.origin);
    errno = 0;
    EXPECT_EQ(f.ioctl(&f, kRawSeek, c.offset, c.origin), c.ok ? 0 : -1);
    if (!c.ok) {
      EXPECT_EQ(errno, 22);
    }
    long position = -1;
    EXPECT_EQ(f.ioctl(&f, kRawTell, reinterpret_cast<intptr_t>(&position), 0), 0);
    EXPECT_EQ(position, c.position);
  }
  uint8_t b[4];
  errno = 0;
  EXPECT_EQ(f.ioctl(&f, 99, 0, 0), -1);
  EXPECT_EQ(errno, 22);
  EXPECT_EQ(f.read(&f, b, -1), -1);
  // The last accepted seek of the table led to 0, so four bytes are available here.
  EXPECT_EQ(f.read(&f, b, 4), 4);
  at(f, 0x40000 - 2);
  EXPECT_EQ(f.read(&f, b, 4), 2);  // up to the end
  // The short read stopped at the end of the region. A further read is an error and not a count of
  // 0.
  errno = 0;
  EXPECT_EQ(f.read(&f, b, 1), -1);  // nothing past it
  EXPECT_EQ(errno, 22);
  close(f);
}

TEST_F(RawTest, AccessModes) {
  uint8_t b[8] = {};
  RawFile ro = open("bootflash", kRawReadOnly);
  EXPECT_EQ(ro.read(&ro, b, 8), 8);
  errno = 0;
  EXPECT_EQ(ro.write(&ro, b, 8), -1);
  EXPECT_EQ(errno, 22);
  errno = 0;
  EXPECT_EQ(ro.ioctl(&ro, kRawErase, 0, 0), -1);
  EXPECT_EQ(errno, 22);
  close(ro);

  RawFile wo = open("bootflash", kRawWriteOnly);
  errno = 0;
  EXPECT_EQ(wo.read(&wo, b, 8), -1);
  EXPECT_EQ(errno, 22);
  // The read-only pass filled the buffer from erased flash. Zeros make the write visible on the
  // chip.
  std::memset(b, 0, sizeof b);
  EXPECT_EQ(wo.write(&wo, b, 8), 8);
  close(wo);
  EXPECT_EQ(chip().data()[0], 0x00);
  // Eight bytes touch one sector, and closing programs it as two pages.
  EXPECT_EQ(programs(), 2u);
}

TEST_F(RawTest, EraseIoctlErasesEveryBlockInOrder) {
  RawFile f = open("crashflash");
  const uint8_t b[3] = {1, 2, 3};
  EXPECT_EQ(f.write(&f, b, 3), 3);
  errno = 0;
  // The erase accepts only 0 as its argument. The refusal must leave the chip alone, as the erase
  // log below holds one pass only.
  EXPECT_EQ(f.ioctl(&f, kRawErase, 1, 0), -1);
  EXPECT_EQ(errno, 22);
  EXPECT_EQ(f.ioctl(&f, kRawErase, 0, 0), 0);
  EXPECT_EQ(chip().eraseLog(), (std::vector<uint32_t>{0x220000, 0x230000, 0x240000, 0x250000}));
  close(f);  // the forgotten write is not written back
  EXPECT_EQ(programs(), 0u);

  chip().faults().eraseFails = 1;
  RawFile g = open("crashflash");
  errno = 0;
  EXPECT_EQ(g.ioctl(&g, kRawErase, 0, 0), -1);
  EXPECT_EQ(errno, 5);
  close(g);
}

TEST_F(RawTest, FailedFlushOnABlockSwitchKeepsTheDataWithItsBlock) {
  RawFile f = open("bootflash");
  const uint8_t b[4] = {0xA0, 0xA1, 0xA2, 0xA3};
  EXPECT_EQ(f.write(&f, b, 4), 4);
  chip().faults().programFails = 1;
  // The seek succeeds because it only moves the position. The write after it needs another block,
  // and that is what forces the flush that fails.
  at(f, 0x10000);
  errno = 0;
  EXPECT_EQ(f.write(&f, b, 4), -1);
  EXPECT_EQ(errno, 5);

  // The cache still holds block 0; the retry lands there, not in the block the failed write wanted.
  EXPECT_EQ(f.ioctl(&f, kRawFlush, 0, 0), 0);
  EXPECT_EQ(0, std::memcmp(chip().data(), b, 4));
  EXPECT_EQ(chip().data()[0x10000], 0xFF);
  close(f);
}

TEST_F(RawTest, CacheCreationChecks) {
  errno = 0;
  EXPECT_EQ(blockCacheCreate(0, 0x10000, nullptr, 0x10000, nullptr), nullptr);
  EXPECT_EQ(errno, 6);
  // All four sizes are refused, while 512 is accepted further down: 256 is smaller than a sector
  // and 1000 is no multiple of one.
  for (uint32_t size : {0u, 256u, 1000u, 0x800000u}) {
    errno = 0;
    EXPECT_EQ(blockCacheCreate(0, 0x10000, g_device, size, nullptr), nullptr) << size;
    EXPECT_EQ(errno, 5);
  }

  // A region with its own allocators and a 512-byte block.
  struct Counting {
    int live = 0;
  } counting;
  // Lambdas without captures convert to plain function pointers, so the counter reaches them
  // through the context pointer given last.
  RawAllocators allocators = {
      [](size_t n, void* c) {
        ++static_cast<Counting*>(c)->live;
        return std::malloc(n);
      },
      [](void* p, void* c) {
        --static_cast<Counting*>(c)->live;
        std::free(p);
      },
      &counting};
  RawFile f;
  ASSERT_EQ(rawRegionOpen(f, 0x1000, 0x1000, g_device, 512, &allocators), 0);
  EXPECT_EQ(counting.live, 1);
  EXPECT_EQ(f.ioctl(&f, kRawAccessMode, kRawReadWrite, 0), 0);
  // With a 512-byte block the write spans two blocks: the first 512 bytes leave the cache on the
  // switch, the other 88 on close.
  const uint8_t b[600] = {};
  EXPECT_EQ(f.write(&f, b, 600), 600);
  close(f);
  // The region must give its memory back through the same allocators it took it from.
  EXPECT_EQ(counting.live, 0);
  EXPECT_EQ(chip().data()[0x1000 + 599], 0x00);
  EXPECT_EQ(dvrsOpenCount(), 0);
}

}  // namespace
}  // namespace flashtest
