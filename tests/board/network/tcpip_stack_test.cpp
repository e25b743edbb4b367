// The card's TCP/IP stack on the simulated board over the in-process wire: link-local address,
// answers to ARP and ping, the mDNS service with its TXT record, the boot announcement and its
// acknowledgement, received frames the kit must not take, and start and stop without leaks.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstring>
#include <functional>
#include <set>
#include <string>

#include "cal/kernel/CalKernel.h"
#include "network/tl/tcpip/NetworkInterface/NetworkInterfaceRaw.h"
#include "network/tl/tcpip/adapter/TargetAdapter.h"
#include "network/tl/tcpip/facade/TcpIpStack.h"
#include "sim/clock.h"
#include "support/eth_board.h"
#include "support/dhcp_interface.h"
#include "support/polling_task.h"
#include "unit/network/capture_logger.h"
#include "xnet/xnet.h"
#include "xnet/xnet_dhcp.h"

namespace {

using fieldbus::tl::tcpip::facade::TcpIpStack;
using Frame = sim::Frame;

constexpr cal::eth::eth_addr kCardMac = {0x00, 0x00, 0x1B, 0x00, 0x00, 0x01};
// The first byte 0x02 marks a locally administered unicast address, so it cannot be a vendor's.
constexpr uint8_t kPeerMac[6] = {0x02, 0x00, 0x00, 0x00, 0x00, 0x09};
constexpr uint8_t kPeerIp[4] = {169, 254, 7, 9};

// Network fields are big-endian: the bytes 08 06 give 0x0806.
uint16_t be16(const uint8_t* p) {
  return uint16_t(p[0] << 8 | p[1]);
}
void put16(uint8_t* p, uint16_t v) {
  p[0] = uint8_t(v >> 8);
  p[1] = uint8_t(v);
}
// The Internet checksum: the ones' complement of the ones' complement sum of big-endian words. For
// FF FF 00 02 the sum is 0x10001, folded to 0x0002, and the result is 0xFFFD. The checksum field
// itself must be zero while this runs.
uint16_t checksum(const uint8_t* p, size_t n) {
  uint32_t sum = 0;
  for (size_t i = 0; i + 1 < n; i += 2) sum += be16(p + i);
  // A last odd byte counts as the high half of a word whose low half is zero.
  if (n & 1) sum += uint32_t(p[n - 1]) << 8;
  while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
  return uint16_t(~sum);
}

// An IPv4 frame from the peer: Ethernet, a 20-byte header with its checksum, then the payload.
Frame ipFrame(const uint8_t* dstMac, const uint8_t* dstIp, uint8_t protocol, const std::string& payload,
              const uint8_t* srcIp = kPeerIp) {
  // 34 bytes are the 14 of Ethernet and the 20 of the IP header. Later offsets into frames build
  // on this: IP begins at 14 and its payload at 34.
  Frame f(34 + payload.size());
  std::memcpy(f.data(), dstMac, 6);
  std::memcpy(f.data() + 6, kPeerMac, 6);
  put16(f.data() + 12, 0x0800);
  uint8_t* ip = f.data() + 14;
  // Version 4 and a header of five 32-bit words, which is 20 bytes without options.
  ip[0] = 0x45;
  // The total length covers the IP header and the payload but not the Ethernet header.
  put16(ip + 2, uint16_t(20 + payload.size()));
  ip[8] = 64;
  ip[9] = protocol;
  std::memcpy(ip + 12, srcIp, 4);
  std::memcpy(ip + 16, dstIp, 4);
  // Comes after the other header fields are set, since the sum covers them, and while its own
  // field is still zero.
  put16(ip + 10, checksum(ip, 20));
  std::memcpy(ip + 20, payload.data(), payload.size());
  return f;
}

// Eight bytes of header and eight of data. Code and sequence number stay zero; the identifier is
// what the test recognises its reply by.
std::string icmpEcho(uint16_t id) {
  std::string m(16, '\0');
  m[0] = 8;  // echo request
  put16(reinterpret_cast<uint8_t*>(&m[4]), id);
  std::memcpy(&m[8], "quarnpng", 8);
  // Written last: unlike the IP header's, this checksum covers the data too.
  put16(reinterpret_cast<uint8_t*>(&m[2]), checksum(reinterpret_cast<const uint8_t*>(m.data()), m.size()));
  return m;
}

// A UDP datagram to the boot port group with the given ports and payload; UDP length as given.
Frame bootAck(uint16_t srcPort, uint16_t dstPort, const std::string& payload, uint16_t udpLength) {
  static const uint8_t kGroupMac[6] = {0x01, 0x00, 0x5E, 0x01, 0x01, 0x19};
  static const uint8_t kGroup[4] = {239, 1, 1, 25};
  // The UDP checksum stays zero, which in IPv4 means that the sender computed none.
  std::string udp(8, '\0');
  put16(reinterpret_cast<uint8_t*>(&udp[0]), srcPort);
  put16(reinterpret_cast<uint8_t*>(&udp[2]), dstPort);
  // Taken from the caller and not from the payload, so a case can send a length that does not fit.
  // The true one for "BOOTACK!" is 8 + 8 = 16.
  put16(reinterpret_cast<uint8_t*>(&udp[4]), udpLength);
  return ipFrame(kGroupMac, kGroup, 17, udp + payload);
}

struct TcpipBoard : ethtest::EthBoard {
  CaptureLogger log;

  // The text may stand anywhere in a line, so a caller can leave out what the logger puts around
  // it.
  bool logged(const std::string& text) const {
    for (const std::string& line : log.lines())
      if (line.find(text) != std::string::npos) return true;
    return false;
  }

  // The frames the card sent since the last call.
  std::vector<Frame> sent() {
    // Taking the frames empties the wire's list. A caller that looks for one frame loses the
    // others of the same batch, so each loop has to handle all it cares about in one pass.
    std::vector<Frame> frames;
    Frame f;
    while (wire->takeSent(f)) frames.push_back(f);
    return frames;
  }

  // Waits (board time) until the card holds a link-local address; its address from its announcement.
  bool waitForAddress(uint8_t (&address)[4]) {
    // Gives up after 300 rounds of 100 ms, 30 s of board time. In an ARP frame the sender's IP
    // address is at offset 28 and the target's at 38.
    for (int i = 0; i < 300; ++i) {
      for (const Frame& f : sent()) {
        // An ARP announcement: sender and target address equal and not zero.
        if (f.size() >= 42 && be16(f.data() + 12) == 0x0806 && std::memcmp(f.data() + 28, f.data() + 38, 4) == 0 &&
            f[28] == 169) {
          std::memcpy(address, f.data() + 28, 4);
          return true;
        }
      }
      // Board time, and with it the card's address probing, moves on while this task sleeps.
      threadSleep(100);
    }
    return false;
  }
};

TEST_F(TcpipBoard, TakesALinkLocalAddressAnswersPingAndPublishesItsService) {
  std::string mdns;
  auto r = sim::run_board([&] {
    xnet_reset();
    TcpIpStack stack("X0", log.logger());
    ASSERT_TRUE(stack.initializeEthLink(kCardMac));
    test::PollingTask poller;
    // The body refers to stack, so the poller has to be joined before the stack is stopped or
    // destroyed.
    poller.body = [&] { stack.poll(16); };
    poller.start();
    // The first two values join to the host name "Card0042", the third returns in the TXT record
    // as "7=C", and the "3" given to startTcpIp returns as "fr=3".
    const TcpIpStack::ProductItems items = {{0x2A53480C, "Card"}, {0x2A53480D, "0042"}, {7, "C"}};
    ASSERT_TRUE(stack.startTcpIp("ControlCardQuarn", {}, true, items, "3"));
    EXPECT_EQ(stack.hostName(), "Card0042");
    uint8_t address[4];
    ASSERT_TRUE(waitForAddress(address)) << "no AutoIP announcement";
    EXPECT_TRUE(logged("X0: Network interface up: Auto ip acquired, ACD started"));
    EXPECT_TRUE(logged("X0: Network interface is up"));

    // Sent once only: the card has to hold its reply until it has learned the peer's link address.
    wire->inject(ipFrame(kCardMac.data(), address, 1, icmpEcho(0x4242)));
    bool replied = false;
    for (int i = 0; i < 50 && !replied; ++i) {
      threadSleep(10);
      for (const Frame& f : sent()) {
        // Operation 1, at offset 20, is an ARP request.
        if (f.size() >= 42 && be16(f.data() + 12) == 0x0806 && be16(f.data() + 20) == 1) {
          // The card asks for the peer's link address first: answer it.
          Frame reply(42);
          std::memcpy(reply.data(), kCardMac.data(), 6);
          std::memcpy(reply.data() + 6, kPeerMac, 6);
          put16(reply.data() + 12, 0x0806);
          put16(reply.data() + 14, 1);
          put16(reply.data() + 16, 0x0800);
          // The lengths of the two address kinds: 6 bytes for Ethernet, 4 for IPv4.
          reply[18] = 6, reply[19] = 4;
          // Operation 2 is a reply. The peer now stands in the sender's fields and the card in the
          // target's.
          put16(reply.data() + 20, 2);
          std::memcpy(reply.data() + 22, kPeerMac, 6);
          std::memcpy(reply.data() + 28, kPeerIp, 4);
          std::memcpy(reply.data() + 32, kCardMac.data(), 6);
          std::memcpy(reply.data() + 38, address, 4);
          wire->inject(reply);
        }
        // Offset 23 is the IP protocol, 1 for ICMP, and offset 34 the ICMP type, 0 for an echo
        // reply.
        if (f.size() >= 42 && be16(f.data() + 12) == 0x0800 && f[23] == 1 && f[34] == 0) {
          // The destination proves that the card used the link address from the ARP reply; the
          // identifier and the data must come back as they were sent.
          EXPECT_EQ(0, std::memcmp(f.data(), kPeerMac, 6));
          EXPECT_EQ(0, std::memcmp(f.data() + 26, address, 4));
          EXPECT_EQ(0x4242, be16(f.data() + 38));
          EXPECT_EQ(0, std::memcmp(f.data() + 42, "quarnpng", 8));
          replied = true;
        }
      }
    }
    EXPECT_TRUE(replied) << "no echo reply";

    // Ask for the service; the answer goes to the mDNS group.
    const std::string query =
        std::string("\0\0\0\0\0\1\0\0\0\0\0\0", 12) + "\x07_tesral\x04_tcp\x05local" + std::string("\0\0\x0c\0\1", 5);
    std::string udp(8, '\0');
    // Source and destination are both the mDNS port, as a full mDNS participant asks; the answer
    // then goes to the group and not to the asker alone.
    put16(reinterpret_cast<uint8_t*>(&udp[0]), 5353);
    put16(reinterpret_cast<uint8_t*>(&udp[2]), 5353);
    put16(reinterpret_cast<uint8_t*>(&udp[4]), uint16_t(8 + query.size()));
    static const uint8_t kMdnsMac[6] = {0x01, 0x00, 0x5E, 0x00, 0x00, 0xFB};
    static const uint8_t kMdnsGroup[4] = {224, 0, 0, 251};
    // The question is repeated for up to 30 rounds of 200 ms, and the loop ends once a message
    // holds "fr=3", the last entry of the TXT record.
    for (int i = 0; i < 30 && mdns.find("fr=3") == std::string::npos; ++i) {
      wire->inject(ipFrame(kMdnsMac, kMdnsGroup, 17, udp + query));
      threadSleep(200);
      for (const Frame& f : sent())
        if (f.size() > 42 && f[23] == 17 && be16(f.data() + 36) == 5353) mdns.assign(f.begin() + 42, f.end());
    }
    // No poll may run any more when the stack is taken down.
    poller.join();
    stack.stopTcpIp();
  });
  EXPECT_TRUE(r.returned) << r.detail;
  // The TXT record in its order, the instance named by the product information.
  const std::string txt = std::string("\x03v=1\x04i=X0\x05t=tcp\x01") + "b" +
                          "\x03"
                          "7=C" +
                          "\x04"
                          "fr=3";
  // Each TXT entry has its length in front. The literals above are split because a hex escape
  // takes in all hex digits that follow: "\x01b" would be the one byte 0x1B.
  EXPECT_NE(std::string::npos, mdns.find(txt)) << "no TXT record in the answer";
  // The instance name is a DNS label, eight characters with their count in front.
  EXPECT_NE(std::string::npos, mdns.find("\x08"
                                         "Card0042"));
}

TEST_F(TcpipBoard, BootAnnouncementAndOnlyTheExactAcknowledgement) {
  auto r = sim::run_board([&] {
    xnet_reset();
    TcpIpStack stack("X0", log.logger());
    ASSERT_TRUE(stack.initializeEthLink(kCardMac));
    // Works on the opened link alone; startTcpIp is not called in this test.
    ASSERT_EQ(1, stack.requestMagicPacket());
    threadSleep(5);
    std::vector<Frame> frames = sent();
    ASSERT_FALSE(frames.empty());
    const Frame& f = frames.back();
    // 47 bytes are 14 of Ethernet, 20 of IP, 8 of UDP and 5 of "BOOT!". So the IP length is 33 and
    // the UDP length 13, and the port 0x75F9 is 30201.
    const uint8_t expected[47] = {0x01, 0x00, 0x5E, 0x01, 0x01, 0x19, 0x00, 0x00, 0x1B, 0x00, 0x00, 0x01,
                                  0x08, 0x00, 0x45, 0x00, 0x00, 33,   0xD7, 0xA8, 0x00, 0x00, 64,   17,
                                  0x00, 0x00, 169,  254,  0,    1,    239,  1,    1,    25,   0x75, 0xF9,
                                  0x75, 0xF9, 0x00, 13,   0x00, 0x00, 'B',  'O',  'O',  'T',  '!'};
    // The frame may be longer than the message, as short Ethernet frames are padded; only the
    // first 47 bytes are compared.
    ASSERT_GE(f.size(), 47u);
    EXPECT_EQ(0, std::memcmp(f.data(), expected, 47));

    const struct {
      const char* what;
      Frame frame;
      bool match;
    } cases[] = {
        {"the acknowledgement", bootAck(30201, 30201, "BOOTACK!", 16), true},
        {"to another port", bootAck(30201, 30202, "BOOTACK!", 16), false},
        {"from another port", bootAck(30200, 30201, "BOOTACK!", 16), false},
        {"UDP length below 16", bootAck(30201, 30201, "BOOTACK!", 15), false},
        {"another payload", bootAck(30201, 30201, "BOOTACK?", 16), false},
    };
    // The matching frame comes first, so a match that stayed set would fail the rows after it.
    for (const auto& c : cases) {
      wire->inject(c.frame);
      threadSleep(2);
      EXPECT_EQ(c.match, stack.lookForMagicPkt()) << c.what;
    }
    // A frame cut before the payload's end is never read past its end.
    Frame cut = bootAck(30201, 30201, "BOOTACK!", 16);
    // The whole frame has 50 bytes. At 46 only "BOOT" of the payload is left, while both length
    // fields still promise eight bytes.
    cut.resize(46);
    wire->inject(cut);
    threadSleep(2);
    EXPECT_FALSE(stack.lookForMagicPkt());
    stack.stopTcpIp();
  });
  EXPECT_TRUE(r.returned) << r.detail;
}

TEST_F(TcpipBoard, StartAndStopTenTimesLeaveNothingBehind) {
  auto r = sim::run_board([&] {
    xnet_reset();
    TcpIpStack stack("X0", log.logger());
    ASSERT_TRUE(stack.initializeEthLink(kCardMac));
    for (int round = 0; round < 10; ++round) {
      SCOPED_TRACE(round);
      test::PollingTask poller;
      poller.body = [&] { stack.poll(16); };
      poller.start();
      ASSERT_TRUE(stack.startTcpIp("ControlCardQuarn", {}, true, {}, ""));
      // With no product items there is nothing to build a name from, and this fixed text takes its
      // place.
      EXPECT_EQ(stack.hostName(), "Invalid EEPROM");
      // Traffic through the kit: pings from a stranger to the card's probe address and runts.
      for (int i = 0; i < 20; ++i) {
        static const uint8_t kAny[4] = {169, 254, 0, 1};
        wire->inject(ipFrame(kCardMac.data(), kAny, 1, icmpEcho(uint16_t(i))));
        // 13 bytes are one less than an Ethernet header, so not even the type field is complete.
        wire->inject(Frame(13, 0xAB));
      }
      // Gives the card time to take in the injected frames while the poller still runs.
      threadSleep(500);
      poller.join();
      // Drops what the card sent in this round, so the frames do not pile up on the wire.
      sent();
      stack.stopTcpIp();
      // Checked in each round and not just at the end, so a leak shows in the round that caused
      // it.
      EXPECT_EQ(0, xnet_sockets_in_use());
      EXPECT_EQ(0, xnet_tasks_in_use());
      EXPECT_EQ(0, xnet_objects_in_use());
      EXPECT_EQ(0u, xnet_netbuf_free_count(XNET_NETBUF_MEDIUM)) << "the kit gave its buffers back";
      // The stop closed the link, so the next round needs a new one. After the last round the
      // stack is destroyed with the link open and startTcpIp not called.
      ASSERT_TRUE(stack.initializeEthLink(kCardMac));
    }
  });
  EXPECT_TRUE(r.returned) << r.detail;
}

// No PHY answers on the management bus: the link opened on the way is closed again at once, while
// the interface's packet store that lent it its buffers still exists.
TEST_F(TcpipBoard, AMissingPhyFailsTheLinkAndLeavesTheMacStopped) {
  // Takes the PHY at management address 1 off the bus, so the card finds none there.
  mdio->detach(1);
  constexpr uint32_t kNetworkControl = 0x0, kRxTxEnable = 0x0C;
  // Starts with all bits set, so the check at the end fails if the register was never read.
  uint32_t control = ~0u;
  auto r = sim::run_board([&] {
    xnet_reset();
    TcpIpStack stack("X0", log.logger());
    EXPECT_FALSE(stack.initializeEthLink(kCardMac));
    // Read while stack still exists: the MAC must have been stopped by the failed call itself and
    // not by the destructor.
    control = gem->read(kNetworkControl, 4);
  });
  EXPECT_TRUE(r.returned) << r.detail;
  EXPECT_TRUE(logged("Failed to open phy link"));
  EXPECT_EQ(0u, control & kRxTxEnable);
}

// A DHCP reply of the test's server (10.1.2.1) to the card's transaction, as a broadcast.
Frame dhcpReply(uint32_t xid, uint8_t type, const std::string& options) {
  static const uint8_t kServer[4] = {10, 1, 2, 1};
  static const uint8_t kBroadcastIp[4] = {255, 255, 255, 255};
  static const uint8_t kBroadcastMac[6] = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
  // The fixed part of a DHCP message: 236 bytes of BOOTP fields and the 4 bytes of the magic
  // cookie. The options begin at 240.
  std::string m(240, '\0');
  // A reply, for Ethernet, with link addresses of 6 bytes.
  m[0] = 2, m[1] = 1, m[2] = 6;
  // The transaction number goes out highest byte first; the card matches replies to its request by
  // it.
  for (int i = 0; i < 4; ++i) m[4 + i] = char(xid >> (24 - 8 * i));
  const char offered[4] = {10, 1, 2, 3};
  // The address given to the client, 10.1.2.3.
  std::memcpy(&m[16], offered, 4);
  std::memcpy(&m[28], kCardMac.data(), 6);
  const char magic[4] = {99, char(130), 83, 99};
  std::memcpy(&m[236], magic, 4);
  // Option 53 is the message type, 2 for an offer and 5 for an ACK; option 54 names the server.
  // The lengths are passed because the strings may hold zero bytes, and 255 ends the list.
  m += std::string("\x35\x01", 2) + char(type) + std::string("\x36\x04\x0a\x01\x02\x01", 6) + options + "\xff";
  std::string udp(8, '\0');
  put16(reinterpret_cast<uint8_t*>(&udp[0]), 67);
  put16(reinterpret_cast<uint8_t*>(&udp[2]), 68);
  put16(reinterpret_cast<uint8_t*>(&udp[4]), uint16_t(8 + m.size()));
  return ipFrame(kBroadcastMac, kBroadcastIp, 17, udp + m, kServer);
}

// A DHCP message of the card (UDP to port 67): its type, transaction, IP destination and the message.
struct CardDhcp {
  uint8_t type = 0;
  uint32_t xid = 0;
  std::string to;  // the IP destination, dotted
  std::string m;
};
// Returns true only for a message of the card to a DHCP server. The fields of out count only then,
// as m is already overwritten when the last test fails.
bool cardDhcp(const Frame& f, CardDhcp& out) {
  // DHCP messages keep BOOTP's minimum of 300 bytes, and the size test also makes the fixed
  // offsets below readable.
  if (f.size() < 42 + 300 || be16(f.data() + 12) != 0x0800 || f[23] != 17 || be16(f.data() + 36) != 67) return false;
  out.m.assign(f.begin() + 42, f.end());
  if (uint8_t(out.m[240]) != 53) return false;  // the card's messages begin with their type
  out.type = uint8_t(out.m[242]);
  // The transaction number is at offset 4 of the message, which starts at 42 in the frame.
  out.xid = uint32_t(f[46]) << 24 | uint32_t(f[47]) << 16 | uint32_t(f[48]) << 8 | f[49];
  out.to = std::to_string(f[30]) + "." + std::to_string(f[31]) + "." + std::to_string(f[32]) + "." + std::to_string(f[33]);
  return true;
}

// Seconds on the simulated clock, so the long waits below are measured exactly however fast the
// host runs.
double boardSeconds() {
  return double(sim::now_ns()) / 1e9;
}

TEST_F(TcpipBoard, DhcpOffersArePutToTheProgramAndOnlyAnAckThatRepeatsTheOfferIsTaken) {
  auto r = sim::run_board([&] {
    test::DhcpInterface card(log.logger(), kCardMac);
    auto& adapter = card.adapter;
    const int index = card.index;

    // The card's discover, and the options it asks for.
    auto nextRequest = [&](uint8_t wanted, std::string& options) {
      // Looks for up to 5 s of board time for the wanted type, 1 for a discover or 3 for a
      // request, and passes over all other frames.
      for (int i = 0; i < 100; ++i) {
        CardDhcp d;
        for (const Frame& f : sent()) {
          if (!cardDhcp(f, d) || d.type != wanted) continue;
          options = d.m.substr(240);
          return d.xid;
        }
        threadSleep(50);
      }
      // Zero stands for not found. It is unsigned because both returns must have one type for the
      // lambda's result to be deduced.
      return 0u;
    };
    std::string options;
    const uint32_t xid = nextRequest(1, options);
    ASSERT_NE(0u, xid) << "no discover";
    EXPECT_NE(std::string::npos, options.find(std::string("\x37\x08\x01\x03\x06\x0f\x51\x2a\x0c\x36", 10)))
        << "the standard options 1, 3, 6, 15, 81, then the program's 42, 12, 54";

    const std::string offer =
        std::string("\x01\x04\xff\xff\xff\x00\x03\x04\x0a\x01\x02\x01\x33\x04\x00\x00\x0e\x10", 18);
    wire->inject(dhcpReply(xid, 2, offer));
    for (int i = 0; i < 100 && !logged("X0: undefined NetworkInterface event 14"); ++i) threadSleep(10);
    EXPECT_TRUE(logged("X0: undefined NetworkInterface event 14")) << "the offer is put to the interface";
    // The card must not go on by itself: it stays in this state until the verdict is given.
    EXPECT_EQ(XNET_DHCP_SELECTING, xnet_dhcp_state(const_cast<xnet_netif*>(adapter.record(index))));
    adapter.dhcpOfferVerdict(index, 1);
    // The request has to carry the transaction number of the discover. Option 50 in it asks for
    // 10.1.2.3.
    ASSERT_EQ(xid, nextRequest(3, options)) << "no request";
    EXPECT_NE(std::string::npos, options.find(std::string("\x32\x04\x0a\x01\x02\x03", 6))) << "the offered address";

    const struct {
      const char* what;
      std::string options;
      const char* line;
    } refused[] = {
        {"another mask", std::string("\x01\x04\xff\xff\x00\x00", 6), "DHCP_SUBNET_MSK not matching with DHCP offer"},
        {"a mask of 3 bytes", std::string("\x01\x03\xff\xff\xff", 5), "DHCP_SUBNET_MSK length is invalid"},
        // The router is a requested option: the comparison with the stored copy comes first.
        {"a router of 3 bytes", std::string("\x03\x03\x0a\x01\x02", 5), "Requested option length not matching"},
        {"another router", std::string("\x03\x04\x0a\x01\x02\x09", 6), "Requested option data not matching"},
        {"a requested option the offer lacked", std::string("\x2a\x04\x0a\x01\x02\x07", 6),
         "Requested option not received in offer but received in ACK"},
        {"a rebinding time of 2 bytes", std::string("\x3b\x02\x00\x01", 4), "[DHCP]DHCP_REBIND_T2 length is invalid"},
    };
    // Each row has a log line of its own, so a line from an earlier row cannot satisfy a later
    // one. The same transaction number serves for all rows, as a refused ACK leaves the request
    // open.
    for (const auto& c : refused) {
      SCOPED_TRACE(c.what);
      wire->inject(dhcpReply(xid, 5, c.options));
      for (int i = 0; i < 50 && !logged(c.line); ++i) threadSleep(10);
      EXPECT_TRUE(logged(c.line));
      EXPECT_EQ(0u, adapter.record(index)->ip_addr) << "refused: no address";
    }
    EXPECT_TRUE(logged("[DHCP]DHCPACK received is not same as offer"));
    EXPECT_TRUE(logged("[DHCP]DHCPACK received is invalid"));

    // The options of the offer, unchanged, this time as an ACK; after six refusals it must still
    // be taken.
    wire->inject(dhcpReply(xid, 5, offer));
    for (int i = 0; i < 100 && !logged("X0: Network interface is up"); ++i) threadSleep(10);
    EXPECT_TRUE(logged("X0: Network interface is up"));
    const uint8_t bound[4] = {10, 1, 2, 3};
    // The address is kept in network byte order, so it is compared byte by byte.
    EXPECT_EQ(0, std::memcmp(&adapter.record(index)->ip_addr, bound, 4));
    EXPECT_EQ(XNET_DHCP_BOUND, xnet_dhcp_state(const_cast<xnet_netif*>(adapter.record(index))));
  });
  EXPECT_TRUE(r.returned) << r.detail;
}

// A card no server answers: discovers 4, 8, 16, 32, 64 and 64 s apart, each within a second.
TEST_F(TcpipBoard, DhcpDiscoversDoubleTheirIntervalFromFourSecondsUpTo64) {
  std::vector<double> at;
  auto r = sim::run_board([&] {
    test::DhcpInterface card(log.logger(), kCardMac);
    CardDhcp d;
    // The six intervals add up to 188 s, and with up to a second more or less on each to 194 s at
    // most, so 250 s is enough.
    while (at.size() < 7 && boardSeconds() < 250) {
      for (const Frame& f : sent())
        if (cardDhcp(f, d) && d.type == 1) at.push_back(boardSeconds());
      threadSleep(10);
    }
  });
  EXPECT_TRUE(r.returned) << r.detail;
  ASSERT_EQ(7u, at.size());
  const double base[] = {4, 8, 16, 32, 64, 64};
  // How far each interval is from its base, in hundredths of a second: 4.37 s against 4 s gives
  // 37.
  std::set<long> offsets;
  for (size_t i = 0; i + 1 < at.size(); ++i) {
    const double interval = at[i + 1] - at[i];
    // One second of random spread, and 0.02 s for the 10 ms steps in which the frames are looked
    // at.
    EXPECT_NEAR(base[i], interval, 1.02) << "discover " << i + 1;
    offsets.insert(std::lround((interval - base[i]) * 100));
  }
  EXPECT_GT(offsets.size(), 1u) << "the same offset every time";
}

// A lease of 200 s without T1 and T2: renewing to the server from 100 s, again 60 s later (half of
// what remains would be less), rebinding by broadcast at 175 s, and at 200 s the address is given up.
TEST_F(TcpipBoard, DhcpRenewsAtHalfTheLeaseRebindsAt35FortiethsAndStartsOverAtItsEnd) {
  struct Seen {
    double at;
    CardDhcp d;
  };
  std::vector<Seen> seen;
  double boundAt = 0;
  // Not zero, so the last check fails if the body ends before the address is read.
  uint32_t afterwards = 1;
  auto r = sim::run_board([&] {
    test::DhcpInterface card(log.logger(), kCardMac);
    CardDhcp d;
    // Leaves the message it found in d, whose transaction number the replies then use.
    auto next = [&](uint8_t type) {
      for (int i = 0; i < 1000; ++i) {
        for (const Frame& f : sent())
          if (cardDhcp(f, d) && d.type == type) return true;
        threadSleep(10);
      }
      return false;
    };
    ASSERT_TRUE(next(1));
    // Only the mask and a lease of 0xC8, 200 s. Options 58 and 59 are left out, so the card has to
    // work out both times itself.
    const std::string offer = std::string("\x01\x04\xff\xff\xff\x00\x33\x04\x00\x00\x00\xc8", 12);
    wire->inject(dhcpReply(d.xid, 2, offer));
    for (int i = 0; i < 100 && !logged("X0: undefined NetworkInterface event 14"); ++i) threadSleep(10);
    card.adapter.dhcpOfferVerdict(card.index, 1);
    ASSERT_TRUE(next(3));
    // Taken just before the ACK is sent; all times in seen count from here.
    boundAt = boardSeconds();
    wire->inject(dhcpReply(d.xid, 5, offer));
    for (int i = 0; i < 100 && !logged("X0: Network interface is up"); ++i) threadSleep(10);
    ASSERT_TRUE(logged("X0: Network interface is up"));
    // The server's link address, for the card's unicast.
    Frame arp(42, 0);
    std::memcpy(arp.data(), kCardMac.data(), 6);
    std::memcpy(arp.data() + 6, kPeerMac, 6);
    const uint8_t header[] = {0x08, 0x06, 0, 1, 0x08, 0, 6, 4, 0, 2};
    std::memcpy(arp.data() + 12, header, sizeof header);
    std::memcpy(arp.data() + 22, kPeerMac, 6);
    const uint8_t server[4] = {10, 1, 2, 1}, card4[4] = {10, 1, 2, 3};
    std::memcpy(arp.data() + 28, server, 4);
    std::memcpy(arp.data() + 32, kCardMac.data(), 6);
    std::memcpy(arp.data() + 38, card4, 4);
    wire->inject(arp);
    // Ends at the first discover, which shows that the card has started over, or at 230 s if none
    // comes.
    while (boardSeconds() < boundAt + 230 && (seen.empty() || seen.back().d.type != 1)) {
      // Messages of all types are kept, so an extra one breaks the count below.
      for (const Frame& f : sent())
        if (cardDhcp(f, d)) seen.push_back({boardSeconds() - boundAt, d});
      threadSleep(10);
    }
    afterwards = card.adapter.record(card.index)->ip_addr;
  });
  EXPECT_TRUE(r.returned) << r.detail;
  // T1 is half of 200 s. Half of the 75 s left until T2 is 37.5 s, below the minimum of 60 s, so
  // the repeat comes at 160 s. Another 60 s would pass T2, which is 7/8 of the lease, 175 s.
  const struct {
    double at;
    uint8_t type;
    const char* to;
    bool withAddress;
  } expected[] = {{100, 3, "10.1.2.1", true}, {160, 3, "10.1.2.1", true}, {175, 3, "255.255.255.255", true},
                  {200, 1, "255.255.255.255", false}};
  ASSERT_EQ(std::size(expected), seen.size());
  for (size_t i = 0; i < seen.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_NEAR(expected[i].at, seen[i].at, 0.05);
    EXPECT_EQ(expected[i].type, seen[i].d.type);
    EXPECT_EQ(expected[i].to, seen[i].d.to);
    // Offset 12 holds the address the client already uses. It is filled in while the lease lasts
    // and zero in the new discover.
    EXPECT_EQ(expected[i].withAddress ? std::string("\x0a\x01\x02\x03", 4) : std::string(4, '\0'),
              seen[i].d.m.substr(12, 4))
        << "the client address";
  }
  EXPECT_EQ(0u, afterwards) << "the address outlived its lease";
}

}  // namespace
