/*
 * Checks the text helpers for addresses and names: numbers to dotted IPv4 text, a dotted name
 * split into or rebuilt from host and domain, and MAC texts to bytes. Most tests walk a table of
 * literal inputs with their expected results, and the failure message carries the input so that a
 * bad row can be found. The name splitter is run in both its forms, with strings and with sized
 * char buffers, and both must give the same parts.
 */
#include "network/common/util/FieldbusUtil.h"

#include <array>
#include <cstring>
#include <string>

#include <gtest/gtest.h>

using namespace fieldbus::common::util;

TEST(FieldbusUtilTest, ToIpString) {
  struct Case {
    uint32_t address;
    // Without swap the highest byte is printed first; with it the lowest. 0x0A000102 holds 0A 00
    // 01 02, so swapped it reads 2.1.0.10.
    bool swap;
    const char* text;
  } const cases[] = {
      {0, false, "0.0.0.0"},
      {0, true, "0.0.0.0"},
      {0xFFFFFFFF, false, "255.255.255.255"},
      {0xFFFFFFFF, true, "255.255.255.255"},
      {0xC0A80001, false, "192.168.0.1"},
      {0x0100A8C0, true, "192.168.0.1"},
      {0x0A000102, true, "2.1.0.10"},
  };
  for (const auto& c : cases) EXPECT_EQ(FieldbusUtil::toIpString(c.address, c.swap), c.text) << std::hex << c.address;
}

// The cut is at the first dot and the dot belongs to neither part: "host.site.lan" gives "host"
// and "site.lan". A name without a dot is all host.
TEST(FieldbusUtilTest, SplitFQDN) {
  struct Case {
    const char* fqdn;
    const char* host;
    const char* domain;
  } const cases[] = {
      {"host", "host", ""}, {"host.site.lan", "host", "site.lan"}, {".lan", "", "lan"}, {"host.", "host", ""},
      {"", "", ""},
  };
  for (const auto& c : cases) {
    std::string host = "stale", domain = "stale";  // outputs are assigned, not appended to
    FieldbusUtil::splitFQDN(c.fqdn, host, domain);
    EXPECT_EQ(host, c.host) << c.fqdn;
    EXPECT_EQ(domain, c.domain) << c.fqdn;

    char hostBuf[16], domainBuf[16];
    EXPECT_TRUE(FieldbusUtil::splitFQDN(c.fqdn, hostBuf, sizeof hostBuf, domainBuf, sizeof domainBuf));
    EXPECT_STREQ(hostBuf, c.host);
    EXPECT_STREQ(domainBuf, c.domain);
  }
}

TEST(FieldbusUtilTest, SplitFQDNStaysInsideTheBuffers) {
  // Guard bytes after each buffer must survive a name longer than the buffers.
  std::array<char, 8> host;
  std::array<char, 8> domain;
  host.fill('#');
  domain.fill('#');
  // Each limit includes the terminator, so 4 leaves "ver" and 6 leaves "examp". The arrays are
  // larger than the limits passed, which makes host[4] and domain[6] the first bytes that must
  // stay untouched.
  EXPECT_FALSE(FieldbusUtil::splitFQDN("verylonghost.example.com", host.data(), 4, domain.data(), 6));
  EXPECT_STREQ(host.data(), "ver");
  EXPECT_STREQ(domain.data(), "examp");
  EXPECT_EQ(host[4], '#');
  EXPECT_EQ(domain[6], '#');

  // "host" needs 5 bytes with its terminator and "lan" needs 4: an exact fit is a success, not a
  // truncation.
  char exact[5];
  char rest[4];
  EXPECT_TRUE(FieldbusUtil::splitFQDN("host.lan", exact, sizeof exact, rest, sizeof rest));
  EXPECT_STREQ(exact, "host");
  EXPECT_STREQ(rest, "lan");

  EXPECT_FALSE(FieldbusUtil::splitFQDN("host.lan", nullptr, 10, rest, sizeof rest));
  EXPECT_STREQ(rest, "lan");
  EXPECT_FALSE(FieldbusUtil::splitFQDN("host.lan", exact, 0, rest, sizeof rest));
}

TEST(FieldbusUtilTest, MacTexts) {
  using Mac = cal::eth::eth_addr;
  struct Case {
    const char* text;
    bool ok;
    Mac mac;
  } const cases[] = {
      {"00-11-22-33-44-55", true, {0x00, 0x11, 0x22, 0x33, 0x44, 0x55}},
      {"00:11:22:33:44:55", true, {0x00, 0x11, 0x22, 0x33, 0x44, 0x55}},
      {"00:11:22-33-44-55", true, {0x00, 0x11, 0x22, 0x33, 0x44, 0x55}},
      {"0:1:2:3:4:5", true, {0, 1, 2, 3, 4, 5}},
      {"aa:BB:cc:DD:ee:FF", true, {0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0xFF}},
      {"02:00:00:00:00:1x", true, {2, 0, 0, 0, 0, 1}},  // characters after the number are ignored
      {"00:00:00:00:00:00", false, {}},
      {"0-0-0-0-0-0", false, {}},
      {"00:11::22:33:44", false, {}},
      {":00:11:22:33:44", false, {}},
      {"00:11:22:33:44:", false, {}},
      {"00:11:22:33:44", false, {}},
      {"00:11:22:33:44:55:66", false, {}},
      {"00:11:22:33:44:100", false, {}},
      {"00:11:22:33:44:zz", false, {}},
      {"00:11:22:33:44:-1", false, {}},
      {"00.11.22.33.44.55", false, {}},
      {"", false, {}},
  };
  for (const auto& c : cases) {
    Mac scanned{};
    EXPECT_EQ(FieldbusUtil::sscanMac(c.text, scanned.data()), c.ok) << c.text;
    if (c.ok) {
      EXPECT_EQ(scanned, c.mac) << c.text;
    }
    // toEthAddr has no success flag, so a refused text is seen as the all-zero address. That is
    // why refused rows carry an empty mac.
    EXPECT_EQ(toEthAddr(c.text), c.mac) << c.text;
  }
  EXPECT_FALSE(FieldbusUtil::sscanMac("00:11:22:33:44:55", nullptr));
}

TEST(FieldbusUtilTest, EditFQDN) {
  struct Case {
    const char* fqdn;
    const char* part;
    const char* withHost;
    const char* withDomain;
  } const cases[] = {
      {"host", "", "", "host"},
      {"host", "lan", "lan", "host.lan"},
      {"host.lan", "", ".lan", "host"},
      {"old.lan", "new", "new.lan", "old.new"},
      {"a.b.c", "x.y", "x.y.b.c", "a.x.y"},
      {"", "lan", "lan", ".lan"},
  };
  // The host is what precedes the first dot, the domain what follows it. An empty domain also
  // removes the dot ("host.lan" becomes "host"), while an empty host keeps it (".lan").
  for (const auto& c : cases) {
    std::string host = c.fqdn;
    setFQDNHost(host, c.part);
    EXPECT_EQ(host, c.withHost) << c.fqdn << " host " << c.part;
    std::string domain = c.fqdn;
    setFQDNDomain(domain, c.part);
    EXPECT_EQ(domain, c.withDomain) << c.fqdn << " domain " << c.part;
  }
}
