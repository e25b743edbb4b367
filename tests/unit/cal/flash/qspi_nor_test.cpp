// The NOR driver against the chip models of every supported family.
#include <cstring>
#include <fstream>
#include <iterator>
#include <vector>

#include "flash_fixture.h"

using cal::flash::QspiDevice;
using flashtest::printed;

namespace flashtest {
namespace {

// Neighbouring bytes differ by 7, modulo 256, so a shifted or swapped byte shows up. The sequence
// repeats after 256 bytes, the size of a page.
std::vector<uint8_t> pattern(size_t n, uint8_t seed) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(seed + i * 7);
  return v;
}

// Reads the model's registers directly, not through the driver. Macronix and ISSI keep quad enable
// in status bit 0x40, the other families in configuration bit 0x02.
bool quadOn(sim::nor::Chip& c) {
  sim::nor::Registers r = c.registers();
  switch (c.type().family) {
    case sim::nor::Family::Macronix:
    case sim::nor::Family::Issi:
      return r.status & 0x40;
    default:
      return r.config & 0x02;
  }
}

struct IdCase {
  const char* part;
  sim::nor::Registers initial;  // at power-up
  const char* printedName;      // null: the family prints none
  const char* family;
};

class Identification : public FlashTest, public ::testing::WithParamInterface<IdCase> {};

TEST_P(Identification, NamesTheChipAndLeavesItInQuadMode) {
  const IdCase& c = GetParam();
  sim::qspi::BoardConfig config = parts(c.part);
  // Set before boot(), because the board is built from this configuration there.
  config.initial0 = c.initial;
  boot(config);
  QspiDevice& dev = probed();
  ASSERT_NE(dev.driver, nullptr);
  EXPECT_STREQ(dev.driver->family, c.family);
  // Compares the size the driver worked out with the size of the model, so the table needs no
  // capacity column.
  EXPECT_EQ(dev.chip.capacity(), chip().size());
  if (c.printedName) {
    EXPECT_NE(printed().find(c.printedName), std::string::npos) << printed();
  }
  EXPECT_TRUE(quadOn(chip()));

  // Quad I/O reads only work with quad mode on and the default latency.
  std::vector<uint8_t> data = pattern(700, 3), back(700);
  // 700 bytes from 0x12345 take four page programs: 187 up to 0x12400, then 256, 256 and a last
  // single byte at 0x12600.
  ASSERT_EQ(dev.driver->program(dev, 0x12345, data.data(), data.size()), 0) << printed();
  ASSERT_EQ(dev.driver->read(dev, 0x12345, back.data(), back.size()), 0);
  EXPECT_EQ(back, data);
}

const sim::nor::Registers kQuadOff{};
// The rows mix chips with quad mode off, chips with the latency bits 0x40 or 0xC0 set, and chips
// that already have quad mode on. Test names must be unique and S25FL128S appears twice, so the
// name ends in the row's index.
INSTANTIATE_TEST_SUITE_P(
    Families, Identification,
    ::testing::Values(IdCase{"MX25L3233F", kQuadOff, "Macronix 25L3233 Detected\n", "Macronix"},
                      IdCase{"MX25L6433F", {0x00, 0x40, 0}, "Macronix 25L6433 Detected\n", "Macronix"},
                      IdCase{"MX25L12833F", {0x40, 0xC0, 0}, "Macronix 25L128s33 Detected\n", "Macronix"},
                      IdCase{"MX25L25645G", kQuadOff, "Macronix 25L256s33 Detected\n", "Macronix"},
                      IdCase{"S25FL128S", kQuadOff, nullptr, "second family"},
                      IdCase{"S25FL128S", {0x00, 0xC0, 0}, nullptr, "second family"},
                      IdCase{"IS25LP128", kQuadOff, "ISSI IS25LP128 Detected\n", "ISSI"},
                      IdCase{"IS25LP256", {0x40, 0, 0}, "ISSI IS25LP256 Detected\n", "ISSI"},
                      IdCase{"W25Q128JV", {0x1C, 0x00, 0x04}, "Winbond W25Q128JV Detected\n", "Winbond"},
                      IdCase{"W25Q256JV", kQuadOff, "Winbond W25Q256JV Detected\n", "Winbond"}),
    [](const auto& info) { return std::string(info.param.part) + "_" + std::to_string(info.index); });

TEST_F(FlashTest, QuadSetUpDetails) {
  // Macronix: latency bits cleared together with quad enable in one status/configuration write.
  sim::qspi::BoardConfig config = parts("MX25L12833F");
  // Both latency bits are set and quad enable is clear, so the probe has to change the two
  // registers at once.
  config.initial0 = {0x00, 0xC0, 0};
  boot(config);
  probed();
  EXPECT_EQ(chip().registers().status & 0x40, 0x40);
  EXPECT_EQ(chip().registers().config & 0xC0, 0);

  // Winbond: block protection dropped, quad enable set, write-protect selection cleared and printed.
  config = parts("W25Q128JV");
  // The values hold protection bits 0x1C in status, 0x40 in configuration, and 0x64 in the third
  // register, where clearing 0x04 gives the printed 0x60. The part differs from the one above, so
  // boot() starts a new image.
  config.initial0 = {0x1C, 0x40, 0x64};
  boot(config);
  probed();
  EXPECT_EQ(chip().registers().status & 0xFC, 0);
  // Compared as a whole, so any other bit left over from 0x40 would fail here as well.
  EXPECT_EQ(chip().registers().config, 0x02);  // complement protection and register lock cleared too
  EXPECT_NE(printed().find(" status reg 3 0x60\n"), std::string::npos) << printed();
  // Already set up: the registers are only read.
  boot(parts("W25Q128JV"));
  // The part is the same, so boot() kept the chip's files and its registers carry over. boot()
  // also cleared the printed text, so the 0x60 line below comes from this second probe.
  probed();
  EXPECT_NE(printed().find(" status reg 3 0x60\n"), std::string::npos) << printed();
}

TEST_F(FlashTest, RegisterWriteThatDoesNotVerifyFailsTheProbe) {
  for (const char* part : {"MX25L25645G", "S25FL128S", "IS25LP128", "W25Q256JV"}) {
    SCOPED_TRACE(part);
    boot(parts(part));
    // Injected between boot() and the probe, since the probe is what writes the registers. That is
    // why installed() is used here: probed() would expect success.
    chip().faults().registerWritesIgnored = 1000;
    QspiDevice& dev = installed();
    EXPECT_EQ(cal::flash::qspiProbe(dev), -2);
    // A failed probe must leave no driver behind, or a caller could use a chip that is not in quad
    // mode.
    EXPECT_EQ(dev.driver, nullptr);
    EXPECT_FALSE(quadOn(chip()));
  }
}

TEST_F(FlashTest, ProbeOfAnEmptyBusFindsNothing) {
  boot(parts("W25Q128JV"));
  QspiDevice& dev = installed(1);  // no upper chip: the bus reads 0xFF
  // Setting up the controller succeeds without a chip; the probe is the step that notices the
  // empty slot.
  EXPECT_EQ(cal::flash::qspiProbe(dev), -2);
  EXPECT_EQ(cal::flash::qspiProbeCapacity(dev), 0u);
  // The same query on the fitted chip gives 16 MiB, so the 0 above comes from the empty slot and
  // not from a query that fails everywhere.
  EXPECT_EQ(cal::flash::qspiProbeCapacity(installed(0)), 16u << 20);
}

class DataPath : public FlashTest, public ::testing::WithParamInterface<const char*> {};

TEST_P(DataPath, ProgramsSplitAtPagesReadsAndErases) {
  boot(parts(GetParam()));
  QspiDevice& dev = probed();
  const auto& d = *dev.driver;

  // Unaligned program across four pages: one page program per piece, none wrapping.
  std::vector<uint8_t> data = pattern(600, 11);
  // 600 bytes from 0x201F0 split into 16 up to the page end, 256, 256 and 72, which gives the four
  // logged start addresses.
  ASSERT_EQ(d.program(dev, 0x201F0, data.data(), data.size()), 0);
  EXPECT_EQ(chip().programLog(), (std::vector<uint32_t>{0x201F0, 0x20200, 0x20300, 0x20400}));
  EXPECT_EQ(0, std::memcmp(chip().data() + 0x201F0, data.data(), data.size()));
  // The bytes on either side of the range stay erased, so neither end spilled over.
  EXPECT_EQ(chip().data()[0x201EF], 0xFF);
  EXPECT_EQ(chip().data()[0x201F0 + 600], 0xFF);

  // Programming only clears bits.
  const uint8_t zeros[2] = {0x0F, 0xF0};
  // The pattern starts with 0x0B and 0x12. Programming 0x0F and 0xF0 over them leaves 0x0B and
  // 0x10: a result bit is 1 where both the old and the new value have it.
  ASSERT_EQ(d.program(dev, 0x201F0, zeros, 2), 0);
  EXPECT_EQ(chip().data()[0x201F0], data[0] & 0x0F);
  EXPECT_EQ(chip().data()[0x201F1], data[1] & 0xF0);

  // Sector, word and byte operations.
  std::vector<uint8_t> sector(512);
  ASSERT_EQ(d.readSector(dev, 0x20200, sector.data()), 0);
  EXPECT_EQ(0, std::memcmp(sector.data(), chip().data() + 0x20200, 512));
  std::vector<uint8_t> two(1024);
  EXPECT_EQ(d.readSectors(dev, 0x20000, two.data(), 2), 0);
  EXPECT_EQ(0, std::memcmp(two.data(), chip().data() + 0x20000, 1024));
  // A count of zero is refused with -1; it is not treated as an empty success.
  EXPECT_EQ(d.readSectors(dev, 0x20000, two.data(), 0), -1);
  // Only the last 16 bytes of this sector, from 0x201F0, were programmed, and they are enough to
  // make it not erased. Block 0x30000 is checked before the writes below reach it.
  EXPECT_EQ(d.sectorErased(dev, 0x20000), 0);
  EXPECT_EQ(d.sectorErased(dev, 0x30000), 1);

  // Words are stored with the high byte first: 0x12 at 0x30000, 0x78 at 0x30003.
  ASSERT_EQ(d.programWord(dev, 0x30000, 0x12345678), 0);
  EXPECT_EQ(chip().data()[0x30000], 0x12);
  EXPECT_EQ(chip().data()[0x30003], 0x78);
  uint32_t word = 0;
  ASSERT_EQ(d.readWord(dev, 0x30000, &word), 0);
  EXPECT_EQ(word, 0x12345678u);
  // The argument is ANDed with the stored byte, so it names the bits to keep: 0x34 and 0x0F leave
  // 0x04.
  ASSERT_EQ(d.clearBits(dev, 0x30001, 0x0F), 0);
  // Byte 0x30006 is the third of the word at 0x30004, so the erased word reads back as 0xFFFFA5FF.
  ASSERT_EQ(d.replaceByte(dev, 0x30006, 0xA5), 0);
  uint8_t byte = 0;
  ASSERT_EQ(d.readByte(dev, 0x30001, &byte), 0);
  EXPECT_EQ(byte, 0x04);
  ASSERT_EQ(d.readWord(dev, 0x30004, &word), 0);
  EXPECT_EQ(word, 0xFFFFA5FFu);

  // 32-byte units: the second family only.
  if (d.programUnit) {
    // The unit covers 0x30020 to 0x3003F. It is checked as erased before and as used after, and
    // the byte at 0x30040 must stay untouched.
    EXPECT_EQ(d.unitErased(dev, 0x30020), 1);
    ASSERT_EQ(d.programUnit(dev, 0x30020, data.data()), 0);
    EXPECT_EQ(0, std::memcmp(chip().data() + 0x30020, data.data(), 32));
    EXPECT_EQ(chip().data()[0x30040], 0xFF);
    EXPECT_EQ(d.unitErased(dev, 0x30020), 0);
  } else {
    // The two unit operations are present or absent together, so a caller may test either pointer.
    EXPECT_EQ(d.unitErased, nullptr);
  }

  // Block erase: the whole 64 KiB block holding the address, nothing around it.
  ASSERT_EQ(d.eraseBlock(dev, 0x20123), 0);
  EXPECT_EQ(chip().eraseLog(), std::vector<uint32_t>{0x20000});
  for (uint32_t a = 0x20000; a < 0x30000; ++a) ASSERT_EQ(chip().data()[a], 0xFF) << a;
  // The first byte after the block still has the high byte of the word written earlier.
  EXPECT_EQ(chip().data()[0x30000], 0x12);
  // Each lock was matched by an unlock across all the operations above.
  EXPECT_EQ(platformState().depth, 0);
}

INSTANTIATE_TEST_SUITE_P(Families, DataPath,
                         ::testing::Values("MX25L25645G", "MX25L3233F", "S25FL128S", "IS25LP256", "W25Q256JV"));

TEST_F(FlashTest, ChipEraseAndBitFlipsOnRead) {
  boot(parts("IS25LP128"));
  QspiDevice& dev = probed();
  std::vector<uint8_t> data = pattern(16, 1), back(16);
  // On this 16 MiB chip 0xFFFF00 is the start of the last page, so the chip erase is checked near
  // the far end.
  ASSERT_EQ(dev.driver->program(dev, 0xFFFF00, data.data(), data.size()), 0);
  // The flip alters what is read, not what is stored. Byte 3 of the pattern is 0x16 and comes back
  // as 0x06, while byte 4 is unchanged.
  chip().faults().readFlips[0xFFFF03] = 0x10;
  ASSERT_EQ(dev.driver->read(dev, 0xFFFF00, back.data(), back.size()), 0);
  EXPECT_EQ(back[3], data[3] ^ 0x10);
  EXPECT_EQ(back[4], data[4]);
  chip().faults().readFlips.clear();
  ASSERT_EQ(dev.driver->chipErase(dev), 0);
  EXPECT_EQ(chip().data()[0xFFFF00], 0xFF);
  // A chip erase is logged as a single erase at address 0.
  EXPECT_EQ(chip().eraseLog(), std::vector<uint32_t>{0});
}

TEST_F(FlashTest, ExtendedAddressAbove16MiB) {
  boot(parts("W25Q256JV"));
  QspiDevice& dev = probed();
  const uint8_t hi[2] = {0xA1, 0xA2}, lo[2] = {0xB1, 0xB2};
  // 0x1000000 is 16 MiB, where the low 24 address bits are all zero. The extended register
  // supplies the 1 above them.
  ASSERT_EQ(dev.driver->program(dev, 0x1000000, hi, 2), 0);
  EXPECT_EQ(chip().ear(), 1);
  ASSERT_EQ(dev.driver->program(dev, 0xFFFFFE, lo, 2), 0);
  EXPECT_EQ(chip().ear(), 0);
  EXPECT_EQ(chip().data()[0x1000000], 0xA1);
  EXPECT_EQ(chip().data()[0xFFFFFE], 0xB1);
  // Without the extended register the first program would have landed here, so this byte has to
  // stay erased.
  EXPECT_EQ(chip().data()[0x0000000], 0xFF);

  // A read across the 16 MiB line takes both halves.
  uint8_t back[4] = {};
  // Two bytes come from 0xFFFFFE with the register at 0 and two from 0x1000000 with it at 1.
  ASSERT_EQ(dev.driver->read(dev, 0xFFFFFE, back, 4), 0);
  EXPECT_EQ(back[1], 0xB2);
  EXPECT_EQ(back[2], 0xA1);

  // The register value is cached: reads on the same side do not touch it.
  uint64_t accesses = chip().earAccesses();
  // The read before ended above the line, so the register is already 1 and 0x1800000 needs no
  // switch.
  ASSERT_EQ(dev.driver->read(dev, 0x1800000, back, 2), 0);
  EXPECT_EQ(chip().earAccesses(), accesses);
  ASSERT_EQ(dev.driver->read(dev, 0x10, back, 2), 0);
  EXPECT_EQ(chip().earAccesses(), accesses + 2);  // one switch: write and read back
  ASSERT_EQ(dev.driver->read(dev, 0x20, back, 2), 0);
  EXPECT_EQ(chip().earAccesses(), accesses + 2);

  // 0x2000000 is the first address past 32 MiB; it is refused and not wrapped round to 0.
  EXPECT_EQ(dev.driver->read(dev, 0x2000000, back, 1), -2);
  EXPECT_NE(printed().find("ERROR: address above 0x01FFFFFF (02000000). That won't work with the EAR based driver.\n"),
            std::string::npos);
}

TEST_F(FlashTest, SmallChipsNeverTouchTheExtendedAddressRegister) {
  for (const char* part : {"MX25L12833F", "IS25LP128", "W25Q128JV", "S25FL128S"}) {
    SCOPED_TRACE(part);
    boot(parts(part));
    QspiDevice& dev = probed();
    uint8_t b[600];
    std::memset(b, 0x5A, sizeof b);
    ASSERT_EQ(dev.driver->program(dev, 0xFFFF00, b, 256), 0);
    // 600 bytes from 0xFFFE00 run 88 past the 16 MiB end. Even this read must leave the extended
    // register alone.
    ASSERT_EQ(dev.driver->read(dev, 0xFFFE00, b, sizeof b), 0);
    ASSERT_EQ(dev.driver->eraseBlock(dev, 0xFF0000), 0);
    EXPECT_EQ(chip().earAccesses(), 0u);
  }
}

TEST_F(FlashTest, KernelFreePathReadsTheExtendedAddressAgain) {
  boot(parts("MX25L25645G"));
  QspiDevice& dev = probed();
  uint8_t b[2];
  // Leaves the chip's register at 1, so the kernel-free reads below find it right and need no
  // switch.
  ASSERT_EQ(dev.driver->read(dev, 0x1000000, b, 2), 0);
  ASSERT_EQ(chip().ear(), 1);

  cal::flash::qspiInstallKernelFree(dev, 0);
  ASSERT_EQ(cal::flash::qspiInitialise(dev), 0);
  uint64_t accesses = chip().earAccesses();
  // Cleared after the set-up, so the zero checked below covers just the two reads.
  platformState().sleeps = 0;
  ASSERT_EQ(dev.driver->read(dev, 0x1000000, b, 2), 0);
  ASSERT_EQ(dev.driver->read(dev, 0x1000000, b, 2), 0);
  // Two reads make two accesses. The ordinary path would make none here, as it trusts its cached
  // value.
  EXPECT_EQ(chip().earAccesses(), accesses + 2);  // read back each time, no switch
  EXPECT_EQ(platformState().sleeps, 0u);
}

TEST_F(FlashTest, UpperChipThroughTheUpperMemorySelect) {
  boot(parts("W25Q128JV", "MX25L25645G"));
  QspiDevice& lower = probed(0);
  QspiDevice& upper = probed(1);
  EXPECT_EQ(upper.chip.capacity(), 32u << 20);
  const uint8_t a[2] = {0x11, 0x22}, b[2] = {0x33, 0x44};
  // Both chips are written at the same offset with different bytes, so a wrong chip select would
  // show as swapped or mixed data.
  ASSERT_EQ(upper.driver->program(upper, 0x1000, a, 2), 0);
  ASSERT_EQ(lower.driver->program(lower, 0x1000, b, 2), 0);
  EXPECT_EQ(chip(1).data()[0x1000], 0x11);
  EXPECT_EQ(chip(0).data()[0x1000], 0x33);
  uint8_t back[2];
  ASSERT_EQ(upper.driver->read(upper, 0x1000, back, 2), 0);
  EXPECT_EQ(back[1], 0x22);
}

TEST_F(FlashTest, WriteRestrictionBlocksWriters) {
  using Op = int (*)(QspiDevice&);
  // The lambdas capture nothing, so they convert to plain function pointers. Each reaches the
  // restriction by a different driver operation.
  const Op writers[] = {
      [](QspiDevice& d) {
        const uint8_t b[1] = {0};
        return d.driver->program(d, 0, b, 1);
      },
      [](QspiDevice& d) { return d.driver->eraseBlock(d, 0); },
      [](QspiDevice& d) { return d.driver->clearBits(d, 0, 0); },  // nested inside a read-modify-write
      [](QspiDevice& d) { return d.driver->chipErase(d); },
  };
  for (Op writer : writers) {
    boot(parts("MX25L25645G"));
    // A new boot for each writer clears the printed text and gives a new board, so the counts
    // below belong to this writer alone.
    QspiDevice& dev = probed();
    ASSERT_EQ(dev.driver->restrictWrite(dev), 0);
    EXPECT_THROW(writer(dev), Blocked);
    // The depth at blocking starts at -1, so a 0 shows both that the writer reached the block and
    // that it held no lock there.
    EXPECT_EQ(platformState().depthAtBlock, 0);  // the lock was given back at every level before blocking
    EXPECT_EQ(count("Write access is restricted, calling thread is going to be blocked\n"), 1u);
    // Neither a program nor an erase reached the chip before the writer blocked.
    EXPECT_EQ(chip().programs() + chip().erases(), 0u);
  }
  // Readers go on.
  boot(parts("MX25L25645G"));
  QspiDevice& dev = probed();
  ASSERT_EQ(dev.driver->restrictWrite(dev), 0);
  uint8_t r;
  EXPECT_EQ(dev.driver->readByte(dev, 0, &r), 0);
  // Identification clears the flag; the second family has no restriction at all.
  EXPECT_EQ(cal::flash::qspiProbe(dev), 0);
  EXPECT_FALSE(dev.writeRestricted);
  boot(parts("S25FL128S"));
  // The pointer is null and not a function that does nothing, so a caller has to test it first.
  EXPECT_EQ(probed().driver->restrictWrite, nullptr);
}

struct FailCase {
  const char* name;
  const char* part;
  void (*inject)(sim::nor::Faults&);
  bool erase;  // else a program
  int result;
  // Exact counts, so a line printed too often fails too. A count of 0 demands that the text is
  // absent, as in LatchSetsOnRetry, where two refused latches are followed by a success.
  std::vector<std::pair<std::string, size_t>> lines;  // text, times printed
};

class Failures : public FlashTest, public ::testing::WithParamInterface<FailCase> {};

TEST_P(Failures, AreReportedAndReturned) {
  const FailCase& c = GetParam();
  boot(parts(c.part));
  QspiDevice& dev = probed();
  // The probe's own output is dropped, and the fault is injected after it, so the lines counted
  // come from the one operation under test.
  printed().clear();
  c.inject(chip().faults());
  const uint8_t data[4] = {1, 2, 3, 4};
  int r = c.erase ? dev.driver->eraseBlock(dev, 0x40000) : dev.driver->program(dev, 0x40000, data, 4);
  EXPECT_EQ(r, c.result) << printed();
  for (const auto& [text, times] : c.lines) EXPECT_EQ(count(text), times) << text << "\n---\n" << printed();
  // The error paths must release the lock as well.
  EXPECT_EQ(platformState().depth, 0);

  // The chip is usable again afterwards.
  chip().faults() = sim::nor::Faults{};
  // The erase comes first because a failed program may have left bits cleared, which programming
  // alone cannot set again.
  EXPECT_EQ(dev.driver->eraseBlock(dev, 0x40000), 0) << printed();
  EXPECT_EQ(dev.driver->program(dev, 0x40000, data, 4), 0) << printed();
  EXPECT_EQ(chip().data()[0x40003], 4);
}

// Refusing the latch 100 times outlasts the ten tries, so ten retry lines come before the final
// failure. ISSI keeps quad enable in status, hence sr=0x42, quad 0x40 plus latch 0x02, where
// Winbond shows just 0x2. The Spansion part returns -2 for a failed program and -3 for a failed
// erase, with no line expected. A slowdown of 16.7 brings two warnings and then success, while
// 1000 ends in a timeout.
INSTANTIATE_TEST_SUITE_P(
    Driver, Failures,
    ::testing::Values(
        FailCase{"LatchNeverSets", "IS25LP128", [](sim::nor::Faults& f) { f.wrenIgnored = 100; }, false, -1,
                 {{"write_enable: WEL bit not set after WREN command, WREN will be retried\n", 10},
                  {"write_enable: Failed to set WEL after 10 tries\n", 1},
                  {" write_enable: Failed\n", 1}}},
        FailCase{"LatchSetsOnRetry", "W25Q128JV", [](sim::nor::Faults& f) { f.wrenIgnored = 2; }, true, 0,
                 {{"write_enable: WEL bit not set after WREN command, WREN will be retried\n", 2},
                  {"write_enable: Failed", 0}}},
        FailCase{"MacronixProgramFail", "MX25L25645G", [](sim::nor::Faults& f) { f.programFails = 1; }, false, -1,
                 {{" check_after_erase_program: E_FAIL or P_FAIL set! 0x20\n", 1},
                  {" 4PP: check_after_erase_program failed -1\n", 1}}},
        FailCase{"MacronixEraseFail", "MX25L12833F", [](sim::nor::Faults& f) { f.eraseFails = 1; }, true, -1,
                 {{" check_after_erase_program: E_FAIL or P_FAIL set! 0x40\n", 1},
                  {" BE: check_after_erase_program failed -1\n", 1}}},
        FailCase{"IssiProgramLeavesLatch", "IS25LP256", [](sim::nor::Faults& f) { f.programFails = 1; }, false, -1,
                 {{" wait_program_to_complete(): operation failed, WIP is cleared but WEL is set: sr=0x42", 1},
                  {" 4PP: wait_program_to_complete failed -1\n", 1}}},
        FailCase{"WinbondEraseLeavesLatch", "W25Q256JV", [](sim::nor::Faults& f) { f.eraseFails = 1; }, true, -1,
                 {{" wait_erase_to_complete(): operation failed, WIP is cleared but WEL is set: sr=0x2, "
                   "wait_count=2000",
                   1},
                  {" BE: wait_erase_to_complete failed -1\n", 1}}},
        FailCase{"SpansionProgramError", "S25FL128S", [](sim::nor::Faults& f) { f.programFails = 1; }, false, -2,
                 {}},
        FailCase{"SpansionEraseError", "S25FL128S", [](sim::nor::Faults& f) { f.eraseFails = 1; }, true, -3, {}},
        FailCase{"BusyThatNeverClearsIsAnError", "IS25LP128", [](sim::nor::Faults& f) { f.slowdown = 1000; }, true, -1,
                 {{" wait_erase_to_complete(): operation timed out, the status never cleared", 1},
                  {" BE: wait_erase_to_complete failed -1\n", 1}}},
        FailCase{"SpansionBusyThatNeverClearsIsAnError", "S25FL128S",
                 [](sim::nor::Faults& f) { f.slowdown = 3000; }, true, -1,
                 {{" wait: operation timed out, the status never cleared", 1}}},
        FailCase{"SlowEraseStillCompletes", "IS25LP128", [](sim::nor::Faults& f) { f.slowdown = 16.7; }, true, 0,
                 {{" wait_erase_to_complete(): operation took longer than expected, will continue to wait", 2},
                  {" wait_erase_to_complete(): operation took longer than expected, but completed successfully", 1}}}),
    [](const auto& info) { return std::string(info.param.name); });

// Failures of the bus and of the extended-address register, each with the driver's message.
TEST_F(FlashTest, TransportAndExtendedAddressFailures) {
  struct Case {
    const char* part;
    void (*inject)(FlashTest&);
    int (*op)(QspiDevice&);
    int result;
    const char* message;
  };
  // Writes to the clock register count only while the block is unlocked, so the write of 0 to
  // 0x14C sits between the unlock and lock keys.
  auto clockOff = [](FlashTest&) {
    sim::Bus::instance().write(sim::slcr::kBase + sim::slcr::kUnlock, sim::slcr::kUnlockKey, 4);
    sim::Bus::instance().write(sim::slcr::kBase + 0x14C, 0, 4);
    sim::Bus::instance().write(sim::slcr::kBase + sim::slcr::kLock, sim::slcr::kLockKey, 4);
  };
  auto readLow = [](QspiDevice& d) {
    uint8_t b[8];
    return d.driver->read(d, 0x100, b, sizeof b);
  };
  // The address is above 16 MiB, so the driver must switch the extended register before it can
  // read.
  auto readHigh = [](QspiDevice& d) {
    uint8_t b[8];
    return d.driver->read(d, 0x1000100, b, sizeof b);
  };
  auto program = [](QspiDevice& d) {
    const uint8_t b[1] = {0};
    return d.driver->program(d, 0x100, b, 1);
  };
  // With the clock off, the 16 MiB Winbond part fails in the read itself, but the 32 MiB Macronix
  // part fails earlier, on reading its extended register. The last two rows break the switch to
  // the upper half: once because the register write does not take, once because the write latch
  // does not set.
  const Case cases[] = {
      {"W25Q128JV", clockOff, readLow, -2, " read_data: transfer error! -2\n"},
      {"MX25L25645G", clockOff, readLow, -2, "get_ear() failed! ret=-2\n"},
      {"IS25LP128", clockOff, program, -2, " wait_program_or_erase_to_complete(): read_sr() failed: ret=-2, wait_count=0"},
      {"W25Q256JV", [](FlashTest& t) { t.chip().faults().registerWritesIgnored = 1000; }, readHigh, -2,
       "ERROR: switch_ear() timed out, timeout: 1000, ret: 0!\nswitch_ear() failed! ret=-2\n"},
      {"MX25L25645G", [](FlashTest& t) { t.chip().faults().wrenIgnored = 100; }, readHigh, -2, "Write ear failed\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    boot(parts(c.part));
    QspiDevice& dev = probed();
    printed().clear();
    // The probe needs a working bus and chip, so the failure is injected after it.
    c.inject(*this);
    EXPECT_EQ(c.op(dev), c.result);
    EXPECT_NE(printed().find(c.message), std::string::npos) << printed();
    EXPECT_EQ(platformState().depth, 0);
  }
}

TEST_F(FlashTest, PartsFromTheBoardDirectory) {
  EXPECT_EQ(sim::qspi::board_config().part0, "MX25L25645G");  // no file: the defaults
  // One part per line, with none for an empty slot. The temporary stream closes at the end of this
  // statement, so the file is complete before it is read.
  std::ofstream(dir_ / "qspi-parts") << "W25Q128JV\nnone\n";
  sim::qspi::BoardConfig config = sim::qspi::board_config();
  EXPECT_EQ(config.part0, "W25Q128JV");
  EXPECT_EQ(config.part1, "");
  boot(config);
  // An empty part name gives no chip model, so chip(1) of the fixture must not be used here.
  EXPECT_EQ(board_->chip(1), nullptr);
  EXPECT_STREQ(probed().driver->family, "Winbond");
}

struct ClockCase {
  uint32_t wanted;
  // Expected result. With the 1 GHz PLL, hz is 1000000000 / divider / baud, rounded down: 7 and 16
  // give 8928571.
  uint32_t divider, baud, configWord, hz;
};

// The baud rate sits in the configuration word as a field of step 8 above 0x800844C1, with baud 2
// << field: 0x800844D9 is 0x18 higher, so field 3 and baud 16. At the 70 MHz cap, divider 7 with
// baud 2 would give 71.4 MHz, so 8 is taken. One hertz below 62.5 MHz moves on to 9. Divider 10
// would give 100 MHz, below the reference, so slower clocks need a larger baud.
TEST(QspiClock, SettingsForWantedFrequencies) {
  // PLL 1 GHz, reference 108.33 MHz: dividers 1..9 keep the controller clock at or above the reference.
  const ClockCase cases[] = {
      {133000000, 8, 2, 0x800844C1, 62500000},  // capped at 70 MHz
      {108000000, 8, 2, 0x800844C1, 62500000},
      {84000000, 8, 2, 0x800844C1, 62500000},
      {62500000, 8, 2, 0x800844C1, 62500000},
      {62499999, 9, 2, 0x800844C1, 55555555},
      {50000000, 5, 4, 0x800844C9, 50000000},
      {10000000, 7, 16, 0x800844D9, 8928571},
      {1000000, 8, 128, 0x800844F1, 976562},
      {100000, 0, 0, 0, 0},  // below the slowest setting
  };
  for (const ClockCase& c : cases) {
    SCOPED_TRACE(c.wanted);
    cal::flash::QspiClockSetting s = cal::flash::qspiClockFor(c.wanted, 108333333, 1000000000);
    EXPECT_EQ(s.hz, c.hz);
    EXPECT_EQ(s.divider, c.divider);
    EXPECT_EQ(s.baud, c.baud);
    EXPECT_EQ(s.configWord, c.configWord);
    // A refused frequency has no divider word to check. For divider 8 the word is 0x801.
    if (c.hz) {
      EXPECT_EQ(s.dividerWord, (c.divider << 8) | 1);
    }
  }
}

TEST_F(FlashTest, ControllerSetUpClockAndRegisterDump) {
  boot(parts("MX25L25645G"));
  QspiDevice& dev = installed();
  EXPECT_NE(printed().find("QSPI Clock=62MHz\n"), std::string::npos) << printed();
  // Divider 8 in the bits from 8 up, plus the enable bit: the word for 62.5 MHz, which is printed
  // cut down to 62.
  EXPECT_EQ(slcr_->value(0x14C), 0x801u);
  // No write was ignored, so the driver unlocked the block before writing, and the next check
  // shows that it locked it again.
  EXPECT_EQ(slcr_->ignoredWrites(), 0u);
  EXPECT_TRUE(slcr_->locked());
  EXPECT_EQ(dev.ops->referenceClock(dev), 62500000u);
  EXPECT_EQ(board_->controller().serialClockHz(), 62500000u);
  // 100 kHz is below the slowest setting, so it is refused.
  EXPECT_EQ(dev.ops->setClock(dev, 100000), -1);
  EXPECT_EQ(dev.ops->setChipSelect(dev, 2), -1);
  // The refused select 2 left chip 0 selected.
  EXPECT_EQ(dev.ops->getChipSelect(dev), 0);

  // A second set-up in the same boot changes nothing.
  printed().clear();
  EXPECT_EQ(cal::flash::qspiInitialise(dev), 0);
  EXPECT_EQ(printed(), "");

  dev.ops->registerDump(dev);
  // Position 0 means that the dump starts with the ruler, with nothing printed before it.
  EXPECT_EQ(printed().find("\n-------------------------\n"), 0u);
  EXPECT_NE(printed().find("LQSPI_CFG_REG      0x40000000\n"), std::string::npos) << printed();
  EXPECT_NE(printed().find("MOD_ID_REG         0x01090101\n"), std::string::npos);

  // Small transfers and queue transfers agree on the identification bytes.
  uint8_t tx[4] = {0x9F, 0, 0, 0}, rx[4] = {};
  // The byte received while the command 0x9F goes out carries no identification, so the maker's
  // 0xC2 is in rx[1] and the size code 0x19 in rx[3].
  ASSERT_EQ(dev.ops->transferSmall(dev, tx, rx, 4), 0);
  EXPECT_EQ(rx[1], 0xC2);
  EXPECT_EQ(rx[3], 0x19);
  uint8_t rx3[3] = {};
  // Three bytes into a buffer of exactly three: a length that does not fill a 32-bit word.
  ASSERT_EQ(dev.ops->transferSmall(dev, tx, rx3, 3), 0);
  EXPECT_EQ(rx3[2], 0x20);
  std::vector<uint8_t> longTx(300, 0), longRx(300, 0);
  longTx[0] = 0x9F;
  // 299 is 74 words and 3 bytes, so the queue transfer ends in a partial word as well.
  ASSERT_EQ(dev.ops->transfer(dev, longTx.data(), longRx.data(), 299), 0);
  EXPECT_EQ(longRx[1], 0xC2);
  EXPECT_EQ(longRx[298], 0x00);
}

// Reads the image file itself, so a result does not depend on the driver or the model. Bytes past
// the end of the file stay 0.
std::vector<uint8_t> fileBytes(const std::filesystem::path& p, size_t at, size_t n) {
  std::ifstream f(p, std::ios::binary);
  f.seekg(static_cast<std::streamoff>(at));
  std::vector<uint8_t> v(n);
  f.read(reinterpret_cast<char*>(v.data()), static_cast<std::streamsize>(n));
  return v;
}

TEST_F(FlashTest, PowerCutLeavesThePartialStateForTheNextBoot) {
  boot(parts("MX25L25645G"));
  QspiDevice& dev = probed();
  std::vector<uint8_t> data(256, 0x00);
  ASSERT_EQ(dev.driver->program(dev, 0x10000, data.data(), 256), 0);
  // The two pages lie in the same 64 KiB block, at offsets 0 and 0xC000, so a partial erase can
  // reach one and not the other.
  ASSERT_EQ(dev.driver->program(dev, 0x1C000, data.data(), 256), 0);

  // Cut during the second operation from now: the erase of a programmed block.
  chip().faults().powerCutAt = 2;
  // A quarter of the block is 0x4000 bytes, so the erase covers 0x10000 to 0x13FFF and stops well
  // before 0x1C000.
  chip().faults().cutFraction = 0.25;
  try {
    // 100 bytes inside one page make a single operation, which leaves the erase as the second one.
    dev.driver->program(dev, 0x20000, data.data(), 100);  // first operation: completes
    dev.driver->eraseBlock(dev, 0x10000);
    FAIL() << "no power cut";
  } catch (const sim::BootEnded& e) {
    // The exception is caught by hand because its reason is checked too, not just its type.
    EXPECT_EQ(e.how, sim::BootEnd::PowerLoss);
  }
  // The board must be gone before its image file is read.
  powerOff();
  const std::filesystem::path image = dir_ / "qspi0.img";
  EXPECT_EQ(fileBytes(image, 0x10000, 256), std::vector<uint8_t>(256, 0xFF));  // in the erased quarter
  EXPECT_EQ(fileBytes(image, 0x1C000, 256), std::vector<uint8_t>(256, 0x00));  // not reached
  EXPECT_EQ(fileBytes(image, 0x20000, 100), std::vector<uint8_t>(100, 0x00));

  // A page program cut half-way, on the next boot.
  boot(parts("MX25L25645G"));
  QspiDevice& again = probed();
  std::vector<uint8_t> back(256);
  ASSERT_EQ(again.driver->read(again, 0x10000, back.data(), 256), 0);
  EXPECT_EQ(back, std::vector<uint8_t>(256, 0xFF));
  ASSERT_EQ(again.driver->read(again, 0x1C000, back.data(), 256), 0);
  EXPECT_EQ(back, std::vector<uint8_t>(256, 0x00));
  // The next operation is the one cut. 200 bytes from 0x30010 end at 0x300D7, inside one page, so
  // the whole call is that operation.
  chip().faults().powerCutAt = 1;
  EXPECT_THROW(again.driver->program(again, 0x30010, data.data(), 200), sim::BootEnded);
  powerOff();
  std::vector<uint8_t> half = fileBytes(image, 0x30010, 200);
  // Half of the 200 bytes were programmed: the first 100 are 0x00 and the other 100 are still
  // erased.
  EXPECT_EQ(std::vector<uint8_t>(half.begin(), half.begin() + 100), std::vector<uint8_t>(100, 0x00));
  EXPECT_EQ(std::vector<uint8_t>(half.begin() + 100, half.end()), std::vector<uint8_t>(100, 0xFF));

  boot(parts("MX25L25645G"));
  QspiDevice& third = probed();
  ASSERT_EQ(third.driver->read(third, 0x30010, back.data(), 200), 0);
  // The same border, now read through the driver after another boot: byte 99 is the last one
  // programmed and byte 100 the first one left erased.
  EXPECT_EQ(back[99], 0x00);
  EXPECT_EQ(back[100], 0xFF);
}

}  // namespace
}  // namespace flashtest
