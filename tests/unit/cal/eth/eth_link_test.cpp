// The Ethernet link against the MAC model: rings, filter, counters, recovery, parameters.
#include <gtest/gtest.h>

#include <set>

#include <algorithm>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/eth_board.h"
#include "cal/eth/EthFilter.h"
#include "cal/kernel/CalKernel.h"
#include "common/syslog/Loggers.h"
#include "sim/cache.h"
#include "xil_io.h"

namespace {

using cal::eth::eth_addr;
using cal::eth::keys::diagnostic;
using cal::eth::keys::parameter;
using ethtest::BufferPool;

// Runs the Ethernet link on a simulated board, with the tests acting both as the software above it
// and as the far end of the wire. An open link holds 64 pool buffers for reception; receive hands
// a filled one to the test, which gives it back. A sent buffer belongs to the link until
// processSent reports its handle. The pool's count of outstanding buffers therefore shows leaks,
// and the register, cache and wire models show effects that the link's return values do not.
constexpr uint8_t kWhole = 5, kFirst = 1, kMiddle = 2, kLast = 4;

struct EthLinkTest : ethtest::EthBoard {
  uint64_t counter(cal::IEthLink& link, diagnostic key) {
    uint64_t v = 0;
    EXPECT_TRUE(link.getDiagnosticCounter(key, &v)) << key;
    return v;
  }
  // A buffer of the pool filled with a frame to the wire's far end.
  std::pair<void*, uint8_t*> txBuffer(size_t length, uint8_t seed) {
    void* h = nullptr;
    uint8_t* d = nullptr;
    EXPECT_TRUE(pool.take(h, d));
    // The bytes count up from the seed and wrap at 256: seed 200 with 60 bytes gives 200 to 255,
    // then 0 to 3. Different seeds let a test tell which buffer a part of a frame came from.
    for (size_t i = 0; i < length; ++i) d[i] = static_cast<uint8_t>(seed + i);
    return {h, d};
  }
  // A failed ASSERT inside the body returns from that lambda alone, so the link is still destroyed
  // and the checks after this call still run.
  void runOnBoard(const std::function<void()>& body) {
    auto r = sim::run_board(body);
    EXPECT_TRUE(r.returned) << r.detail;
  }
};

TEST_F(EthLinkTest, FactoryKnowsOnlyX0) {
  runOnBoard([&] {
    // The name is matched exactly: letter case and a trailing blank both count.
    for (const char* name : {"X1", "x0", "X0 ", ""}) {
      try {
        cal::EthLinkFactory::getEthLink(name);
        ADD_FAILURE() << name;
      } catch (const std::invalid_argument& e) {
        EXPECT_STREQ("Unknown Ethernet Interface", e.what());
      }
    }
  });
}

TEST_F(EthLinkTest, OpenNeedsCallbacksSpeedAndBothMacHalves) {
  runOnBoard([&] {
    auto link = cal::EthLinkFactory::getEthLink("X0");
    EXPECT_FALSE(link->open()) << "no callbacks";
    link->configureMemoryCallbacks([this](void*& h, uint8_t*& d) { return pool.take(h, d); },
                                   [this](void* h) { pool.give(h); });
    link->setParameter(parameter::linkSpeed, 100);
    // The address bytes are packed lowest first: 0x00350a00 holds 00 0a 35 00 and 0x0201 holds 01
    // 02, which makes 00:0a:35:00:01:02.
    link->setParameter(parameter::macLow, 0x00350a00);
    EXPECT_FALSE(link->open()) << "high half missing";
    EXPECT_EQ(0u, pool.outstanding()) << "nothing armed";
    link->setParameter(parameter::macHigh, 0x0201);
    // Ten buffers run out while the ring of 64 is being filled, so open fails part way through.
    pool.limit = 10;
    EXPECT_THROW(link->open(), std::bad_alloc);
    EXPECT_EQ(0u, pool.outstanding()) << "the buffers taken before the refusal went back";
    pool.limit = ethtest::kPoolBuffers;
    EXPECT_TRUE(link->open());
    EXPECT_EQ(64u, pool.outstanding()) << "a full receive ring";
    EXPECT_TRUE(link->open()) << "open again changes nothing";
    EXPECT_EQ(64u, pool.outstanding());
    EXPECT_EQ(0x00350a00u, Xil_In32(sim::Gem::kBase0 + 0x88));
    EXPECT_EQ(0x0201u, Xil_In32(sim::Gem::kBase0 + 0x8C));
    EXPECT_EQ(0x06600000u, Xil_In32(sim::Gem::kBase0 + 0x18));
    EXPECT_EQ(0x06610000u, Xil_In32(sim::Gem::kBase0 + 0x1C));
    // The mask keeps bits 8 to 13 and 20 to 25, here 8 and 5; the rest of the register is not
    // compared.
    EXPECT_EQ(0x00500800u, slcr.value(0x140) & ~0xFC0FC0FFu) << "100 Mb/s reference clock";
    EXPECT_TRUE(slcr.locked());
    EXPECT_TRUE(link->close());
    EXPECT_EQ(0u, pool.outstanding()) << "close gives every buffer back";
    EXPECT_TRUE(link->close());
    ASSERT_TRUE(link->open()) << "open again after close";
    EXPECT_EQ(64u, pool.outstanding());
    // A full pool count shows only that buffers were taken again. Receiving a frame shows that the
    // reopened ring works.
    wire->inject(frameTo(kBroadcast, 60));
    threadSleep(1);
    void* h = nullptr;
    uint8_t* d = nullptr;
    cal::eth::PortNumber port;
    uint32_t length;
    EXPECT_EQ(60, link->receive(h, d, port, length));
    if (h) pool.give(h);
  });
  EXPECT_EQ(0u, pool.outstanding()) << "the link's destructor closed it";
}

TEST_F(EthLinkTest, FramesPassBothWaysAndAreCounted) {
  runOnBoard([&] {
    auto link = makeLink();
    ASSERT_TRUE(link->open());
    // The low bit of the first byte is clear, which makes this a unicast address, so the frame
    // must count in txUnicastPackets.
    const eth_addr peer = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55};

    auto [h, d] = txBuffer(100, 7);
    std::memcpy(d, peer.data(), 6);
    uint32_t queued = 0;
    // Cleared directly before the send, so that the first operation recorded belongs to it and not
    // to the opening of the link.
    sim::clear_cache_ops();
    ASSERT_TRUE(link->transmit(h, d, 100, &queued, kWhole, 0, 255, 0));
    EXPECT_EQ(1u, queued);
    const auto ops = sim::cache_ops();
    ASSERT_FALSE(ops.empty());
    EXPECT_EQ(sim::CacheOpKind::DFlushRange, ops.front().kind) << "buffer cleaned before the MAC reads it";
    sim::Frame out;
    ASSERT_TRUE(wire->takeSent(out));
    ASSERT_EQ(100u, out.size());
    EXPECT_EQ(0, std::memcmp(out.data(), d, 100));
    cal::IEthLink::SentPackets sent;
    // The buffer may go back to the pool only after this report, because until then the MAC may
    // still be reading it. The second call below shows that a handle is reported once.
    ASSERT_EQ(1u, link->processSent(sent));
    EXPECT_EQ(h, sent[0].handle);
    pool.give(h);
    EXPECT_EQ(0u, link->processSent(sent));

    // Frames from the wire, more than a ring's worth, each refilled as it is taken.
    for (int round = 0; round < 70; ++round) {
      wire->inject(frameTo(kOwnMac, 80));
      threadSleep(1);
      void* rh = nullptr;
      uint8_t* rd = nullptr;
      // Differs from the expected port 1, so the check below proves that receive wrote it.
      cal::eth::PortNumber port = 9;
      uint32_t length = 0;
      int got = 0;
      sim::clear_cache_ops();
      // A poll may return 0 before the frame is seen, so up to five are allowed.
      for (int poll = 0; poll < 5 && got == 0; ++poll) got = link->receive(rh, rd, port, length);
      ASSERT_EQ(80, got) << round;
      const auto rxOps = sim::cache_ops();
      // 80 bytes reach into a third 32-byte cache line, so 96 bytes must be dropped; stopping at
      // 64 would leave the last 16 bytes of the frame stale.
      const sim::CacheOp dropLines{sim::CacheOpKind::DInvalidateRange,
                                   static_cast<uint32_t>(reinterpret_cast<uintptr_t>(rd)), 96};
      EXPECT_NE(rxOps.end(), std::find(rxOps.begin(), rxOps.end(), dropLines))
          << "the frame's lines dropped before the processor reads them";
      EXPECT_EQ(80u, length);
      EXPECT_EQ(1, port);
      EXPECT_EQ(0, std::memcmp(rd, kOwnMac.data(), 6));
      EXPECT_EQ(20, rd[20]);
      pool.give(rh);
    }
    EXPECT_EQ(64u, pool.outstanding());
    EXPECT_EQ(1u, counter(*link, diagnostic::txAllPackets));
    EXPECT_EQ(1u, counter(*link, diagnostic::txUnicastPackets));
    // The octet counters include the four bytes of the frame check sequence: 100 + 4 sent here,
    // and 80 + 4 for each of the 70 frames received.
    EXPECT_EQ(104u, counter(*link, diagnostic::txOctets));
    EXPECT_EQ(70u, counter(*link, diagnostic::rxAllPackets));
    EXPECT_EQ(70u, counter(*link, diagnostic::rxUnicastPackets));
    EXPECT_EQ(70u * 84u, counter(*link, diagnostic::rxOctets));
    EXPECT_TRUE(link->setParameter(parameter::clearStatistics, 1));
    EXPECT_EQ(0u, counter(*link, diagnostic::rxAllPackets));
  });
}

TEST_F(EthLinkTest, MultiBufferFrameGoesOutOnlyAfterItsLastBuffer) {
  runOnBoard([&] {
    auto link = makeLink();
    ASSERT_TRUE(link->open());
    auto a = txBuffer(30, 0), b = txBuffer(30, 30), c = txBuffer(30, 60);
    std::memcpy(a.second, kBroadcast.data(), 6);
    uint32_t q;
    // The flags are bits: 1 begins a frame and 4 ends it, so 5 is a frame in a single buffer and 2
    // marks a buffer in between.
    ASSERT_TRUE(link->transmit(a.first, a.second, 30, &q, kFirst, 0, 255, 0));
    // The final argument of 1 asks for no completion. This handle will not appear in a report, so
    // the test gives the buffer back from its own copy.
    ASSERT_TRUE(link->transmit(b.first, b.second, 30, &q, kMiddle, 0, 255, 1));
    link->startTransmit();
    EXPECT_EQ(0u, wire->sentCount()) << "the MAC must not start on a frame still being queued";
    cal::IEthLink::SentPackets sent;
    EXPECT_EQ(0u, link->processSent(sent));
    ASSERT_TRUE(link->transmit(c.first, c.second, 30, &q, kLast, 0, 255, 0));
    sim::Frame out;
    ASSERT_TRUE(wire->takeSent(out));
    ASSERT_EQ(90u, out.size());
    EXPECT_EQ(0, std::memcmp(out.data(), a.second, 30));
    EXPECT_EQ(0, std::memcmp(out.data() + 60, c.second, 30));
    ASSERT_EQ(2u, link->processSent(sent)) << "the middle buffer asked for no completion";
    EXPECT_EQ(a.first, sent[0].handle);
    EXPECT_EQ(c.first, sent[1].handle);
    EXPECT_EQ(1u, counter(*link, diagnostic::txBroadcastPackets));
    // A broadcast frame counts twice, as broadcast and as non-unicast.
    EXPECT_EQ(1u, counter(*link, diagnostic::txNonunicastPackets));
    for (auto* h : {a.first, b.first, c.first}) pool.give(h);
  });
}

TEST_F(EthLinkTest, RefusedSendsAreCountedAndNeverStallTheRing) {
  runOnBoard([&] {
    auto link = makeLink();
    auto a = txBuffer(60, 0);
    uint32_t q = 0;
    EXPECT_FALSE(link->send(a.first, a.second, 60, &q, kWhole, 0, 255, 0)) << "not open";
    ASSERT_TRUE(link->open());
    struct Case {
      uint8_t flags;
      uint8_t port;
      uint8_t tag;
      uint32_t length;
    };
    // Each row differs from an accepted send in one field: the port, the tag, a length of zero, a
    // length of 0x4000, which is one more than 14 bits hold, and a middle buffer with no frame
    // begun.
    for (const Case& c : {Case{kWhole, 2, 255, 60}, Case{kWhole, 0, 0, 60}, Case{kWhole, 0, 255, 0},
                          Case{kWhole, 0, 255, 0x4000}, Case{kMiddle, 0, 255, 60}}) {
      EXPECT_FALSE(link->send(a.first, a.second, c.length, &q, c.flags, c.port, c.tag, 0))
          << int(c.flags) << " port " << int(c.port) << " tag " << int(c.tag) << " length " << c.length;
    }
    // Five rows of the table and the send made before open.
    EXPECT_EQ(6u, counter(*link, diagnostic::txDiscardedPackets));

    // A frame whose second buffer is refused: its first comes back, later frames still go out.
    auto b = txBuffer(60, 0);
    ASSERT_TRUE(link->send(a.first, a.second, 60, &q, kFirst, 0, 255, 0));
    EXPECT_FALSE(link->send(b.first, b.second, 60, &q, kLast, 1, 7, 0));
    cal::IEthLink::SentPackets sent;
    ASSERT_EQ(1u, link->processSent(sent));
    EXPECT_EQ(a.first, sent[0].handle);
    // A hundred sends go past the end of the 64-entry ring, so a descriptor left behind by the
    // abandoned frame would block them.
    for (int i = 0; i < 100; ++i) {
      ASSERT_TRUE(link->transmit(b.first, b.second, 60, &q, kWhole, 0, 255, 0)) << i;
      ASSERT_EQ(1u, link->processSent(sent)) << i;
    }
    // 100 and not 101, as the abandoned first buffer never reached the wire.
    EXPECT_EQ(100u, wire->sentCount());
    pool.give(a.first);
    pool.give(b.first);
  });
}

TEST_F(EthLinkTest, CompletionsBeyondOneReportAreNotLost) {
  runOnBoard([&] {
    auto link = makeLink();
    ASSERT_TRUE(link->open());
    auto a = txBuffer(60, 0), b = txBuffer(60, 0);
    uint32_t q = 0;
    cal::IEthLink::SentPackets sent;
    // An abandoned first buffer and a full ring of sent frames are more than one report holds:
    // what does not fit comes with the next report, none is lost.
    ASSERT_TRUE(link->send(a.first, a.second, 60, &q, kFirst, 0, 255, 0));
    // The first whole frame ends the one begun with a, whose handle then waits for the next
    // report. That makes 65 completions for a report of 64 places. All the sends share one buffer
    // because only the handles are counted.
    for (unsigned i = 0; i < 64; ++i) {
      ASSERT_TRUE(link->transmit(b.first, b.second, 60, &q, kWhole, 0, 255, 0)) << i;
    }
    unsigned reported = link->processSent(sent);
    EXPECT_EQ(64u, reported);
    // The abandoned buffer was queued before the others and is reported ahead of them.
    EXPECT_EQ(a.first, sent[0].handle);
    reported += link->processSent(sent);
    EXPECT_EQ(65u, reported);
    pool.give(a.first);
    pool.give(b.first);

    // Frames abandoned one after another, more than one report holds: the surplus goes back
    // through the release callback.
    for (unsigned i = 0; i < 66; ++i) {
      auto f = txBuffer(60, 0);
      ASSERT_TRUE(link->send(f.first, f.second, 60, &q, kFirst, 0, 255, 0)) << i;
    }
    // Each new first buffer abandons the frame before it, so 66 of them leave 65 abandoned and one
    // still open. 64 are reported here, and the remaining one has already gone back through the
    // callback.
    ASSERT_EQ(64u, link->processSent(sent));
    for (unsigned i = 0; i < 64; ++i) pool.give(sent[i].handle);
    EXPECT_EQ(64u + 1u, pool.outstanding()) << "the receive ring and the frame still being queued";
    // Close must also return the buffer of the frame that was never finished, besides the 64 of
    // the receive ring.
    EXPECT_TRUE(link->close());
    EXPECT_EQ(0u, pool.outstanding());
  });
}

TEST_F(EthLinkTest, ANewFrameOnAFullRingEndsTheUnfinishedOne) {
  runOnBoard([&] {
    auto link = makeLink();
    ASSERT_TRUE(link->open());
    auto a = txBuffer(60, 0), b = txBuffer(60, 0), c = txBuffer(60, 100), d = txBuffer(60, 200);
    uint32_t q = 0;
    // The unfinished frame's first buffer takes the ring's last free descriptor.
    for (unsigned i = 0; i < 63; ++i) {
      ASSERT_TRUE(link->transmit(b.first, b.second, 60, &q, kWhole, 0, 255, 0)) << i;
    }
    ASSERT_TRUE(link->send(a.first, a.second, 60, &q, kFirst, 0, 255, 0));
    ASSERT_TRUE(link->send(c.first, c.second, 60, &q, kFirst, 0, 255, 0)) << "ending the old frame makes room";
    // A set, because b's handle comes back 63 times but may be given to the pool only once.
    std::set<void*> handles;
    cal::IEthLink::SentPackets sent;
    auto collect = [&] {
      // One report holds at most 64 handles, so it asks again until a report is empty.
      for (unsigned n; (n = link->processSent(sent)) != 0;) {
        for (unsigned i = 0; i < n; ++i) handles.insert(sent[i].handle);
      }
    };
    collect();
    EXPECT_EQ((std::set<void*>{a.first, b.first}), handles) << "the old frame came back unsent";
    // Ends the frame begun with c. Had the link lost track of that frame when it made room, this
    // last buffer would have nothing to belong to.
    ASSERT_TRUE(link->transmit(d.first, d.second, 60, &q, kLast, 0, 255, 0));

    sim::Frame frame, last;
    while (wire->takeSent(frame)) last = frame;
    // Taking frames until the wire is empty leaves the newest in last, after the 63 sent from b.
    // It is 60 bytes from c followed by 60 from d.
    ASSERT_EQ(120u, last.size()) << "the new frame: its first and last buffers";
    EXPECT_EQ(0, std::memcmp(last.data(), c.second, 60));
    EXPECT_EQ(0, std::memcmp(last.data() + 60, d.second, 60));
    collect();
    EXPECT_EQ((std::set<void*>{a.first, b.first, c.first, d.first}), handles);
    for (void* h : handles) pool.give(h);
    EXPECT_TRUE(link->close());
  });
}

TEST_F(EthLinkTest, ReceiveDropsUnwantedGroupsAndKeepsBroadcast) {
  runOnBoard([&] {
    auto link = makeLink();
    ASSERT_TRUE(link->open());
    const eth_addr joined = {0x01, 0x00, 0x5e, 0x00, 0x00, 0xfb};
    const eth_addr other = {0x01, 0x00, 0x5e, 0x01, 0x01, 0x19};
    ASSERT_TRUE(link->enableMulticastGroup(joined));
    // The hash filter lets a colliding group through; the link's own look-up must drop it.
    const eth_addr collides = {0x01, 0x00, 0x5e, 0x00, 0x01, 0x28};
    // Checks the premise of the collides row: unless both addresses share a bucket, the MAC would
    // drop the frame itself and the link's look-up would go untested.
    ASSERT_EQ(cal::eth::EthFilter::xEmacHash(joined), cal::eth::EthFilter::xEmacHash(collides));
    struct Case {
      eth_addr dst;
      int expected;
    };
    for (const Case& c : {Case{joined, 64}, Case{other, 0}, Case{collides, 0}, Case{kBroadcast, 64}}) {
      wire->inject(frameTo(c.dst, 64));
      threadSleep(1);
      void* h = nullptr;
      uint8_t* d = nullptr;
      cal::eth::PortNumber port;
      uint32_t length;
      int got = link->receive(h, d, port, length);
      // A first 0 is not taken as final; a row that expects a drop must give 0 on both polls.
      if (got == 0) got = link->receive(h, d, port, length);
      EXPECT_EQ(c.expected, got);
      if (got > 0) pool.give(h);
    }
    EXPECT_EQ(1u, counter(*link, diagnostic::rxDiscardedPackets)) << "the colliding group";
    // joined and collides passed the hash filter and were counted there, though collides was
    // dropped afterwards. Broadcast is not part of this count.
    EXPECT_EQ(2u, counter(*link, diagnostic::rxMulticastPackets)) << "other never passed the MAC";
    // The test never saw the dropped frame's buffer, so the link itself must have kept it in use
    // or returned it.
    EXPECT_EQ(64u, pool.outstanding());
  });
}

TEST_F(EthLinkTest, OverlongReceiveLengthDropsOnlyTheFramesOwnBufferLines) {
  runOnBoard([&] {
    auto link = makeLink();
    ASSERT_TRUE(link->open());
    wire->inject(frameTo(kOwnMac, 60));
    threadSleep(1);
    // The first frame lands in descriptor 0; a length beyond the buffer must not reach the cache
    // lines of the memory behind it.
    constexpr uint32_t kStatus0 = cal::EthLink::kDescriptorWindow + 4;
    // Overwrites the low 13 bits of the status word, the length, and keeps the others. This has to
    // happen after the MAC has written the descriptor and before receive reads it; 4000 fits the
    // field but not the 1536-byte buffer.
    Xil_Out32(kStatus0, (Xil_In32(kStatus0) & ~0x1FFFu) | 4000u);
    sim::clear_cache_ops();
    void* h = nullptr;
    uint8_t* d = nullptr;
    cal::eth::PortNumber port;
    uint32_t length;
    EXPECT_EQ(0, link->receive(h, d, port, length));
    EXPECT_EQ(1u, counter(*link, diagnostic::rxDiscardedPackets));
    for (const sim::CacheOp& op : sim::cache_ops()) {
      // Invalidating discards lines without writing them back, so a range longer than the buffer
      // could destroy a neighbour's data that had not yet reached memory.
      if (op.kind == sim::CacheOpKind::DInvalidateRange) {
        EXPECT_LE(op.length, 1536u) << std::hex << op.address;
      }
    }
    EXPECT_EQ(64u, pool.outstanding());
  });
}

TEST_F(EthLinkTest, StalledReceiverIsRestartedAfterElevenIdlePolls) {
  runOnBoard([&] {
    std::vector<std::string> lines;
    // The callback refers to the local vector while the logger is shared, so it is removed at the
    // end of the body, before the vector goes away.
    cc::syslog::consoleLogger().setCallback([&](const std::string& line) { lines.push_back(line); });
    auto link = makeLink();
    ASSERT_TRUE(link->open());
    gem->injectRxLockup();
    void* h;
    uint8_t* d;
    cal::eth::PortNumber port;
    uint32_t length;
    // Ten idle polls stay below the limit and must log nothing; the single call after them is the
    // eleventh.
    for (int i = 0; i < 10; ++i) EXPECT_EQ(0, link->receive(h, d, port, length));
    EXPECT_TRUE(lines.empty());
    EXPECT_EQ(0, link->receive(h, d, port, length));
    ASSERT_EQ(1u, lines.size());
    EXPECT_NE(std::string::npos, lines[0].find("Reset X0 RX - possible lock-up 1")) << lines[0];
    // Sent after the restart, so it arrives only if the reset ended the lock-up and left the ring
    // ready to receive.
    wire->inject(frameTo(kOwnMac, 60));
    threadSleep(1);
    int got = link->receive(h, d, port, length);
    if (got == 0) got = link->receive(h, d, port, length);
    EXPECT_EQ(60, got) << "reception resumed";
    if (got > 0) pool.give(h);
    EXPECT_EQ(64u, pool.outstanding()) << "idle polls give their replacement buffers back";
    cc::syslog::consoleLogger().setCallback({});
  });
}

TEST(EthFilterHash, WorkedExamplesAndUnicast) {
  // The hash is the exclusive or of the address's eight groups of six bits, counted from the low
  // bit of the first byte.
  EXPECT_EQ(0x38u, cal::eth::EthFilter::xEmacHash({0x01, 0x00, 0x5e, 0x00, 0x00, 0xfb}));
  EXPECT_EQ(0x25u, cal::eth::EthFilter::xEmacHash({0x01, 0x00, 0x5e, 0x01, 0x01, 0x19}));
  // With all 48 bits set, eight ones meet in each of the six positions and cancel out, which gives
  // 0.
  EXPECT_EQ(0u, cal::eth::EthFilter::xEmacHash({0xff, 0xff, 0xff, 0xff, 0xff, 0xff}));
  try {
    cal::eth::EthFilter::xEmacHash({0x00, 0x0a, 0x35, 0x00, 0x01, 0x02});
    ADD_FAILURE();
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ("EthFilter::xEmacHash(): unicast address", e.what());
  }
}

TEST_F(EthLinkTest, FilterKeepsOneItemPerGroupAndTheHashBitsInStep) {
  runOnBoard([&] {
    auto link = makeLink();
    const eth_addr g = {0x01, 0x00, 0x5e, 0x00, 0x00, 0xfb};  // bucket 0x38: hash top bit 24
    const eth_addr h = {0x01, 0x00, 0x5e, 0x01, 0x01, 0x19};  // bucket 0x25: hash top bit 5
    // This register holds buckets 32 to 63, so bucket 0x38, which is 56, is bit 56 - 32 = 24.
    auto hashTop = [] { return Xil_In32(sim::Gem::kBase0 + 0x84); };
    EXPECT_TRUE(link->enableMulticastGroup(g));
    EXPECT_TRUE(link->enableMulticastGroup(g));
    EXPECT_TRUE(link->enableMulticastGroup(h));
    EXPECT_EQ((1u << 24) | (1u << 5), hashTop());
    EXPECT_TRUE(link->disableMulticastGroup(g));
    EXPECT_FALSE(link->disableMulticastGroup(g)) << "the second enable left a single item";
    // Removing the last group of bucket 0x38 clears bit 24, while the bit of h has to stay.
    EXPECT_EQ(1u << 5, hashTop());
    // The low bit of the first byte is clear. A unicast address throws, whereas a full table or an
    // unknown group gives false.
    EXPECT_THROW(link->enableMulticastGroup({0x00, 1, 2, 3, 4, 5}), std::invalid_argument);

    unsigned accepted = 0;
    for (unsigned i = 0; i < 111; ++i) {
      // The last two bytes carry i, so the 111 groups differ from one another and from h; each
      // accepted one adds 1.
      accepted += link->enableMulticastGroup({0x01, 0x00, 0x5e, 0x10, static_cast<uint8_t>(i >> 8),
                                              static_cast<uint8_t>(i)});
    }
    // With h holding one item, 109 places remain, so the last two of the 111 are refused.
    EXPECT_EQ(109u, accepted) << "110 items, one already held by h";
  });
}

TEST_F(EthLinkTest, ParametersAndCounterKeys) {
  runOnBoard([&] {
    auto link = makeLink();
    struct Get {
      parameter key;
      bool ok;
      int value;
    };
    for (const Get& g : {Get{parameter::macHigh, true, 0x0201}, Get{parameter::macLow, true, 0x00350a00},
                         Get{parameter::linkSpeed, true, 100}, Get{parameter::maxTransferUnit, true, 1500},
                         Get{parameter::reserved24, true, 65}, Get{parameter::rxBufferSize, true, 1536},
                         Get{parameter::localLoopback, false, 0}, Get{parameter(8), false, 0}}) {
      // None of the expected values is -7, so a call that reports success without writing v fails
      // the comparison.
      int v = -7;
      EXPECT_EQ(g.ok, link->getParameter(g.key, &v)) << g.key;
      if (g.ok) {
        EXPECT_EQ(g.value, v) << g.key;
      }
    }
    EXPECT_FALSE(link->getParameter(parameter::linkSpeed, nullptr));
    EXPECT_FALSE(link->setParameter(parameter::maxTransferUnit, 1));
    int v = 0;
    for (parameter key : {parameter::rxChecksumOffload, parameter::txChecksumGeneration}) {
      ASSERT_TRUE(link->setParameter(key, 0));
      ASSERT_TRUE(link->getParameter(key, &v));
      EXPECT_EQ(0, v);
      ASSERT_TRUE(link->setParameter(key, 3));
      ASSERT_TRUE(link->getParameter(key, &v));
      // 3 reads back as 1: the setting is kept as on or off, not as the number given.
      EXPECT_EQ(1, v);
    }
    EXPECT_TRUE(link->setParameter(parameter::linkSpeed, 1000)) << "stored only";
    // Port 1 shares the link's own value, while port 2 is refused.
    EXPECT_TRUE(link->getPortParameter(parameter::linkSpeed, 1, &v));
    EXPECT_EQ(1000, v);
    EXPECT_FALSE(link->getPortParameter(parameter::linkSpeed, 2, &v));
    EXPECT_TRUE(link->setParameter(parameter::servicePortPhyEnable, 1));
    // The direction is checked as well as the level, since a level set on a pin that is not an
    // output drives nothing.
    EXPECT_TRUE(sim::gpio::gpio().driven(47));
    EXPECT_TRUE(sim::gpio::gpio().level(47));
    EXPECT_TRUE(link->setParameter(parameter::servicePortPhyEnable, 0));
    EXPECT_FALSE(sim::gpio::gpio().level(47));

    uint64_t c = 0;
    EXPECT_TRUE(link->getDiagnosticCounter(diagnostic::reserved28, &c));
    // This key reads 1 although no frame has passed.
    EXPECT_EQ(1u, c);
    EXPECT_FALSE(link->getDiagnosticCounter(diagnostic(32), &c));
    EXPECT_FALSE(link->getDiagnosticCounter(diagnostic::rxOctets, nullptr));
    EXPECT_FALSE(link->getPortDiagnostic(diagnostic::rxOctets, 3, &c));

    uint16_t id = 0;
    EXPECT_TRUE(link->phyRead(1, 2, &id));
    EXPECT_EQ(0x2000, id);
    // Two busy accesses are set up, one met by the read and one by the write, so each error
    // counter rises by one.
    gem->injectMdioBusy(2);
    EXPECT_FALSE(link->phyRead(1, 2, &id));
    EXPECT_FALSE(link->phyWrite(1, 0, 0));
    EXPECT_EQ(1u, counter(*link, diagnostic::mdioReadErrors));
    EXPECT_EQ(1u, counter(*link, diagnostic::mdioWriteErrors));
  });
}

TEST_F(EthLinkTest, ErrorCountersAccumulateTheClearOnReadRegisters) {
  runOnBoard([&] {
    auto link = makeLink();
    ASSERT_TRUE(link->open());
    // Errors are set up before the frames, as they apply to frames that come afterwards.
    gem->injectRxErrors(2, sim::Gem::RxError::Fcs);
    wire->inject(frameTo(kOwnMac, 60));
    wire->inject(frameTo(kOwnMac, 60));
    gem->injectTxUnderrun(1);
    auto a = txBuffer(60, 0);
    uint32_t q;
    ASSERT_TRUE(link->transmit(a.first, a.second, 60, &q, kWhole, 0, 255, 0));
    threadSleep(1);
    void* h;
    uint8_t* d;
    cal::eth::PortNumber port;
    uint32_t length;
    EXPECT_EQ(0, link->receive(h, d, port, length));
    EXPECT_EQ(2u, counter(*link, diagnostic::rxFcsErrors));
    // Reading rxFcsErrors cleared the hardware register. The total still shows 2 because it uses
    // the count the link has added up, where a fresh read alone would give 0.
    EXPECT_EQ(2u, counter(*link, diagnostic::rxErrors)) << "the FCS count, read once, kept";
    EXPECT_EQ(0u, counter(*link, diagnostic::rxInternalErrors));
    EXPECT_EQ(1u, counter(*link, diagnostic::txInternalErrors));
    EXPECT_EQ(1u, counter(*link, diagnostic::txErrors));
    // A frame that failed with an underrun counts as an error and not as a sent packet.
    EXPECT_EQ(0u, counter(*link, diagnostic::txAllPackets));
    cal::IEthLink::SentPackets sent;
    // A failed send is still reported as complete; without that its buffer would never come back
    // to its owner.
    EXPECT_EQ(1u, link->processSent(sent));
    pool.give(a.first);
  });
}

}  // namespace
