// The DHCP client's own messages: the options in their order for each message, names too long for
// the 544 bytes left out with their line, and the renewal and rebinding times it takes from a lease.
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "dhcp_message.h"
#include "network/tl/tcpip/port/TcpipPort.h"
#include "tests/unit/network/capture_logger.h"
#include "xnet/xnet_dhcp.h"

namespace {

using namespace xnet::dhcp;
using xnet_port::setTcpipPortLog;

constexpr uint8_t kMac[6] = {0x00, 0x00, 0x1B, 0x00, 0x00, 0x01};
constexpr uint8_t kOffered[4] = {10, 1, 2, 3}, kServer[4] = {10, 1, 2, 1};

// The options of a message as code and value, read by the format's rules alone.
struct Sent {
  std::vector<uint8_t> m;
  std::vector<std::pair<uint8_t, std::string>> options;
  explicit Sent(std::vector<uint8_t> message) : m(std::move(message)) {
    for (size_t i = 240; i < m.size() && m[i] != 255;) {
      if (m[i] == 0) {
        ++i;
        continue;
      }
      options.emplace_back(m[i], std::string(m.begin() + long(i) + 2, m.begin() + long(i) + 2 + m[i + 1]));
      i += 2u + m[i + 1];
    }
  }
  std::string codes() const {
    std::string s;
    for (const auto& o : options) s += (s.empty() ? "" : " ") + std::to_string(o.first);
    return s;
  }
  // The value of an option, its pieces joined.
  std::string value(uint8_t code) const {
    std::string v;
    for (const auto& o : options)
      if (o.first == code) v += o.second;
    return v;
  }
};

struct DhcpMessage : testing::Test {
  CaptureLogger log;
  xnet_netif ni{};
  Client c;

  void SetUp() override {
    setTcpipPortLog(log.logger());
    ni = xnet_netif{};
    c = Client{};
    std::memcpy(ni.hwaddr, kMac, 6);
    ni.hwaddr_len = 6;
    const uint8_t wanted[] = {3, 6, 42, 12, 81, 54};  // what the adapter asks for
    std::memcpy(ni.dhcp_options, wanted, sizeof wanted);
    ni.dhcp_option_count = sizeof wanted;
    c.ni = &ni;
    c.xid = 0x11223344;
  }
  void TearDown() override { setTcpipPortLog(nullptr); }
  void requesting() {
    c.state = XNET_DHCP_REQUESTING;
    std::memcpy(&c.offered, kOffered, 4);
    std::memcpy(&c.server, kServer, 4);
  }
};

TEST_F(DhcpMessage, EachMessageCarriesItsOptionsInOrder) {
  const std::string list = std::string("\x01\x03\x06\x0f\x51\x2a\x0c\x36", 8);
  const std::string macId = std::string("\x01", 1) + std::string(reinterpret_cast<const char*>(kMac), 6);
  const std::string offered(reinterpret_cast<const char*>(kOffered), 4), server(reinterpret_cast<const char*>(kServer), 4);
  uint32_t own;
  std::memcpy(&own, kOffered, 4);
  const struct {
    const char* what;
    uint8_t type;
    bool requesting, offerHad81WithoutDomain, withAddress;
    std::string host, domain, clientId, codes, id, fqdn;
  } cases[] = {
      {"a discover without names", kDiscover, false, false, false, "", "", "", "53 61 55", macId, ""},
      {"a discover with names and a client id", kDiscover, false, false, false, "quarncard", "plant.example", "card-7",
       "53 61 81 15 12 55", std::string("\0card-7", 7), std::string("\x01\0\0quarncard.plant.example", 26)},
      {"a request for an offer", kRequest, true, false, false, "quarncard", "plant.example", "",
       "53 61 54 81 15 12 55 50", macId, std::string("\x01\0\0quarncard.plant.example", 26)},
      {"a request for an offer with an FQDN but no domain", kRequest, true, true, false, "quarncard", "plant.example",
       "", "53 61 54 81 15 12 55 50", macId, std::string("\x01\0\0quarncard", 12)},
      {"a renewal", kRequest, false, false, true, "quarncard", "", "", "53 61 81 12 55", macId,
       std::string("\x01\0\0quarncard", 12)},
      {"a release", kRelease, false, false, true, "quarncard", "plant.example", "", "53 61 54", macId, ""},
      // An option holds 255 bytes: the rest follows in a second one.
      {"a client id of 255 characters", kDiscover, false, false, false, "", "", std::string(255, 'i'), "53 61 61 55",
       std::string("\0", 1) + std::string(255, 'i'), ""},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.what);
    SetUp();
    if (k.requesting) requesting();
    if (k.withAddress) std::memcpy(&c.offered, kOffered, 4), std::memcpy(&c.server, kServer, 4);
    c.had81 = k.offerHad81WithoutDomain;
    std::strcpy(ni.domain_name, k.domain.c_str());
    std::strcpy(ni.dhcp_client_id, k.clientId.c_str());
    const Sent s(buildMessage(c, k.type, k.withAddress ? own : 0, 7, k.host));
    EXPECT_EQ(k.codes, s.codes());
    const std::map<uint8_t, std::string> values = {{53, std::string(1, char(k.type))},
                                                   {61, k.id},
                                                   {54, server},
                                                   {81, k.fqdn},
                                                   {15, k.domain},
                                                   {12, k.host},
                                                   {55, list},
                                                   {50, offered}};
    for (const auto& o : s.options) EXPECT_EQ(values.at(o.first), s.value(o.first)) << "option " << int(o.first);
    // The fixed part: a request from this MAC, the transaction, elapsed seconds but in a release,
    // the client's address when it has one, and the broadcast flag when it has none.
    ASSERT_GE(s.m.size(), 300u);
    EXPECT_EQ(std::string("\x01\x01\x06\x00\x11\x22\x33\x44", 8), std::string(s.m.begin(), s.m.begin() + 8));
    EXPECT_EQ(k.type == kRelease ? 0 : 7, s.m[8] << 8 | s.m[9]);
    EXPECT_EQ(k.withAddress ? 0 : 0x80, s.m[10]);
    EXPECT_EQ(k.withAddress ? offered : std::string(4, '\0'), std::string(s.m.begin() + 12, s.m.begin() + 16));
    EXPECT_EQ(0, std::memcmp(s.m.data() + 28, kMac, 6));
    EXPECT_EQ(0, std::memcmp(s.m.data() + 236, kMagic, 4));
  }
  EXPECT_TRUE(log.lines().empty());
}

TEST_F(DhcpMessage, AnOptionThatDoesNotFitIsLeftOutWithItsLine) {
  const char* fqdn = "DHCP option: FQDN can't be added due to insufficient buffer";
  const char* domainLine = "DHCP option: Domain name can't be added due to insufficient buffer";
  const char* hostLine = "DHCP option: Hostname can't be added due to insufficient buffer";
  const char* standard = "DHCP option: Std param request options can't be added due to insufficient buffer";
  const char* own = "DHCP option: Param request -user defined options can't be added due to insufficient buffer";
  const char* address = "DHCP option: Requested address can't be added due to insufficient buffer";
  // A discover has 291 bytes for options after 53 and 61, a request for an offer 285 after 54 too;
  // the names take 10 bytes and twice their length, the request list 10 bytes, the address 6.
  const struct {
    const char* what;
    bool request;
    size_t host, domain;
    std::string codes;
    std::vector<const char*> lines;
  } cases[] = {
      {"the FQDN, then the host name", false, 150, 140, "53 61 15 55", {fqdn, hostLine}},
      {"the domain name", false, 10, 200, "53 61 81 12 55", {domainLine}},
      {"the host name", false, 200, 10, "53 61 81 15 55", {hostLine}},
      {"the standard request list", false, 38, 100, "53 61 81 15 12 55", {standard}},
      {"the program's requested codes", false, 37, 100, "53 61 81 15 12 55", {own}},
      {"the requested address", true, 31, 100, "53 61 54 81 15 12 55", {address}},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.what);
    SetUp();
    if (k.request) requesting();
    const size_t before = log.lines().size();
    std::strcpy(ni.domain_name, std::string(k.domain, 'd').c_str());
    const Sent s(buildMessage(c, k.request ? kRequest : kDiscover, 0, 0, std::string(k.host, 'h')));
    EXPECT_EQ(k.codes, s.codes());
    EXPECT_LE(s.m.size(), 544u);
    const std::vector<std::string> lines = log.lines();
    EXPECT_EQ(std::vector<std::string>(k.lines.begin(), k.lines.end()),
              std::vector<std::string>(lines.begin() + long(before), lines.end()));
    const std::string list = k.lines[0] == standard ? std::string("\x2a\x0c\x36", 3)  // the program's codes alone
                             : k.lines[0] == own    ? std::string("\x01\x03\x06\x0f\x51", 5)
                                                    : std::string("\x01\x03\x06\x0f\x51\x2a\x0c\x36", 8);
    EXPECT_EQ(list, s.value(55));
  }
}

TEST_F(DhcpMessage, RenewalAndRebindingTimesAreTheServersWhenTheyAreConsistent) {
  const struct {
    const char* what;
    uint32_t lease, t1, t2, renew, rebind;
  } cases[] = {
      {"none given", 120, 0, 0, 60, 105},
      {"both given", 3600, 1000, 3000, 1000, 3000},
      {"T1 alone", 3600, 1000, 0, 1000, 3150},
      {"T2 alone", 3600, 0, 2000, 1800, 2000},
      {"T2 before the default T1", 3600, 0, 1000, 1800, 3150},
      {"T1 after T2", 3600, 3000, 2000, 1800, 3150},
      {"T2 at the lease's end", 3600, 1000, 3600, 1800, 3150},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.what);
    const LeaseTimes t = leaseTimes(k.lease, k.t1, k.t2);
    EXPECT_EQ(k.renew, t.renew);
    EXPECT_EQ(k.rebind, t.rebind);
  }
}

}  // namespace
