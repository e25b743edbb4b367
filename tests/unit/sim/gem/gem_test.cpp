// The MAC model against its published register and descriptor behaviour, driven the way a driver
// would: registers through the board support, descriptors in board memory.
#include <gtest/gtest.h>

#include <cstring>

#include "os.h"
#include "sim/bus.h"
#include "sim/models/gem/gem.h"
#include "sim/harness.h"
#include "xil_io.h"

namespace {

// The receive ring, transmit ring and buffers lie at least 64 KiB apart in board memory, so the
// few descriptors and frames used here cannot overlap.
constexpr uint32_t kGem = sim::Gem::kBase0;
constexpr uint32_t kRxRing = 0x06600000, kTxRing = 0x06610000, kBuffers = 0x06700000;

uint32_t word(uint32_t address) { return Xil_In32(address); }
void setWord(uint32_t address, uint32_t v) { Xil_Out32(address, v); }

// Blocks the calling task so that board time moves on. Injected frames are delivered in board
// time, which is why tests call this between an inject and the first look at the ring.
void delayMs(OS_TICK ms) {
  OS_ERR err;
  OSTimeDly(ms, OS_OPT_TIME_DLY, &err);
}

// Puts a fresh MAC on the simulated bus for each test, with one PHY at management address 1 and an
// in-process wire as the network. The tests call setUpRings themselves inside run_board, because
// its register and memory writes need a running board.
struct GemFixture : testing::Test {
  void SetUp() override {
    mdio = std::make_shared<sim::MdioBus>();
    mdio->attach(1, std::make_shared<sim::Phy>(sim::Phy::Kind::TI));
    wire = std::make_shared<sim::InProcessWire>();
    gem = std::make_unique<sim::Gem>(mdio, wire);
    sim::Bus::instance().attach(kGem, sim::Gem::kSize, *gem);
  }
  // Detaching comes first because gem is destroyed only after TearDown, so the bus never refers to
  // a dead device.
  void TearDown() override { sim::Bus::instance().detach(*gem); }

  // Two receive buffers of 128 bytes, the second with the wrap bit; one transmit descriptor.
  void setUpRings() {
    // A descriptor is two words. In the first, bit 0 set means software owns the buffer, bit 1
    // marks the end of the ring and the rest is the buffer address; the second receives the
    // status.
    setWord(kRxRing, kBuffers);
    setWord(kRxRing + 4, 0);
    setWord(kRxRing + 8, (kBuffers + 0x800) | 2);
    setWord(kRxRing + 12, 0);
    // The buffer size is given in units of 64 bytes from bit 16 up, so 128 bytes is written as 2.
    setWord(kGem + 0x10, (128 / 64) << 16);
    setWord(kGem + 0x18, kRxRing);
    setWord(kGem + 0x1C, kTxRing);
    // The address is stored with its first byte lowest: 0x00350a00 holds 00 0a 35 00 and 0x0201
    // holds 01 02.
    setWord(kGem + 0x88, 0x00350a00);  // 00:0a:35:00:01:02
    setWord(kGem + 0x8C, 0x0201);
    // Receive, transmit and the management port are enabled last, once the ring pointers and the
    // address are in place.
    setWord(kGem + 0x00, (1u << 2) | (1u << 3) | (1u << 4));
  }

  std::shared_ptr<sim::MdioBus> mdio;
  std::shared_ptr<sim::InProcessWire> wire;
  std::unique_ptr<sim::Gem> gem;
};

// Bytes after the destination are all 0x5a, which the tests can recognise in the receive buffer.
// The length must be at least that of dst, since the copy is not bounded by it.
sim::Frame frameTo(std::initializer_list<uint8_t> dst, size_t length) {
  sim::Frame f(length, 0x5a);
  std::copy(dst.begin(), dst.end(), f.begin());
  return f;
}

TEST_F(GemFixture, ReceivedFramesFillDescriptorsAndSpanBuffers) {
  auto r = sim::run_board([&] {
    setUpRings();
    wire->inject(frameTo({0x00, 0x0a, 0x35, 0x00, 0x01, 0x02}, 200));  // two 128-byte buffers with FCS
    delayMs(1);
    const uint32_t w0a = word(kRxRing), w1a = word(kRxRing + 4);
    const uint32_t w0b = word(kRxRing + 8), w1b = word(kRxRing + 12);
    EXPECT_EQ(1u, w0a & 1u) << "first buffer handed to software";
    EXPECT_TRUE(w1a & (1u << 14)) << "start of frame";
    EXPECT_FALSE(w1a & (1u << 15));
    EXPECT_EQ(1u, w0b & 1u);
    EXPECT_TRUE(w1b & (1u << 15)) << "end of frame";
    EXPECT_EQ(204u, w1b & 0x1FFFu) << "length with FCS";
    EXPECT_TRUE(w1b & (1u << 27)) << "specific address 1 matched";
    EXPECT_EQ(0x5a, Xil_In8(kBuffers + 6));
    EXPECT_EQ(0x42f7e4f6u, word(kBuffers + 0x800 + 200 - 128)) << "FCS as python's zlib.crc32 of the frame";
    EXPECT_EQ(1u, word(kGem + 0x158)) << "frames received";
    EXPECT_EQ(0u, word(kGem + 0x158)) << "statistics clear on read";

    // No free buffer left: the next frame is counted as a resource error.
    wire->inject(frameTo({0xff, 0xff, 0xff, 0xff, 0xff, 0xff}, 64));
    delayMs(1);
    EXPECT_TRUE(word(kGem + 0x20) & 1u) << "buffer not available";
    EXPECT_EQ(1u, word(kGem + 0x1A0));
  });
  EXPECT_TRUE(r.returned) << r.detail;
}

TEST_F(GemFixture, FilterPassesOwnBroadcastAndHashedGroupsOnly) {
  auto r = sim::run_board([&] {
    setUpRings();
    wire->inject(frameTo({0x00, 0x0a, 0x35, 0x00, 0x09, 0x09}, 60));  // other unicast: dropped
    wire->inject(frameTo({0x01, 0x00, 0x5e, 0x00, 0x00, 0xfb}, 60));  // group not enabled: dropped
    delayMs(1);
    // A descriptor still free shows that neither frame used up a buffer.
    EXPECT_EQ(0u, word(kRxRing) & 1u);
    setWord(kGem + 0x04, word(kGem + 0x04) | (1u << 6));
    // The hash is the XOR of the address's eight six-bit groups, first byte lowest. In hex: 01 ^
    // 00 ^ 20 ^ 17 ^ 00 ^ 00 ^ 30 ^ 3e = 38. Index 56 falls in the upper hash register, at bit 24.
    setWord(kGem + 0x84, 1u << (0x38 - 32));  // hash of 01:00:5e:00:00:fb
    wire->inject(frameTo({0x01, 0x00, 0x5e, 0x00, 0x00, 0xfb}, 60));
    delayMs(1);
    EXPECT_EQ(1u, word(kRxRing) & 1u);
    EXPECT_TRUE(word(kRxRing + 4) & (1u << 30)) << "multicast hash match";
  });
  EXPECT_TRUE(r.returned) << r.detail;
}

TEST_F(GemFixture, TransmitWalksTheRingAndMarksTheFirstBufferUsed) {
  auto r = sim::run_board([&] {
    setUpRings();
    // A frame in two buffers, then a used descriptor that ends the walk.
    for (uint32_t i = 0; i < 40; ++i) Xil_Out8(kBuffers + 0x1000 + i, static_cast<uint8_t>(i));
    setWord(kTxRing, kBuffers + 0x1000);
    // Without bit 15 the frame continues in the next descriptor; the second one sets it to end the
    // frame.
    setWord(kTxRing + 4, 20);
    setWord(kTxRing + 8, kBuffers + 0x1000 + 20);
    setWord(kTxRing + 12, 20 | (1u << 15));
    setWord(kTxRing + 16, 0);
    setWord(kTxRing + 20, (1u << 31) | (1u << 30));
    setWord(kGem + 0x00, word(kGem + 0x00) | (1u << 9));

    sim::Frame sent;
    // There is no delay before this check, so the frame must be on the wire by the time the start
    // write returns.
    ASSERT_TRUE(wire->takeSent(sent));
    EXPECT_EQ(60u, sent.size()) << "padded to the minimum frame";
    // Byte 39 comes from the end of the second buffer, so the two 20-byte pieces were joined
    // without a gap.
    EXPECT_EQ(39, sent[39]);
    EXPECT_TRUE(word(kTxRing + 4) & (1u << 31));
    EXPECT_FALSE(word(kTxRing + 12) & (1u << 31)) << "only the first buffer is marked";
    const uint32_t status = word(kGem + 0x14);
    EXPECT_TRUE(status & (1u << 5)) << "transmit complete";
    EXPECT_TRUE(status & 1u) << "used bit read";
    EXPECT_EQ(64u, word(kGem + 0x100)) << "octets with FCS";
  });
  EXPECT_TRUE(r.returned) << r.detail;
}

TEST_F(GemFixture, MdioReadsThePhyAfterTheManagementFrame) {
  auto r = sim::run_board([&] {
    setUpRings();
    // A clause 22 read: start bits, read opcode, PHY address 1, register 2 and the turnaround
    // bits.
    setWord(kGem + 0x34, (1u << 30) | (2u << 28) | (1u << 23) | (2u << 18) | (2u << 16));
    EXPECT_FALSE(word(kGem + 0x08) & (1u << 2)) << "busy right after the write";
    while (!(word(kGem + 0x08) & (1u << 2))) {
    }
    EXPECT_EQ(0x2000u, word(kGem + 0x34) & 0xFFFF);
    // Nothing at address 5: the bus reads all ones.
    setWord(kGem + 0x34, (1u << 30) | (2u << 28) | (5u << 23) | (2u << 18) | (2u << 16));
    while (!(word(kGem + 0x08) & (1u << 2))) {
    }
    EXPECT_EQ(0xFFFFu, word(kGem + 0x34) & 0xFFFF);
  });
  EXPECT_TRUE(r.returned) << r.detail;
}

TEST_F(GemFixture, RxLockupHoldsUntilReceptionIsRestarted) {
  auto r = sim::run_board([&] {
    setUpRings();
    gem->injectRxLockup();
    wire->inject(frameTo({0xff, 0xff, 0xff, 0xff, 0xff, 0xff}, 60));
    delayMs(1);
    EXPECT_TRUE(word(kGem + 0x20) & 1u) << "no buffer reported";
    // The ring still has a free buffer although none was reported, which tells the lockup from a
    // real shortage.
    EXPECT_EQ(0u, word(kRxRing) & 1u);
    setWord(kGem + 0x20, word(kGem + 0x20));
    // Reception is switched off and on in two separate writes, because a single write with the bit
    // still set would be no restart.
    setWord(kGem + 0x00, word(kGem + 0x00) & ~(1u << 2));
    setWord(kGem + 0x00, word(kGem + 0x00) | (1u << 2));
    wire->inject(frameTo({0xff, 0xff, 0xff, 0xff, 0xff, 0xff}, 60));
    delayMs(1);
    EXPECT_EQ(1u, word(kRxRing) & 1u);
  });
  EXPECT_TRUE(r.returned) << r.detail;
}

TEST_F(GemFixture, FramesStillArriveAfterANewBootDroppedAPendingDelivery) {
  // A frame from the wire with no boot running: its delivery waits for board time, and the next
  // boot drops every pending event.
  wire->inject(frameTo({0xff, 0xff, 0xff, 0xff, 0xff, 0xff}, 60));
  auto r = sim::run_board([&] {
    setUpRings();
    // This fails if the model still counts the dropped delivery as under way and so schedules no
    // new one.
    wire->inject(frameTo({0xff, 0xff, 0xff, 0xff, 0xff, 0xff}, 60));
    delayMs(1);
    EXPECT_EQ(1u, word(kRxRing) & 1u) << "delivered in this boot";
  });
  EXPECT_TRUE(r.returned) << r.detail;
}

TEST_F(GemFixture, OversizeFramesAreCountedNotDelivered) {
  auto r = sim::run_board([&] {
    setUpRings();
    setWord(kGem + 0x10, (1536 / 64) << 16);
    // Limits include the 4 FCS bytes: 1514 + 4 = 1518 is the normal maximum, and 1532 + 4 = 1536
    // is the maximum with the option bit set.
    struct Case {
      size_t length;
      bool option1536;
      bool delivered;
    } cases[] = {{1514, false, true}, {1515, false, false}, {1532, true, true}, {1533, true, false}};
    for (const Case& c : cases) {
      // Each case frees both descriptors and rewinds the ring pointer, so the result can be read
      // from the first descriptor again.
      setWord(kRxRing, kBuffers);
      setWord(kRxRing + 8, (kBuffers + 0x800) | 2);
      setWord(kGem + 0x18, kRxRing);
      const uint32_t cfg = word(kGem + 0x04) & ~(1u << 8);
      setWord(kGem + 0x04, cfg | (c.option1536 ? 1u << 8 : 0) | (1u << 17));
      wire->inject(frameTo({0xff, 0xff, 0xff, 0xff, 0xff, 0xff}, c.length));
      delayMs(1);
      EXPECT_EQ(c.delivered, (word(kRxRing) & 1u) != 0) << c.length;
      EXPECT_EQ(c.delivered ? 0u : 1u, word(kGem + 0x188)) << c.length;
    }
  });
  EXPECT_TRUE(r.returned) << r.detail;
}

TEST_F(GemFixture, LocalLoopbackKeepsFramesOffTheWire) {
  auto r = sim::run_board([&] {
    setUpRings();
    setWord(kGem + 0x00, word(kGem + 0x00) | (1u << 1));
    // A broadcast destination gets the looped frame through the receive filter.
    for (uint32_t i = 0; i < 6; ++i) Xil_Out8(kBuffers + 0x1000 + i, 0xff);
    setWord(kTxRing, kBuffers + 0x1000);
    setWord(kTxRing + 4, 60 | (1u << 15) | (1u << 30));
    setWord(kGem + 0x00, word(kGem + 0x00) | (1u << 9));
    EXPECT_EQ(0u, wire->sentCount());
    EXPECT_EQ(1u, word(kRxRing) & 1u) << "received by the MAC itself";
  });
  EXPECT_TRUE(r.returned) << r.detail;
}

TEST_F(GemFixture, InjectedMdioBusyShowsOnTheStatusOnly) {
  auto r = sim::run_board([&] {
    setUpRings();
    // Two status reads report busy and the third reports idle, although no management frame was
    // started.
    gem->injectMdioBusy(2);
    EXPECT_FALSE(word(kGem + 0x08) & (1u << 2));
    EXPECT_FALSE(word(kGem + 0x08) & (1u << 2));
    EXPECT_TRUE(word(kGem + 0x08) & (1u << 2));
  });
  EXPECT_TRUE(r.returned) << r.detail;
}

}  // namespace
