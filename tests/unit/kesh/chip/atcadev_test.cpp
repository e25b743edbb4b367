// The chip driver's framing and argument checks over a scripted bus.
#include <gtest/gtest.h>

#include <cstring>
#include <deque>
#include <stdexcept>

#include "fixtures.h"
#include "kesh/atcadev.h"
#include "kesh/osa_process.h"
#include "sim/harness.h"

using kesh::atcadev;
using kesh_test::bytes;
using kesh_test::error_of;

namespace {

// Converts pairs of hex digits and stops at the first pair that does not start with one, so the
// newline after a tool's output is ignored: "0411" plus a newline gives the bytes 04 and 11.
bytes unhex(const std::string& text) {
  bytes out;
  for (size_t i = 0; i + 1 < text.size() && isxdigit(static_cast<unsigned char>(text[i])); i += 2)
    out.push_back(static_cast<unsigned char>(std::stoi(text.substr(i, 2), nullptr, 16)));
  return out;
}

// A framed response made by the independent host implementation.
bytes response(const bytes& data) {
  return unhex(kesh_test::run(std::string("/usr/bin/python3 ") + CHIP_PY_TOOL + " response " + kesh_test::hex(data)));
}

// Plays the chip's side of the bus. Reads hand out the queued answers in order, writes are
// recorded for inspection, and the lock counters let a test see both an unbalanced lock and a
// transfer made without holding it.
struct ScriptBus : osa_i2cbus {
  bool is_ready() override { return true; }
  unsigned clock_rate() override { return 100000; }
  void lock() override { ++locks; }
  void unlock() override { ++unlocks; }
  bool write(unsigned, const void* d, unsigned n) override {
    // Equal counts mean that nobody holds the lock at this moment. The flag is combined with |= so
    // that one bad transfer stays visible after later good ones.
    unlocked_io |= locks == unlocks;
    if (throw_on_write) throw std::runtime_error("I2C bus stuck");
    writes.emplace_back(static_cast<const unsigned char*>(d), static_cast<const unsigned char*>(d) + n);
    return true;
  }
  bool read(unsigned, void* d, unsigned n) override {
    unlocked_io |= locks == unlocks;
    if (answers.empty()) return false;
    bytes a = answers.front();
    answers.pop_front();
    // A short answer is filled with 0xFF, as a pulled-up I2C bus reads when nothing drives it; a
    // longer one is cut to the requested size.
    a.resize(n, 0xFF);
    std::memcpy(d, a.data(), n);
    return true;
  }
  bool wake(unsigned) override {
    unlocked_io |= locks == unlocks;
    // The count is tested before it is lowered: with 2 the first two wakes fail and the third
    // succeeds, with 0 the first one succeeds.
    return wakes_fail-- <= 0;
  }
  std::deque<bytes> answers;
  std::vector<bytes> writes;
  int wakes_fail = 0;
  bool throw_on_write = false;
  int locks = 0, unlocks = 0;
  bool unlocked_io = false;  // a transfer outside the bus lock
};

void on_board(const std::function<void()>& body) {
  const auto r = sim::run_board(body);
  EXPECT_TRUE(r.returned) << r.detail;
}

}  // namespace

TEST(AtcaFraming, Crc16AndTheResponseCheck) {
  EXPECT_EQ(kesh::atca_crc16("123456789", 9), 0xBCDD);
  const unsigned char wake[] = {0x04, 0x11};
  // The chip's known wake answer is 04 11 33 43: the CRC covers the first two bytes and follows
  // them low byte first.
  EXPECT_EQ(kesh::atca_crc16(wake, 2), 0x4333);

  const bytes ok = response({0x00});
  bytes bad_crc = ok;
  // The status answer is four bytes, count, status and two CRC bytes, so index 3 is the last byte
  // of the CRC.
  bad_crc[3] ^= 1;
  bytes count3 = ok;
  // A count of 3 covers the count byte and the CRC but leaves no room for a data byte.
  count3[0] = 3;
  const bytes block = response(bytes(32, 0xAB));
  struct Case {
    const char* name;
    bytes resp;
    unsigned resp_len;
    bool good;
  };
  // resp_len is how much the caller read, while the first byte says how long the answer really is.
  // A count of 4 within a read of 35 is accepted; a count of 35 within a read of 7 is refused.
  const Case cases[] = {
      {"status", ok, 4, true},       {"status read as a block", ok, 35, true},
      {"block", block, 35, true},    {"count larger than expected", block, 7, false},
      {"count 3", count3, 4, false}, {"wrong CRC", bad_crc, 4, false},
  };
  for (const Case& c : cases) {
    bytes buf = c.resp;
    // The buffer is extended to the length that was read, so the check stays inside it even when
    // the answer is shorter.
    buf.resize(std::max<size_t>(buf.size(), c.resp_len), 0xFF);
    EXPECT_EQ(kesh::atca_check_resp(buf.data(), c.resp_len), c.good) << c.name;
  }
}

TEST(AtcaFraming, CommandBufferRefusesToOverflow) {
  unsigned char area[8];
  kesh::atca_cbuf buf{area, 0, sizeof area};
  kesh::cbuf_append(buf, "abcd", 4);
  // Four of the eight bytes are taken, so five more do not fit. The position must stay at 4,
  // showing that the refused append did not advance it.
  EXPECT_NE(error_of([&] { kesh::cbuf_append(buf, "efghi", 5); }).find("expected space 5, got 4"), std::string::npos);
  EXPECT_EQ(buf.pos, 4u);
}

TEST(AtcaExchange, WakesThreeTimesThenSendsAndSurvivesPlatformFailures) {
  on_board([] {
    ScriptBus bus;
    atcadev dev(&bus);
    // More failures than the driver has attempts: three are logged, two stay unused, and the
    // command is sent regardless and gets its answer.
    bus.wakes_fail = 5;
    bus.answers.push_back(response({0x00, 0x00, 0x60, 0x03}));
    kesh_test::clear_log();
    unsigned char rev[4];
    EXPECT_TRUE(dev.info(0, 0, rev));
    unsigned failed = 0;
    for (const auto& l : kesh_test::log_lines())
      failed += l.level == 1 && l.text.find("Failed to wake up crypto chip") != std::string::npos;
    EXPECT_EQ(failed, 3u);
    // The packet: word address, count, opcode, param1, param2 and the CRC; then the idle word.
    ASSERT_EQ(bus.writes.size(), 2u);
    // The count 07 covers itself, the opcode, param1, two bytes of param2 and two CRC bytes, but
    // not the leading word address.
    EXPECT_EQ(bus.writes[0], unhex("030730000000035d"));
    EXPECT_EQ(bus.writes[1], bytes{0x02});
    EXPECT_EQ(bus.locks, bus.unlocks);
    EXPECT_FALSE(bus.unlocked_io);

    bus.throw_on_write = true;
    kesh_test::clear_log();
    EXPECT_FALSE(dev.info(0, 0, rev));
    EXPECT_TRUE(kesh_test::logged(1, "I2C bus stuck"));
    // The exception left the bus in the middle of an exchange, so equal counts prove that the lock
    // was released on that path too.
    EXPECT_EQ(bus.locks, bus.unlocks);

    atcadev nobus(nullptr);
    // A device without a bus reports failure through its result instead of throwing.
    EXPECT_FALSE(nobus.info(0, 0, rev));
  });
}

TEST(AtcaArguments, AreRefusedBeforeTheChipIsTouched) {
  on_board([] {
    ScriptBus bus;
    // A configuration with slot 0 a private key without ECDH, slot 2 not private.
    bytes config(128, 0x10);
    config[87] = config[86] = 0x55;
    // Key settings take two bytes per slot from offset 96, so this is slot 0, where bit 0 marks a
    // private key. Slot 2 is at offset 100 and keeps the fill value 0x10, whose bit 0 is clear.
    config[96] = 0x33;
    // The configuration is queued as four blocks of 32 bytes, ahead of the SelfTest answer,
    // because the bus replays answers strictly in the order they were added.
    for (int i = 0; i < 4; ++i)
      bus.answers.push_back(response(bytes(config.begin() + 32 * i, config.begin() + 32 * i + 32)));
    bus.answers.push_back(response({0x03}));  // SelfTest unknown: a 508A
    atcadev dev(&bus);
    dev.open();
    ASSERT_STREQ(dev.kind_name(), "ATECC508A");
    // Opening the device has already produced traffic; clearing it makes the final check cover the
    // refused calls alone.
    bus.writes.clear();
    unsigned char in[32] = {}, out[64] = {};
    struct Case {
      const char* error;
      std::function<void()> call;
    };
    // Each row breaks one rule, often by the smallest step: 19 bytes where 20 are needed, room for
    // 31 where 32 are needed, and key 16, one past the last slot, 15.
    const Case cases[] = {
        {"numin size should be 20", [&] { dev.nonce(atcadev::NONCE_RANDOM, in, 19, out, 32); }},
        {"res size should be at least 32", [&] { dev.nonce(atcadev::NONCE_RANDOM_NO_SEED, in, 20, out, 31); }},
        {"numin size should be 32", [&] { dev.nonce(atcadev::NONCE_PASSTHROUGH, in, 20, out, 32); }},
        {"invalid operation: 2", [&] { dev.nonce(static_cast<atcadev::nonce_op_t>(2), in, 20, out, 32); }},
        {"invalid mode: 3", [&] { dev.gendig(3, 0, nullptr); }},
        {"invalid keyid", [&] { dev.ecdh(16, in, in, out, nullptr); }},
        {"keyid 2 is not an EC private key", [&] { dev.ecdh(2, in, in, out, nullptr); }},
        {"ECDH not allowed for keyid 0", [&] { dev.ecdh(0, in, in, out, nullptr); }},
    };
    for (const Case& c : cases) EXPECT_NE(error_of(c.call).find(c.error), std::string::npos) << c.error;
    // An empty record shows that the errors came from the driver's own checks and not from a reply
    // of the chip.
    EXPECT_TRUE(bus.writes.empty());
  });
}

TEST(AtcaConfigDump, ShowsTheSlotAndKeyBits) {
  unsigned char config[128] = {};
  config[20] = 0xCF;  // slot 0: ReadKey 15, EncryptRead, IsSecret
  config[21] = 0x20;  // WriteKey 0, WriteConfig 2
  // Bits 2 to 4 hold the key type: 0xF3 shifted right by two and masked with 7 gives 4, shown as
  // EC. For slot 1, 0x1C gives 7 with every other flag clear.
  config[96] = 0xF3;  // private, public info, EC, lockable, ReqRandom, ReqAuth
  config[97] = 0x0F;  // AuthKey 15
  config[98] = 0x1C;  // slot 1: other data
  const std::string text = kesh::atca_dump_config(config, true);
  // rfind with start position 0 can match at the beginning only, so this is a prefix test.
  EXPECT_EQ(text.rfind("\nCryptochip EEPROM Configuration Zone.\nColumns specified in ATECC", 0), 0u);
  EXPECT_NE(text.find("i slot   ReadKey EncryptRead IsSecret WriteKey WriteConfig\n0 cf 20  15      1           1      "
                      "  0        2          \n1 00 00"),
            std::string::npos);
  EXPECT_NE(text.find("\n\ni key    Private PubInfo KeyType Lockable ReqAuth ReqRandom AuthKey\n"
                      "0 f3 0f  1       1       4 (EC)  1        1       1         15     \n"
                      "1 1c 00  0       0       7       0        0       0         0      \n"),
            std::string::npos);
  EXPECT_EQ(kesh::atca_dump_config(config, false).find("Columns"), std::string::npos);
}
