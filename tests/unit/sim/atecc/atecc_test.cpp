// The chip model's digests, CRC and packet handling against the independent host implementation:
// packets and expected answers come from atecc_host.py and go to the model byte by byte.
#include <gtest/gtest.h>

#include "support/chip_board.h"
#include "kesh/keystorage.h"
#include "sim/clock.h"

using namespace chip_test;
using sim::atecc::Chip;

namespace {

constexpr uint64_t kMs = 1000000;

// One command as the data sheet's host does it: wake, send, poll until acknowledged, read, idle.
bytes exchange(Chip& chip, const bytes& packet, unsigned resp_len) {
  chip.sdaLowPulse(85000, 100000);
  sim::elapse(3 * kMs);
  EXPECT_TRUE(chip.start(false));
  for (unsigned char b : packet) EXPECT_TRUE(chip.write(b));
  chip.stop();
  bool acked = false;
  for (int i = 0; i < 500 && !acked; ++i) {
    sim::elapse(kMs);
    acked = chip.start(true);
  }
  EXPECT_TRUE(acked);
  bytes resp;
  for (unsigned i = 0; i < resp_len; ++i) resp.push_back(chip.read());
  chip.stop();
  EXPECT_TRUE(chip.start(false));
  chip.write(0x02);
  chip.stop();
  return resp;
}

bytes packet(const char* opcode, const char* p1, const char* p2, const bytes& data) {
  return unhex(host_tool(std::string("packet ") + opcode + " " + p1 + " " + p2 + " '" + hex(data) + "'"));
}

bytes response(const bytes& data) {
  return unhex(host_tool("response " + hex(data)));
}

bytes concat(std::initializer_list<bytes> parts) {
  bytes out;
  for (const bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

}  // namespace

TEST(ChipModel, DigestsMatchTheHostComputation) {
  const bytes secret_data = unhex("00112233445566778899aabbccddeeff0123456789abcdeffedcba98765432100f1e2d3c");
  const bytes auth(kAuthKey, kAuthKey + 32);
  ChipBoard board(sim::atecc::Kind::ATECC608A);
  const auto r = board.run([&] {
    kesh::atcadev dev(board.bus.get());
    dev.open();
    dev.configure(kesh::keystorage::SLOT_CONFIGS, kesh::keystorage::KEY_CONFIGS);
    ASSERT_TRUE(dev.write(kesh::atcadev::ZONE_DATA, kesh::atcadev::READ_32, 15 << 3, kAuthKey, nullptr));
    ASSERT_TRUE(dev.write(kesh::atcadev::ZONE_DATA, kesh::atcadev::READ_32, 1 << 3, secret_data.data(), nullptr));
    dev.lock(0x81, 0);
  });
  ASSERT_TRUE(r.returned) << r.detail;
  Chip& chip = *board.chip;

  // A wake answers with the after-wake status; a damaged packet with the CRC error.
  chip.sdaLowPulse(85000, 100000);
  sim::elapse(3 * kMs);
  ASSERT_TRUE(chip.start(true));
  bytes wake;
  for (int i = 0; i < 4; ++i) wake.push_back(chip.read());
  chip.stop();
  EXPECT_EQ(wake, response({0x11}));
  bytes damaged = packet("30", "0", "0", {});
  damaged.back() ^= 0x01;
  EXPECT_EQ(exchange(chip, damaged, 4), response({0xFF}));

  // Nonce, then CheckMac with the MAC of the host's TempKey.
  const bytes numin = unhex("a0a1a2a3a4a5a6a7a8a9aaabacadaeafb0b1b2b3");
  const bytes randout(32, 0x5c);
  chip.queueRandom(randout);
  EXPECT_EQ(exchange(chip, packet("16", "0", "0", numin), 35), response(randout));
  const std::string tempkey = host_tool("nonce " + hex(randout) + " " + hex(numin));
  bytes mac = unhex(host_tool("checkmac " + hex(auth) + " " + tempkey));
  EXPECT_EQ(exchange(chip, packet("28", "1", "f", concat({bytes(32), mac, bytes(13)})), 4), response({0x00}));
  chip.queueRandom(randout);
  exchange(chip, packet("16", "0", "0", numin), 35);
  mac[0] ^= 0x80;
  EXPECT_EQ(exchange(chip, packet("28", "1", "f", concat({bytes(32), mac, bytes(13)})), 4), response({0x01}));

  // Encrypted read: GenDig over slot 15, then slot 1 comes XORed with the new TempKey.
  const bytes randout2(32, 0xa7);
  chip.queueRandom(randout2);
  exchange(chip, packet("16", "0", "0", numin), 35);
  EXPECT_EQ(exchange(chip, packet("15", "2", "f", {}), 4), response({0x00}));
  const std::string gendig =
      host_tool("gendig " + hex(auth) + " 0f00 " + host_tool("nonce " + hex(randout2) + " " + hex(numin)));
  const bytes expected =
      unhex(host_tool("xor " + hex(bytes(secret_data.begin(), secret_data.begin() + 32)) + " " + gendig));
  EXPECT_EQ(exchange(chip, packet("02", "82", "8", {}), 35), response(expected));
  // Without a fresh GenDig the slot stays closed.
  EXPECT_EQ(exchange(chip, packet("02", "82", "8", {}), 4), response({0x0F}));
}

TEST(ChipModel, KeepsItsZonesInTheBoardDirectory) {
  std::string dir;
  bytes pub;
  {
    ChipBoard board(sim::atecc::Kind::ATECC508A);
    dir = board.dir;
    const auto r = board.run([&] {
      kesh::atcadev dev(board.bus.get());
      personalise(dev);
      ASSERT_TRUE(dev.authorize(kAuthKey, 15));
      unsigned char xy[64];
      ASSERT_TRUE(dev.genkey(4, 0, xy, xy + 32));
      pub.assign(xy, xy + 64);
    });
    ASSERT_TRUE(r.returned) << r.detail;
  }
  // The next power-on: a 608B model over the same state is still the locked 508A with its key.
  ChipBoard again(sim::atecc::Kind::ATECC608B, dir);
  const auto r = again.run([&] {
    kesh::atcadev dev(again.bus.get());
    dev.open();
    EXPECT_STREQ(dev.kind_name(), "ATECC508A");
    EXPECT_TRUE(dev.config_locked());
    EXPECT_TRUE(dev.data_locked());
  });
  ASSERT_TRUE(r.returned) << r.detail;
  EXPECT_EQ(again.chip->publicKey(0), pub);
}
