// The chip driver against the chip model over the card's I2C controller.
#include <gtest/gtest.h>

#include <cstring>

#include "support/chip_board.h"
#include "fixtures.h"
#include "kesh/error.h"
#include "kesh/keystorage.h"
#include "sim/clock.h"

using namespace chip_test;
using kesh::atcadev;
using sim::atecc::Chip;
using sim::atecc::Kind;

namespace {

// Kinds other than the first two give "ATECC608B", so a new kind needs a branch of its own. The
// text is compared with the driver's own name for the chip, not just used in traces.
const char* kindName(Kind k) {
  return k == Kind::ATECC508A ? "ATECC508A" : k == Kind::ATECC608A ? "ATECC608A" : "ATECC608B";
}

// Tells whether the chip model has recorded the command at all, not how often or in what order.
bool sent(const Chip& chip, unsigned char opcode) {
  const auto& ops = chip.opcodes();
  return std::find(ops.begin(), ops.end(), opcode) != ops.end();
}

}  // namespace

// Opening is checked from both sides: the name and configuration the driver reports, and the
// commands the model received. An ASSERT inside the lambda leaves only the lambda, so the check on
// the run's result follows in any case.
TEST(ChipDriver, OpenTellsTheKindsApart) {
  for (Kind kind : {Kind::ATECC508A, Kind::ATECC608A, Kind::ATECC608B}) {
    SCOPED_TRACE(kindName(kind));
    ChipBoard board(kind);
    const auto r = board.run([&] {
      atcadev dev(board.bus.get());
      dev.open();
      EXPECT_TRUE(dev.is_open());
      EXPECT_STREQ(dev.kind_name(), kindName(kind));
      // The driver's copy of the 128 configuration bytes is compared with the model's own, so a
      // block read from the wrong address or stored at the wrong offset shows up.
      EXPECT_EQ(std::memcmp(dev.config(), board.chip->config().data(), 128), 0);
      EXPECT_FALSE(dev.config_locked());
      // The 508A answers SelfTest with a parse error, so no Info is needed.
      EXPECT_EQ(sent(*board.chip, 0x30), kind != Kind::ATECC508A);
      EXPECT_TRUE(kesh_test::logged(kesh::LOG_INFO, std::string("chip revision ") + kindName(kind)));
      // Until the configuration is locked the generator gives its fixed pattern.
      unsigned char rnd[32];
      ASSERT_TRUE(dev.random(0, rnd));
      // The pattern is FF FF 00 00 repeated eight times: i % 4 is 0 or 1 for the first two bytes
      // of each group and 2 or 3 for the others.
      for (int i = 0; i < 32; ++i) EXPECT_EQ(rnd[i], i % 4 < 2 ? 0xFF : 0x00) << i;
    });
    EXPECT_TRUE(r.returned) << r.detail;
  }
}

namespace {

// The digest comes from the host tool, so the driver's results are not checked against its own
// arithmetic.
bytes sha256_of(const bytes& msg) {
  return unhex(host_tool("sha256 " + hex(msg)));
}

// The other party of the key agreement. Because the test holds this private scalar, it can work
// out the shared secret from the chip's public key and compare it with what the chip worked out
// from this public key. Both initialisers must use the same scalar, or the two sides would
// disagree.
struct PeerKey {
  bytes scalar = bytes(32, 0x3c);
  bytes pub = unhex(host_tool("pub " + hex(bytes(32, 0x3c))));
};

}  // namespace

// Runs a chip through its working life: personalise, authorise, make a key, sign, agree on a
// secret. Results are collected in buffers outside the lambda and compared after the run with the
// model and the host tool.
TEST(ChipDriver, PersonalisedChipAuthorisesSignsAndAgreesOnSecrets) {
  const PeerKey peer;
  const bytes message = {'f', 'i', 'r', 'm', 'w', 'a', 'r', 'e'};
  const bytes digest = sha256_of(message);
  for (Kind kind : {Kind::ATECC508A, Kind::ATECC608A, Kind::ATECC608B}) {
    SCOPED_TRACE(kindName(kind));
    ChipBoard board(kind);
    bytes pub(64), rs(64), secret(32), viaSlot(32), rnd(32);
    // The value -1 is none of the results the driver is expected to give, so a call that was never
    // reached cannot pass for one that was.
    int direct = -1, slotted = -1;
    const auto r = board.run([&] {
      atcadev dev(board.bus.get());
      personalise(dev);
      EXPECT_TRUE(dev.config_locked());
      EXPECT_TRUE(dev.data_locked());
      EXPECT_EQ(std::memcmp(dev.config(), board.chip->config().data(), 128), 0);

      // The wrong key differs from the right one in a single bit, the lowest of its last byte, so
      // a comparison that skipped the end of the key would be caught.
      bytes wrong(kAuthKey, kAuthKey + 32);
      wrong[31] ^= 1;
      EXPECT_FALSE(dev.authorize(wrong.data(), 15));
      // Slot 0 needs the authorisation by slot 15 for every use.
      EXPECT_FALSE(dev.genkey(4, 0, pub.data(), pub.data() + 32));
      ASSERT_TRUE(dev.authorize(kAuthKey, 15));
      ASSERT_TRUE(dev.genkey(4, 0, pub.data(), pub.data() + 32));

      // The authorisation used by genkey does not carry over, so it is repeated. The digest then
      // has to be loaded with the nonce command before sign, which takes no message of its own.
      ASSERT_TRUE(dev.authorize(kAuthKey, 15));
      ASSERT_TRUE(dev.nonce(atcadev::NONCE_PASSTHROUGH, digest.data(), 32, nullptr, 0));
      ASSERT_TRUE(dev.sign(0x80, 0, rs.data(), rs.data() + 32));

      // A wake reply in place of the answer is tried again.
      board.chip->inject(Chip::Fault::Status, 1, 0x11);
      // The injected fault has a count of 1, so one reply is spoilt and the repeated attempt has
      // to succeed for this to return true.
      ASSERT_TRUE(dev.authorize(kAuthKey, 15));
      // Returns 0 when the secret is in the caller's buffer and 1 when it went into the next slot.
      // The key argument lets the driver recover a secret that the chip hands out encrypted.
      direct = dev.ecdh(0, peer.pub.data(), peer.pub.data() + 32, secret.data(), kAuthKey);
      ASSERT_TRUE(dev.authorize(kAuthKey, 15));
      slotted = dev.ecdh(0, peer.pub.data(), peer.pub.data() + 32, viaSlot.data(), nullptr);
      // The address is the slot number shifted left by three, so 1 << 3 = 8 is the start of slot
      // 1, the one after the key slot 0. Only an encrypted read under slot 15's key brings the
      // secret back for comparison.
      EXPECT_TRUE(dev.read_enc(atcadev::ZONE_DATA, 1 << 3, viaSlot.data(), kAuthKey, 15));
      EXPECT_TRUE(dev.random(0, rnd.data()));
    });
    ASSERT_TRUE(r.returned) << r.detail;
    EXPECT_EQ(pub, board.chip->publicKey(0));
    // The tool is given the message, not the digest, so a signature over anything but the SHA-256
    // digest of that message fails.
    EXPECT_EQ(host_tool("verify " + hex(pub) + " " + hex(message) + " " + hex(rs)), "01");
    const bytes expected = unhex(host_tool("ecdh " + hex(peer.scalar) + " " + hex(pub)));
    // The 608s hand the secret out under the I/O key; the 508A can only put it into the next slot.
    EXPECT_EQ(direct, kind == Kind::ATECC508A ? 1 : 0);
    // The 508A leaves its secret in the slot, so the direct buffer has nothing to compare there;
    // the slot path below covers that kind.
    if (kind != Kind::ATECC508A) {
      EXPECT_EQ(secret, expected);
    }
    EXPECT_EQ(slotted, 1);
    EXPECT_EQ(viaSlot, expected);
    EXPECT_EQ(rnd, board.chip->lastRandom());
  }
}

// Clearing one slot bit lets the 508A return the secret unencrypted, while the 608A must still
// refuse a call without a key. The same call is made on both so that only the chip kind differs.
TEST(ChipDriver, EcdhInTheClearOnlyWhereTheConfigurationAllowsIt) {
  const PeerKey peer;
  for (Kind kind : {Kind::ATECC508A, Kind::ATECC608A}) {
    SCOPED_TRACE(kindName(kind));
    ChipBoard board(kind);
    bytes pub(64), secret(32);
    int result = -1;
    const auto r = board.run([&] {
      atcadev dev(board.bus.get());
      dev.open();
      // Slot 0 without "result to the next slot"; the 608 still demands encrypted output.
      unsigned char slots[32];
      std::memcpy(slots, kesh::keystorage::SLOT_CONFIGS, 32);
      // The change is made on a copy, as the table is shared with the other tests. The mask clears
      // bit 3 of slot 0's first byte and keeps the other seven.
      slots[0] &= static_cast<unsigned char>(~0x08);
      // This has to come before configure, which ends by locking the configuration zone; after
      // that the settings can no longer be written.
      dev.set_io_protection(15, 1, 1);
      dev.configure(slots, kesh::keystorage::KEY_CONFIGS);
      // Slot 15 starts at address 15 << 3 = 120. The key must be stored there before the
      // authorisations below, which prove knowledge of it.
      ASSERT_TRUE(dev.write(atcadev::ZONE_DATA, atcadev::READ_32, 15 << 3, kAuthKey, nullptr));
      dev.lock(0x81, 0);
      ASSERT_TRUE(dev.authorize(kAuthKey, 15));
      ASSERT_TRUE(dev.genkey(4, 0, pub.data(), pub.data() + 32));
      ASSERT_TRUE(dev.authorize(kAuthKey, 15));
      // The log is emptied just before the call, so the warning looked for below can only come
      // from this ecdh.
      kesh_test::clear_log();
      result = dev.ecdh(0, peer.pub.data(), peer.pub.data() + 32, secret.data(), nullptr);
    });
    ASSERT_TRUE(r.returned) << r.detail;
    if (kind == Kind::ATECC508A) {
      EXPECT_EQ(result, 0);
      EXPECT_EQ(secret, unhex(host_tool("ecdh " + hex(peer.scalar) + " " + hex(pub))));
    } else {
      EXPECT_EQ(result, 2);
      EXPECT_TRUE(kesh_test::logged(kesh::LOG_WARNING, "command error: 15"));
      // The buffer started as zeros and must still be zeros: a refused exchange leaves no partial
      // secret in it.
      EXPECT_EQ(secret, bytes(32, 0));
    }
  }
}

TEST(ChipDriver, SleepsAndWakesAgain) {
  ChipBoard board;
  const auto r = board.run([&] {
    atcadev dev(board.bus.get());
    dev.open();
    dev.sleep();
    EXPECT_FALSE(board.chip->awake());
    unsigned char rev[4];
    // No wake call precedes this, so the driver has to wake the chip itself before it sends the
    // command.
    EXPECT_TRUE(dev.info(0, 0, rev));
    EXPECT_EQ(rev[2], 0x60);
  });
  EXPECT_TRUE(r.returned) << r.detail;
  // The count must be exactly one: the explicit sleep above is the only one, and the later command
  // must not end by putting the chip to sleep again.
  EXPECT_EQ(board.chip->sleeps(), 1u);
}

namespace {

// The library's bus with every write recorded.
struct RecordingBus : osa_i2cbus {
  explicit RecordingBus(osa_i2cbus* inner) : inner(inner) {}
  bool is_ready() override { return inner->is_ready(); }
  unsigned clock_rate() override { return inner->clock_rate(); }
  void lock() override { inner->lock(); }
  void unlock() override { inner->unlock(); }
  bool write(unsigned a, const void* d, unsigned n) override {
    // The bytes are copied before they are passed on, so a write that the inner bus refuses is
    // recorded as well, and the caller may reuse its buffer.
    writes.emplace_back(static_cast<const unsigned char*>(d), static_cast<const unsigned char*>(d) + n);
    return inner->write(a, d, n);
  }
  bool read(unsigned a, void* d, unsigned n) override { return inner->read(a, d, n); }
  bool wake(unsigned a) override { return inner->wake(a); }
  // Borrowed, not owned: the wrapped bus has to outlive this object.
  osa_i2cbus* inner;
  std::vector<bytes> writes;
};

}  // namespace

// One injected fault a row: the call must return false, log exactly the expected warnings, and
// leave the driver able to complete another command.
TEST(ChipDriver, FaultsBecomeResultsAndWarnings) {
  struct Case {
    const char* name;
    Chip::Fault fault;
    // How many replies are spoilt. Commands the driver repeats get 3, enough to use up its
    // attempts; with fewer, a later attempt would succeed and the call would not fail.
    unsigned count;
    uint8_t status;
    std::function<bool(atcadev&)> call;
    std::vector<std::string> lines;  // level 1, in this order among the level-1 lines
    bool recovers;                   // a SelfTest follows
    // A row that leaves this at 0 does not tie the fault to one command, so it meets the first one
    // sent.
    uint8_t opcode = 0;              // the fault hits only this command
  };
  unsigned char out[64];
  const bytes numin(20, 7);
  const Case cases[] = {
      {"no answer",
       Chip::Fault::NoAnswer,
       1,
       0,
       [&](atcadev& d) { return d.info(0, 0, out); },
       {"Incomplete receive"},
       false},
      {"bad CRC",
       Chip::Fault::BadCrc,
       1,
       0,
       [&](atcadev& d) { return d.info(0, 0, out); },
       {"atca_check_resp failed"},
       false},
      {"wake failure",
       Chip::Fault::NoWake,
       1,
       0,
       [&](atcadev& d) { return d.info(0, 0, out); },
       {"Cannot send to I2C bus"},
       false},
      {"write refused",
       Chip::Fault::Status,
       1,
       0x0F,
       [&](atcadev& d) { return d.write(atcadev::ZONE_CONFIG, 0, 5, out, nullptr); },
       {"write failed: 0x0f"},
       false},
      {"info refused",
       Chip::Fault::Status,
       1,
       0x0F,
       [&](atcadev& d) { return d.info(0, 0, out); },
       {"command error: 15"},
       false},
      {"ECC fault in GenKey",
       Chip::Fault::Status,
       3,
       0x05,
       [&](atcadev& d) { return d.genkey(4, 0, out, out + 32); },
       {"ECC_FAULT", "command error: 5", "ECC_FAULT", "command error: 5", "ECC_FAULT", "command error: 5"},
       true,
       0x40},
      {"Random failing",
       Chip::Fault::Status,
       3,
       0x11,
       [&](atcadev& d) { return d.random(0, out); },
       {"failed to read random, resp: 17 2", "failed to read random, resp: 17 1", "failed to read random, resp: 17 0"},
       true,
       0x1B},
      {"Nonce failing",
       Chip::Fault::Status,
       3,
       0x0F,
       [&](atcadev& d) { return d.nonce(atcadev::NONCE_RANDOM, numin.data(), 20, out, 32); },
       {"unexpected response size, resp: 4", "unexpected response size, resp: 4", "unexpected response size, resp: 4"},
       true,
       0x16},
      {"Sign failing",
       Chip::Fault::Status,
       3,
       0x0F,
       [&](atcadev& d) { return d.sign(0x80, 0, out, out + 32); },
       {"bad response: 15", "bad response: 15", "bad response: 15"},
       true,
       0x41},
      {"CheckMac miscompare",
       Chip::Fault::Status,
       1,
       0x01,
       [&](atcadev& d) { return d.checkmac(1, 15, nullptr, out, nullptr); },
       {},
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ChipBoard board;
    uint64_t took = 0;
    const auto r = board.run([&] {
      RecordingBus rec(board.bus.get());
      atcadev dev(&rec);
      kesh_test::clear_log();
      // Counters are cleared before the call so that the SelfTest check below sees only commands
      // from this row.
      board.chip->clearCounters();
      board.chip->inject(c.fault, c.count, c.status, c.opcode);
      // Time is taken from the simulation's clock, so the measured wait does not depend on how
      // fast the host runs the test.
      const uint64_t start = sim::now_ns();
      EXPECT_FALSE(c.call(dev));
      took = sim::now_ns() - start;
      // The idle word goes out after the poll whatever it gave.
      if (c.fault == Chip::Fault::NoAnswer) {
        EXPECT_EQ(rec.writes.back(), bytes{0x02});
      }
      // The next command goes through; a hung chip once its watchdog has put it to sleep.
      if (c.fault == Chip::Fault::NoAnswer) osa_sleep_ms(400);
      const size_t lines_before = kesh_test::log_lines().size();
      unsigned char rev[4];
      EXPECT_TRUE(dev.info(0, 0, rev)) << c.name;
      // The follow-up command may log lines of its own. Cutting the log back to its earlier length
      // keeps them out of the comparison with the row's expected warnings.
      kesh_test::log_lines().resize(lines_before);
    });
    ASSERT_TRUE(r.returned) << r.detail;
    std::vector<std::string> warnings;
    // SelfTest lines are left out here because the recovery is judged by its opcode further down.
    // What remains must match in number and order, so an extra warning fails the row as surely as
    // a missing one.
    for (const auto& l : kesh_test::log_lines())
      if (l.level == kesh::LOG_WARNING && l.text.find("atca selftest") == std::string::npos) warnings.push_back(l.text);
    ASSERT_EQ(warnings.size(), c.lines.size());
    for (size_t i = 0; i < c.lines.size(); ++i)
      EXPECT_NE(warnings[i].find(c.lines[i]), std::string::npos) << warnings[i];
    const auto& ops = board.chip->opcodes();
    // Opcode 0x77 is SelfTest. The comparison works both ways: a row that does not recover must
    // not have sent it.
    EXPECT_EQ(std::count(ops.begin(), ops.end(), 0x77) > 0, c.recovers);
    if (c.fault == Chip::Fault::NoAnswer) {
      // The limit is one second in nanoseconds: the driver has to keep polling a silent chip at
      // least that long before it gives up.
      EXPECT_GE(took, 1000000000ull);
    }
  }
}

// Covers the two states in which configure must throw: before open, and after the zone is locked.
TEST(ChipDriver, ConfigurationIsRefusedUnlessOpenAndUnlocked) {
  ChipBoard board;
  const auto r = board.run([&] {
    atcadev dev(board.bus.get());
    EXPECT_EQ(kesh_test::error_of([&] {
                dev.configure(kesh::keystorage::SLOT_CONFIGS, kesh::keystorage::KEY_CONFIGS);
              }).find("device not open") != std::string::npos,
              true);
    personalise(dev);
    // Personalising has sent many commands, so the record is emptied here. That it is still empty
    // after the refusal shows the driver turned the call down without sending anything to the
    // chip.
    board.chip->clearCounters();
    const std::string e =
        kesh_test::error_of([&] { dev.configure(kesh::keystorage::SLOT_CONFIGS, kesh::keystorage::KEY_CONFIGS); });
    EXPECT_NE(e.find("config locked"), std::string::npos) << e;
    EXPECT_TRUE(board.chip->opcodes().empty());
  });
  EXPECT_TRUE(r.returned) << r.detail;
}

TEST(ChipDriver, LocksOnlyWhatWasWritten) {
  ChipBoard board;
  const auto r = board.run([&] {
    atcadev dev(board.bus.get());
    dev.open();
    // The write of word 7 fails: the zone must stay unlocked.
    board.chip->inject(Chip::Fault::Status, 3, 0x0F);
    board.chip->clearCounters();
    unsigned char rev[4];
    // Two of the three injected faults are spent on these calls, as info does not repeat a refused
    // command. That leaves one for the first command configure sends.
    ASSERT_FALSE(dev.info(0, 0, rev));
    ASSERT_FALSE(dev.info(0, 0, rev));
    const std::string e =
        kesh_test::error_of([&] { dev.configure(kesh::keystorage::SLOT_CONFIGS, kesh::keystorage::KEY_CONFIGS); });
    EXPECT_NE(e.find("config write failed"), std::string::npos) << e;
    // Byte 87 of the configuration is the zone's lock byte: 0x55 means unlocked and 0x00 locked. A
    // failed write must not be followed by the lock, which cannot be undone.
    EXPECT_EQ(board.chip->config()[87], 0x55);
    // And a clean retry locks with the CRC of what the chip holds.
    dev.configure(kesh::keystorage::SLOT_CONFIGS, kesh::keystorage::KEY_CONFIGS);
    EXPECT_EQ(board.chip->config()[87], 0x00);
  });
  EXPECT_TRUE(r.returned) << r.detail;
}

TEST(ChipDriver, OpenFailsOnAnUnreadableChip) {
  struct Case {
    const char* name;
    uint8_t status, opcode;
    const char* error;
    std::vector<std::string> warnings;
  };
  const Case cases[] = {
      {"configuration unreadable", 0x0F, 0x02, "cannot read the configuration zone", {"read failed: 0x0f"}},
      {"SelfTest failing",
       0x07,
       0x77,
       "unexpected SelfTest error 7",
       {"unexpected SelfTest error 7, 2", "unexpected SelfTest error 7, 1"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ChipBoard board;
    const auto r = board.run([&] {
      atcadev dev(board.bus.get());
      // Tying the fault to one opcode lets the other commands of open succeed, so each row fails
      // at the step it names. The count of 3 outlasts the repeated attempts at SelfTest.
      board.chip->inject(Chip::Fault::Status, 3, c.status, c.opcode);
      kesh_test::clear_log();
      const std::string e = kesh_test::error_of([&] { dev.open(); });
      EXPECT_NE(e.find(c.error), std::string::npos) << e;
      // The number after the comma counts the remaining attempts down, 2 and then 1; the error
      // that ends open carries the text without it.
      for (const auto& w : c.warnings) EXPECT_TRUE(kesh_test::logged(kesh::LOG_WARNING, w)) << w;
      // A failed open must not leave the device marked as open, or later calls would work with a
      // configuration that was never completely checked.
      EXPECT_FALSE(dev.is_open());
    });
    EXPECT_TRUE(r.returned) << r.detail;
  }
}
