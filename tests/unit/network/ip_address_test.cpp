#include "network/common/util/IpAddress.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/scratch_dir.h"

using namespace fieldbus::common::util;

namespace {

using Bytes = std::vector<unsigned char>;

// Two digits make one byte, so "c0a8" gives {192, 168}. The i + 1 bound skips an odd last digit
// and copes with an empty text; std::stoul throws if a pair does not start with a hex digit.
Bytes fromHex(const std::string& hex) {
  Bytes bytes;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
    bytes.push_back(static_cast<unsigned char>(std::stoul(hex.substr(i, 2), nullptr, 16)));
  return bytes;
}

// The inverse of fromHex, in lower case and without separators, so that bytes can be compared as
// text with the script's columns.
std::string toHex(const Bytes& bytes) {
  static const char digits[] = "0123456789abcdef";
  std::string hex;
  for (unsigned char b : bytes) {
    hex += digits[b >> 4];
    hex += digits[b & 15];
  }
  return hex;
}

// Groups padded to four lower-case digits, the way Python writes an expanded address.
std::string padGroups(const std::string& expanded) {
  std::string out;
  std::istringstream in(expanded);
  for (std::string group; std::getline(in, group, ':');) {
    // The cast to unsigned char matters because std::tolower is undefined for negative values
    // other than EOF.
    for (auto& c : group) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (!out.empty()) out += ':';
    // The std::min keeps the unsigned subtraction from wrapping for a group longer than four
    // digits; such a group is passed on unpadded. "1" becomes "0001".
    out += std::string(4 - std::min<std::size_t>(4, group.size()), '0') + group;
  }
  return out;
}

IpAddress v6(const std::string& text) {
  IpAddress a(text);
  EXPECT_TRUE(a.isV6()) << text;
  return a;
}

// One output line of the script, its fields in the order in which they are read. The addresses and
// the mask are plain hex without separators, as toHex writes them; exploded is compared for IPv6
// only.
struct Reference {
  std::string text;
  int prefix;
  std::string packed, netmask, network, broadcast, exploded;
};

// Runs the reference script over the given "text prefix" lines plus its own random cases.
std::vector<Reference> pythonReference(const std::vector<std::pair<std::string, int>>& cases, int randomCount) {
  const std::string input = test_support::scratch_dir("ipcheck") + "/cases.txt";
  {
    // The inner scope closes the stream, and so flushes the file, before the script is started to
    // read it.
    std::ofstream out(input);
    for (const auto& [text, prefix] : cases) out << text << ' ' << prefix << '\n';
  }
  const std::string command =
      std::string(PYTHON3) + " " + IPCHECK_SCRIPT + " " + std::to_string(randomCount) + " < " + input;
  std::vector<Reference> refs;
  FILE* pipe = popen(command.c_str(), "r");
  // An empty list is enough to report the failure, since the caller asserts the number of results.
  if (pipe == nullptr) return refs;
  char line[512];
  while (std::fgets(line, sizeof line, pipe) != nullptr) {
    std::istringstream in(line);
    Reference r;
    in >> r.text >> r.prefix >> r.packed >> r.netmask >> r.network >> r.broadcast >> r.exploded;
    refs.push_back(r);
  }
  // pclose waits for the script to end and returns its status, so the input file can be removed
  // only after it.
  EXPECT_EQ(pclose(pipe), 0) << command;
  std::remove(input.c_str());
  return refs;
}

}  // namespace

// A group may have a leading zero when it is two digits long but not when it is three: "01" is
// read as 1 and "09" as 9, while "001" and "010" are refused. Blanks or a newline around the
// address are refused too, so callers have to trim first.
TEST(IpText, Ipv4Texts) {
  struct Case {
    const char* text;
    bool valid;
    Bytes bytes;
  } const cases[] = {
      {"1.2.3.4", true, {1, 2, 3, 4}},
      {"01.02.03.04", true, {1, 2, 3, 4}},  // decimal, not octal
      {"09.10.199.200", true, {9, 10, 199, 200}},
      {"0.0.0.0", true, {0, 0, 0, 0}},
      {"255.255.255.255", true, {255, 255, 255, 255}},
      {"001.2.3.4", false, {}},
      {"010.1.1.1", false, {}},
      {"256.1.1.1", false, {}},
      {"1.2.3.260", false, {}},
      {"1.2.3", false, {}},
      {"1.2.3.4.5", false, {}},
      {"1..3.4", false, {}},
      {" 1.2.3.4", false, {}},
      {"1.2.3.4 ", false, {}},
      {"1.2.3.4\n", false, {}},
      {"-1.2.3.4", false, {}},
      {"", false, {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(isValidIpV4string(c.text), c.valid) << c.text;
    EXPECT_FALSE(isValidIpV6string(c.text)) << c.text;
    // The stale 9 shows that PToN empties its output when it refuses a text, instead of leaving
    // old bytes behind.
    Bytes bytes{9};
    EXPECT_EQ(IpAddress::PToN(c.text, bytes), c.valid) << c.text;
    EXPECT_EQ(bytes, c.bytes) << c.text;
    EXPECT_EQ(IpAddress(std::string(c.text)).getBytes(), c.valid ? c.bytes : Bytes(4, 0)) << c.text;
  }
}

// Forms that other parsers accept are refused here as well: a dotted IPv4 tail, a zone after '%'
// and square brackets. "::" may appear once and must stand for at least one group, so eight groups
// followed by "::" are too many.
TEST(IpText, Ipv6TextsRefused) {
  for (const char* text : {"::ffff:1.2.3.4", "fe80::1%eth0", "1:::2", "12345::", "1::2::3", ":1:2:3:4:5:6:7",
                           "1:2:3:4:5:6:7:", "1:2:3:4:5:6:7:8:9", "1:2:3:4:5:6:7:8::", "1:2:3:4:5:6:7", ":",
                           ":::", "g::1", " ::1", "::1 ", "[::1]", ""}) {
    EXPECT_FALSE(isValidIpV6string(text)) << text;
    Bytes bytes{9};
    EXPECT_FALSE(IpAddress::PToN(text, bytes)) << text;
    EXPECT_TRUE(bytes.empty()) << text;
    // A refused IPv6 text does not become "::" but the four-byte IPv4 zero, so the family changes
    // as well.
    EXPECT_EQ(IpAddress(std::string(text)), IpAddress()) << text;
  }
}

// "::" is replaced by as many zero groups as are missing from eight: "1::2" has two groups and
// gets six zeros, and "1:2:3:4:5:6:7::" gets one. The given groups are copied without padding,
// which is why the comparison with Python needs padGroups.
TEST(IpText, UncompressExamples) {
  struct Case {
    const char* text;
    const char* expanded;
  } const cases[] = {
      {"::", "0:0:0:0:0:0:0:0"},
      {"1::2", "1:0:0:0:0:0:0:2"},
      {"fe80::1", "fe80:0:0:0:0:0:0:1"},
      {"1:2:3:4:5:6:7::", "1:2:3:4:5:6:7:0"},
      {"::2:3:4:5:6:7:8", "0:2:3:4:5:6:7:8"},
      {"1:2:3::5:6:7:8", "1:2:3:0:5:6:7:8"},
      {"1:2:3:4:5:6:7:8", "1:2:3:4:5:6:7:8"},
  };
  for (const auto& c : cases) EXPECT_EQ(IpAddress::uncompressIPv6(c.text), c.expanded) << c.text;
}

// Valid texts of both families, fixed and random, against Python's reading of them: the bytes, the
// expanded form, the mask of the prefix and the network and broadcast addresses.
TEST(IpText, AgreesWithPythonIpaddress) {
  // The prefixes include the edges: 1, the full 32 and 128, and 31 and 127 just below them, as
  // well as 10, which ends inside a byte.
  const std::vector<std::pair<std::string, int>> fixed = {{"::", 1},
                                                          {"::1", 128},
                                                          {"1::", 16},
                                                          {"fe80::1", 64},
                                                          {"1:2:3:4:5:6:7::", 112},
                                                          {"FE80::ABCD:12", 10},
                                                          {"2001:db8::8a2e:370:7334", 48},
                                                          {"1:2:3:4:5:6:7:8", 127},
                                                          {"0:0:0:0:0:0:0:0", 128},
                                                          {"01.02.03.04", 8},
                                                          {"192.168.1.10", 24},
                                                          {"10.0.0.1", 31},
                                                          {"255.255.255.255", 1},
                                                          {"0.0.0.0", 32}};
  const auto refs = pythonReference(fixed, 400);
  // Must be an assertion: if the script did not run, the list would be empty and the loop below
  // would pass without checking anything.
  ASSERT_EQ(refs.size(), fixed.size() + 400);
  for (const auto& r : refs) {
    SCOPED_TRACE(r.text + "/" + std::to_string(r.prefix));
    const bool isV6 = r.text.find(':') != std::string::npos;
    EXPECT_EQ(isV6 ? isValidIpV6string(r.text) : isValidIpV4string(r.text), true);
    const IpAddress address(r.text);
    EXPECT_EQ(toHex(address.getBytes()), r.packed);
    if (isV6) {
      EXPECT_EQ(padGroups(IpAddress::uncompressIPv6(r.text)), r.exploded);
    }

    // The mask is built from raw bytes, so its family follows from their number, 4 or 16, and not
    // from any text.
    const IpAddress mask(fromHex(r.netmask));
    const IpNetMask netMask(mask);
    EXPECT_EQ(netMask.getPrefixLength(), r.prefix);
    EXPECT_EQ(toHex(isV6 ? netMask.getAsV6().getBytes() : netMask.getAsV4().getBytes()), r.netmask);

    const IpNetAddress net(address, mask);
    EXPECT_EQ(toHex(net.getNetworkAddress().getBytes()), r.network);
    EXPECT_EQ(toHex(net.getBroadcastAddress().getBytes()), r.broadcast);
    // An unspecified address is not valid and answers false even when the bytes match. For "::"
    // with prefix 1 the network address is "::" itself, yet isNetworkAddress must be false.
    EXPECT_EQ(net.isNetworkAddress(), address.isValid() && r.packed == r.network);
    EXPECT_EQ(net.isBroadcastAddress(), address.isValid() && r.packed == r.broadcast);
  }
}

TEST(IpAddressValue, ConstructionAndIdentity) {
  EXPECT_EQ(IpAddress(uint32_t{0xC0A80001}).getBytes(), (Bytes{192, 168, 0, 1}));
  // Byte vectors of a length that fits neither family, here 5 and 0, give the default address and
  // do not throw.
  EXPECT_EQ(IpAddress(Bytes(5, 1)), IpAddress());
  EXPECT_EQ(IpAddress(Bytes{}), IpAddress());
  EXPECT_TRUE(IpAddress(Bytes(16, 7)).isV6());

  // "::" is unspecified and therefore not valid, but it still differs from the default address:
  // the width takes part in the comparison, not just the zero value.
  const IpAddress any6(std::string("::"));
  EXPECT_TRUE(any6.isV6());
  EXPECT_TRUE(any6.isUnspecified());
  EXPECT_FALSE(any6.isValid());
  EXPECT_NE(any6, IpAddress());
  EXPECT_TRUE(IpAddress().isUnspecified());
  EXPECT_TRUE(IpAddress(std::string("::1")).isValid());

  IpAddress moved(uint32_t{0x01020304});
  IpAddress source(std::string("fe80::1"));
  moved = std::move(source);
  EXPECT_EQ(moved, v6("fe80::1"));
  // Moving an address onto itself must keep its value; a plain move of the bytes could leave it
  // empty.
  moved = std::move(moved);
  EXPECT_EQ(moved, v6("fe80::1"));
}

TEST(IpAddressValue, Operators) {
  const IpAddress a4(uint32_t{0xF0F0F0F0});
  const IpAddress b4(uint32_t{0x0FF00FF0});
  EXPECT_EQ(a4 | b4, IpAddress(uint32_t{0xFFF0FFF0}));
  // Byte by byte: F0 & 0F is 00 and F0 & F0 is F0, which gives 00F000F0.
  EXPECT_EQ(a4 & b4, IpAddress(uint32_t{0x00F000F0}));
  EXPECT_EQ(~a4, IpAddress(uint32_t{0x0F0F0F0F}));
  IpAddress c4 = a4;
  c4 |= b4;
  EXPECT_EQ(c4, a4 | b4);

  const IpAddress a6 = v6("ffff::1");
  EXPECT_EQ(a4 | a6, a4);  // widths differ: left operand unchanged
  EXPECT_EQ(a6 | a4, a6);
  // Unlike |, which keeps its left operand when the widths differ, & then yields the default
  // address. A mask of the wrong family thus never lets address bits through.
  EXPECT_EQ(a4 & a6, IpAddress());
  EXPECT_EQ(~v6("::"), v6("ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff"));

  // The address shifts as one number with its first byte highest, so bits cross byte and group
  // borders: "1::" shifted by 4 moves the low bit of the first group to the top digit of the
  // second, 1000. A count equal to the width or far above it gives zero of the same family, where
  // a built-in shift would be undefined.
  struct Shift {
    IpAddress in;
    unsigned long n;
    IpAddress out;
  } const shifts[] = {
      {IpAddress(uint32_t{0x80000001}), 0, IpAddress(uint32_t{0x80000001})},
      {IpAddress(uint32_t{0x80000001}), 1, IpAddress(uint32_t{0x40000000})},
      {IpAddress(uint32_t{0x80000000}), 31, IpAddress(uint32_t{1})},
      {IpAddress(uint32_t{0xFFFFFFFF}), 32, IpAddress()},
      {IpAddress(uint32_t{0xFFFFFFFF}), 1000, IpAddress()},
      {v6("8000::"), 1, v6("4000::")},
      {v6("8000::"), 64, v6("0:0:0:0:8000::")},
      {v6("8000::"), 127, v6("::1")},
      {v6("ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff"), 128, v6("::")},
      {v6("ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff"), 500, v6("::")},
      {v6("1::"), 4, v6("0:1000::")},
  };
  for (const auto& s : shifts) {
    EXPECT_EQ(s.in >> s.n, s.out) << toHex(s.in.getBytes()) << " >> " << s.n;
  }
}

TEST(IpAddressValue, BitsetView) {
  // Bit 31 is the top bit of the first byte and bit 0 the lowest bit of the last one; getNetBytes
  // turns the bits back into that same byte order.
  const ipbitset_t<32> bits(IpAddress(uint32_t{0x80000001}));
  EXPECT_TRUE(bits.test(31));
  EXPECT_TRUE(bits.test(0));
  EXPECT_EQ(bits.count(), 2u);
  EXPECT_EQ(bits.getNetBytes(), (Bytes{0x80, 0, 0, 1}));
  const ipbitset_t<128> wide(v6("8000::3"));
  EXPECT_TRUE(wide.test(127));
  EXPECT_EQ(IpAddress(wide.getNetBytes()), v6("8000::3"));
  // The width decides, not the value: "::1" would fit into 32 bits as a number, but a 16-byte
  // address is still refused.
  EXPECT_THROW(ipbitset_t<32>{v6("::1")}, std::out_of_range);
}

TEST(IpNetMaskTest, MasksAndPrefixes) {
  struct Case {
    const char* mask;
    bool accepted;
    unsigned prefix;
  } const cases[] = {
      {"255.255.255.0", true, 24},
      {"255.255.255.255", true, 32},
      {"128.0.0.0", true, 1},
      {"255.255.255.254", true, 31},
      {"0.0.0.0", true, 0},
      {"255.0.255.0", false, 0},
      {"0.0.0.1", false, 0},
      {"255.255.255.253", false, 0},
      {"::", false, 0},
      {"ffff:ffff:ffff:ffff::", true, 64},
      {"8000::", true, 1},
      {"ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff", true, 128},
      {"ffff::ffff", false, 0},
      {"::1", false, 0},
  };
  for (const auto& c : cases) {
    // Starts from a valid mask of 16 bits so that a refused set is seen to clear the old mask: the
    // prefix must read 0 afterwards, not 16.
    IpNetMask mask(IpAddress(std::string("255.255.0.0")));
    EXPECT_EQ(mask.set(IpAddress(std::string(c.mask))), c.accepted) << c.mask;
    EXPECT_EQ(mask.getPrefixLength(), c.prefix) << c.mask;
    EXPECT_EQ(IpNetMask(IpAddress(std::string(c.mask))).getPrefixLength(), c.prefix) << c.mask;
  }
  const IpNetMask none(IpAddress(std::string("0.0.0.0")));
  EXPECT_FALSE(none.isValidV4Mask());
  EXPECT_EQ(none.getAsV4(), IpAddress());
  EXPECT_EQ(none.getAsV6(), IpAddress());  // no mask is the four-byte 0.0.0.0
  const IpNetMask full6(v6("ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff"));
  EXPECT_TRUE(full6.isValidV6Mask());
  EXPECT_FALSE(full6.isValidV4Mask());
  EXPECT_EQ(full6.getAsV4(), IpAddress());
}

TEST(IpNetAddressTest, Questions) {
  struct Case {
    const char* address;
    const char* mask;
    // valid needs both a specified address and a mask with a prefix above 0. With a full mask the
    // address is its own network and broadcast address, so both answers are true at once.
    bool valid, full, isNetwork, isBroadcast;
    const char* network;
    const char* broadcast;
  } const cases[] = {
      {"192.168.1.10", "255.255.255.0", true, false, false, false, "192.168.1.0", "192.168.1.255"},
      {"192.168.1.0", "255.255.255.0", true, false, true, false, "192.168.1.0", "192.168.1.255"},
      {"192.168.1.255", "255.255.255.0", true, false, false, true, "192.168.1.0", "192.168.1.255"},
      {"192.168.1.10", "255.255.255.255", true, true, true, true, "192.168.1.10", "192.168.1.10"},
      {"0.0.0.0", "255.255.255.0", false, false, false, false, "0.0.0.0", "0.0.0.255"},
      {"192.168.1.10", "0.0.0.0", false, false, false, false, "0.0.0.0", "255.255.255.255"},
      {"192.168.1.10", "255.0.255.0", false, false, false, false, "0.0.0.0", "255.255.255.255"},
      // Only the prefix counts: an IPv4 mask of 24 bits on an IPv6 address.
      {"fe80::1", "255.255.255.0", true, false, false, false, "fe80::", "fe80:00ff:ffff:ffff:ffff:ffff:ffff:ffff"},
      {"fe80::1", "ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff", true, true, true, true, "fe80::1", "fe80::1"},
      {"::", "ffff::", false, false, false, false, "::", "0:ffff:ffff:ffff:ffff:ffff:ffff:ffff"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.address) + " " + c.mask);
    const IpNetAddress net(IpAddress(std::string(c.address)), IpAddress(std::string(c.mask)));
    EXPECT_EQ(net.isValid(), c.valid);
    EXPECT_EQ(net.hasFullMask(), c.full);
    EXPECT_EQ(net.isNetworkAddress(), c.isNetwork);
    EXPECT_EQ(net.isBroadcastAddress(), c.isBroadcast);
    EXPECT_EQ(net.getNetworkAddress(), IpAddress(std::string(c.network)));
    EXPECT_EQ(net.getBroadcastAddress(), IpAddress(std::string(c.broadcast)));
  }
}
