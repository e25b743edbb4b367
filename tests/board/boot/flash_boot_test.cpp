// The card's flash boot on the whole simulated card: boot sets made by the project's image tools,
// signed with openssl, put into flash0 with fsimage, booted by the card program.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include "fixtures.h"
#include "support/scratch_dir.h"

namespace {

using kesh_test::bytes;
const std::string kPython = "/usr/bin/python3";

// Matches the part anywhere in the text, so the length of the part sets how strict a check is:
// "handoff to" in an EXPECT_FALSE rules out a hand-off to whatever address, while "handoff to
// 0x00100000" accepts only the one.
bool has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

struct run_result {
  int status;
  std::string out;
};

// The redirection is appended as plain text, so in a pipeline it binds to the last command alone:
// for "sha256sum f | cut ..." only cut's errors land in out. Callers can print out as the reason
// for a failure because a single command's error lines are in it.
run_result sh(const std::string& cmd) {
  run_result r{-1, ""};
  r.out = kesh_test::run(cmd + " 2>&1", &r.status);
  return r;
}

class FlashBoot : public ::testing::Test {
 protected:
  // Everything lives under root_: host-side inputs directly in it, the card's board directory in
  // root_/board. Both flash images have to exist before a test puts files into them. A failed
  // ASSERT here makes gtest skip the test body and go on to TearDown.
  void SetUp() override {
    root_ = test_support::scratch_dir("flashboot");
    board_ = root_ / "board";
    std::filesystem::create_directories(board_);
    ASSERT_EQ(sh(std::string(QUARN_FSIMAGE) + " " + board_.string() + " flash0 create").status, 0);
    ASSERT_EQ(sh(std::string(QUARN_FSIMAGE) + " " + board_.string() + " flash1 create").status, 0);
    // The firmware: a branch-to-self at its entry, then data; a bitstream for the fabric.
    firmware_ = kesh_test::random_bytes(100000, 11);
    // Read as a little-endian word these bytes are 0xEAFFFFFE, the ARM branch to itself, so a core
    // that enters at byte 0 stays there and never runs into the random data behind it. entry_row()
    // later looks for the same bytes at the load address.
    firmware_[0] = 0xFE, firmware_[1] = 0xFF, firmware_[2] = 0xFF, firmware_[3] = 0xEA;
    kesh_test::write_host(path("app.bin"), firmware_);
    bytes bitstream = kesh_test::random_bytes(16384, 12);
    const uint8_t sync[] = {0x66, 0x55, 0x99, 0xAA};  // the sync word as the port's DMA reads it
    // Overwrites the first four bytes instead of inserting them, so the bitstream stays at 16384
    // bytes, the size behind the "write count 4096" check. As a little-endian word the bytes are
    // 0xAA995566.
    std::copy(sync, sync + 4, bitstream.begin());
    kesh_test::write_host(path("fabric.bit"), bitstream);
  }
  void TearDown() override { std::filesystem::remove_all(root_); }

  std::string path(const std::string& name) const { return (root_ / name).string(); }

  // A set made by image_set.py from component descriptions, copied into flash0.
  void make_set(const std::string& components) {
    // Builds the set on the host only; nothing reaches the card until install(). Tests use that
    // gap to damage or sign the files. The helper returns void because ASSERT_* leaves with a bare
    // return, which ends this helper and not the calling test.
    const run_result r = sh(kPython + " " + KESH_TOOLS_DIR + "/image_set.py --out " + path("set") +
                            " --version 1.0 --enckey default:0 --key " + kDefaultKeyHex + " " + components);
    ASSERT_EQ(r.status, 0) << r.out;
  }
  void install() {
    // Card paths mirror the paths below the set folder: set/META/Morwen.sig becomes
    // /META/Morwen.sig. Nothing is deleted from flash0, so a file of an earlier install stays
    // there unless the new set has one at the same path.
    for (const auto& e : std::filesystem::recursive_directory_iterator(root_ / "set")) {
      if (!e.is_regular_file()) continue;
      const std::string rel = std::filesystem::relative(e.path(), root_ / "set").string();
      ASSERT_EQ(sh(std::string(QUARN_FSIMAGE) + " " + board_.string() + " flash0 put " + e.path().string() + " /" + rel).status, 0) << rel;
    }
  }
  void put(const std::string& host, const std::string& card) {
    ASSERT_EQ(sh(std::string(QUARN_FSIMAGE) + " " + board_.string() + " flash0 put " + host + " " + card).status, 0);
  }
  // QUARN_CARD_ARGS adds options to every boot: the same scenarios run again in real time.
  run_result boot() {
    // One call is one boot of the same board directory, and what a boot writes there is what the
    // next call starts from. The boot counter test depends on this. The extra options go last,
    // after --boots 1.
    const char* extra = std::getenv("QUARN_CARD_ARGS");
    return sh(std::string(QUARN_CARD) + " --board " + board_.string() + " --boots 1" + (extra ? std::string(" ") + extra : ""));
  }

  static constexpr const char* kDefaultKeyHex =
      "5c5c5c5c5c5c5c5c5c5c5c5c5c5c5c5c5c5c5c5c5c5c5c5c5c5c5c5c5c5c5c5c";
  std::filesystem::path root_, board_;
  bytes firmware_;
};

// The line expected from the card for the first eight bytes at 0x00100000, in lower-case hex; b
// needs at least eight bytes. For this firmware it starts "card: 00100000: fe ff ff ea", followed
// by bytes 4 to 7 of the random payload.
std::string entry_row(const bytes& b) {
  char row[128];
  std::snprintf(row, sizeof row, "card: 00100000: %02x %02x %02x %02x %02x %02x %02x %02x", b[0], b[1], b[2], b[3],
                b[4], b[5], b[6], b[7]);
  return row;
}

TEST_F(FlashBoot, UnsignedSetsOfEachKindBootOutsideTheEnforcedMode) {
  // The options end the app.bin component's description, so each must be a comma-separated tail
  // that fits after "address=0x00100000,". The fabric.bit component is the same in all rows.
  struct row {
    const char* what;
    const char* options;
  } rows[] = {
      {"plain", "compression=none"},
      {"compressed", "compression=lzma"},
      {"encrypted", "compression=none,encryption=aes-cbc"},
      {"compressed and encrypted with a companion", "compression=lzma,encryption=aes-cbc,vecc=on"},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.what);
    // install() copies whatever lies under the set folder, so files of the previous row must go
    // first. The board itself is kept: its boot counter runs on from row to row, and a new board
    // has five counted boots before fallback, enough for these four rows.
    std::filesystem::remove_all(root_ / "set");
    make_set("--component name=fabric.bit,type=bit,file=" + path("fabric.bit") +
             ",compression=none --component name=app.bin,type=bin,file=" + path("app.bin") + ",address=0x00100000," +
             r.options);
    install();
    sh("rm -f " + (board_ / "boots").string());
    const run_result b = boot();
    EXPECT_EQ(b.status, 0) << b.out;
    EXPECT_TRUE(has(b.out, "Unsigned image")) << b.out;
    EXPECT_TRUE(has(b.out, "FPGA loaded, rc = 0")) << b.out;
    EXPECT_TRUE(has(b.out, "QUARN - handoff to 0x00100000")) << b.out;
    EXPECT_TRUE(has(b.out, entry_row(firmware_))) << b.out;
    // The hand-off report's hash of the image's memory is sha256sum's of the payload.
    const std::string sum = sh("sha256sum " + path("app.bin") + " | cut -d' ' -f1").out;
    // The size and hash are those of the original app.bin for each row, so a compressed or
    // encrypted image has to be fully unpacked in memory to match. substr(0, 64) keeps the hex
    // digits and drops the newline that cut prints.
    EXPECT_TRUE(has(b.out, "card: image 0x00100000 100000 bytes sha256 " + sum.substr(0, 64))) << b.out;
  }
}

// Six boots in a row on one board: the first finds no monitor file and leaves 4, the next four
// leave 3, 2, 1 and 0, and the sixth reads 0 and goes to fallback. An additional boot() between
// these steps would shift all the expected counts.
TEST_F(FlashBoot, BootCounterCountsDownToFallback) {
  make_set("--component name=app.bin,type=bin,file=" + path("app.bin") + ",address=0x00100000,compression=none");
  install();
  const run_result first = boot();
  EXPECT_TRUE(has(first.out, "Monitor file not found")) << first.out;
  EXPECT_TRUE(has(first.out, "Decremented boot counter to 4 and converted to (count version crc)4 0 50665")) << first.out;
  for (int i = 3; i >= 0; --i) EXPECT_TRUE(has(boot().out, "Decremented boot counter to " + std::to_string(i)));
  const run_result spent = boot();
  EXPECT_TRUE(has(spent.out, "Read boot counter: 0 0 3864 and converted to: 0")) << spent.out;
  // A spent counter means fallback mode; with no client in it, one more load without the counter.
  const size_t fallback = spent.out.find("QUARN - Starting fallback mode...");
  EXPECT_NE(fallback, std::string::npos) << spent.out;
  EXPECT_GT(spent.out.find("handoff to 0x00100000"), fallback) << spent.out;
  EXPECT_FALSE(has(spent.out, "Decremented boot counter")) << spent.out;

  // Each file replaces /startup.mon before one boot, and each of those boots must still hand off:
  // a monitor file that cannot be read does not stop the card. The last row's 65537 becomes 65537
  // - 65536 = 1, a count that is not yet spent.
  struct file {
    const char* what;
    const char* text;
    const char* line;
  } files[] = {
      {"wrong CRC", "5 0 45918", "Boot Monitor file corrupted"},
      {"two tokens", "3 0", "Boot Monitor file corrupted"},
      {"empty", "", "Boot Monitor file corrupted"},
      {"count kept modulo 65536", "65537 0 ", "Read boot counter"},
  };
  for (const file& f : files) {
    SCOPED_TRACE(f.what);
    std::string text = f.text;
    // The row is picked by its name, so renaming it in the table means renaming it here too, or
    // the file goes out without a CRC. The space that ends "65537 0 " is part of the bytes summed,
    // and end='' keeps a newline out of the file.
    if (std::string(f.what) == "count kept modulo 65536") {
      // The CRC of "65537 0 " from the independent computation in Python.
      text += sh(kPython + " -c \"import binascii;print(binascii.crc_hqx(b'65537 0 ',0xFFFF),end='')\"").out;
    }
    // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
    // file before put() has it copied to the card.
    std::ofstream(path("mon")) << text;
    put(path("mon"), "/startup.mon");
    const run_result b = boot();
    EXPECT_TRUE(has(b.out, f.line)) << b.out;
    EXPECT_TRUE(has(b.out, "handoff to 0x00100000")) << b.out;
  }
}

TEST_F(FlashBoot, DamagedImagesAreRepairedOrRefused) {
  make_set("--component name=app.bin,type=bin,file=" + path("app.bin") + ",address=0x00100000,compression=none,vecc=on");
  bytes stored = kesh_test::read_host(path("set/app.bin"));
  // Flips a single bit of the stored image. The companion file in the set is left as built, so it
  // still describes the undamaged bytes and the card can restore the image from it.
  stored[5000] ^= 0x10;
  kesh_test::write_host(path("set/app.bin"), stored);
  install();
  const run_result repaired = boot();
  EXPECT_TRUE(has(repaired.out, "Boot failed: ")) << repaired.out;
  EXPECT_TRUE(has(repaired.out, "Attempt to fix by ECC")) << repaired.out;
  EXPECT_TRUE(has(repaired.out, "handoff to 0x00100000")) << repaired.out;

  // XOR with the same mask undoes the first flip, so the two flips below are the only damage left
  // in the image.
  stored[5000] ^= 0x10;
  stored[6000] ^= 0x01;
  stored[6001] ^= 0x01;  // two flips in one block: beyond the companion
  kesh_test::write_host(path("set/app.bin"), stored);
  install();
  const run_result broken = boot();
  EXPECT_TRUE(has(broken.out, "Fixing failed")) << broken.out;
  EXPECT_FALSE(has(broken.out, "handoff to")) << broken.out;

  // Drops the last byte. The flips at 6000 and 6001 are still in the data, yet the line expected
  // is the one about the size.
  kesh_test::write_host(path("set/app.bin"), bytes(stored.begin(), stored.end() - 1));
  install();
  const run_result short_file = boot();
  EXPECT_TRUE(has(short_file.out, "Wrong filesize")) << short_file.out;
  EXPECT_FALSE(has(short_file.out, "handoff to")) << short_file.out;
}

TEST_F(FlashBoot, LoadAddressesOutsideTheFirmwaresMemoryAreRefused) {
  // The other tests load at 0x00100000; these are address 0, 240 MiB and 512 MiB. The set is valid
  // apart from its address, so the refusal has to come from the address check.
  for (const char* address : {"0x20000000", "0x0F000000", "0x00000000"}) {
    SCOPED_TRACE(address);
    std::filesystem::remove_all(root_ / "set");
    make_set("--component name=app.bin,type=bin,file=" + path("app.bin") + ",address=" + address + ",compression=none");
    install();
    const run_result b = boot();
    EXPECT_TRUE(has(b.out, "outside the memory images may use")) << b.out;
    EXPECT_FALSE(has(b.out, "handoff to")) << b.out;
  }
}

TEST_F(FlashBoot, SignedManifestsVerifyAgainstTheKeystoresRoots) {
  make_set("--component name=app.bin,type=bin,file=" + path("app.bin") + ",address=0x00100000,compression=none");
  const std::string fx = PKI_FIXTURES;
  // The signer "delegate" is issued by "root"; the keystore trusts "root".
  ASSERT_EQ(sh(kPython + " " + KESH_TOOLS_DIR + "/sign_set.py " + path("set") + " --key " + fx + "/delegate.key --cert " +
               fx + "/delegate.pem").status, 0);
  ASSERT_EQ(sh(kPython + " " + KESH_KEYSTORE_TOOL + " write " + path("swkeys.kdb") + " --keys software --item 0 root " +
               fx + "/root.der").status, 0);
  install();
  put(path("swkeys.kdb"), "/keystore/swkeys.kdb");
  const run_result good = boot();
  EXPECT_TRUE(has(good.out, "Boot authorization successful") || has(good.out, "handoff to 0x00100000")) << good.out;
  EXPECT_TRUE(has(good.out, "handoff to 0x00100000")) << good.out;

  // A signature over other bytes.
  bytes sig = kesh_test::read_host(path("set/META/Morwen.sig"));
  // Changes one bit near the end, so the signature file keeps its length and its leading bytes and
  // only the value is wrong. The manifest and certificate on the card stay those of the good boot.
  sig[sig.size() - 2] ^= 0x01;
  kesh_test::write_host(path("bad.sig"), sig);
  put(path("bad.sig"), "/META/Morwen.sig");
  const run_result bad = boot();
  EXPECT_TRUE(has(bad.out, "does not match") || has(bad.out, "Manifest fails verification")) << bad.out;
  EXPECT_FALSE(has(bad.out, "handoff to")) << bad.out;

  // A signer the keystore does not trust.
  ASSERT_EQ(sh("openssl dgst -sha256 -sign " + fx + "/other_root.key -out " + path("other.sig") + " " +
               path("set/META/Morwen.mf")).status, 0);
  // Signature and certificate are replaced together. This signature does match the manifest under
  // other_root's key, so the check gets as far as the chain; with the delegate's certificate left
  // in place it would fail as a mismatch instead.
  put(path("other.sig"), "/META/Morwen.sig");
  put(fx + "/other_root.der", "/META/Morwen.crt");
  const run_result stranger = boot();
  EXPECT_TRUE(has(stranger.out, "invalid certificate chain")) << stranger.out;
  EXPECT_FALSE(has(stranger.out, "handoff to")) << stranger.out;
}

}  // namespace

namespace {

TEST_F(FlashBoot, ConfigurationPortFaultsRestartTheCard) {
  make_set("--component name=fabric.bit,type=bit,file=" + path("fabric.bit") +
           ",compression=none --component name=app.bin,type=bin,file=" + path("app.bin") +
           ",address=0x00100000,compression=none");
  install();
  // The boot without a fault comes first to show that the set loads, so the failures below come
  // from the injected fault alone.
  const run_result good = boot();
  EXPECT_TRUE(has(good.out, "write count 4096")) << good.out;  // every word of the 16 KiB bitstream
  EXPECT_TRUE(has(good.out, "FPGA loaded, rc = 0")) << good.out;
  struct row {
    const char* fault;
    const char* line;
  } rows[] = {
      {"init-stuck-high", "Fabric Init failed"},   {"init-stuck-low", "Fabric Init failed"},
      {"dma-error", "PCAP_DMA_DONE_FAIL"},          {"done-never", "PCAP transfer timed out"},
      {"busy", "PCAP_DEVICE_BUSY"},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.fault);
    // Opening the file truncates it, so each boot sees exactly one fault. The set stays in flash0
    // and needs no new install.
    std::ofstream(board_ / "soc") << "pcap=" << r.fault << "\n";
    const run_result b = boot();
    EXPECT_TRUE(has(b.out, r.line)) << b.out;
    EXPECT_TRUE(has(b.out, "FPGA loaded, rc = -1")) << b.out;
    EXPECT_EQ(b.status, 3) << b.out;  // a restart
    EXPECT_FALSE(has(b.out, "handoff to")) << b.out;
  }
}

}  // namespace

namespace {

// The three security modes, each on a board of its own: software (a fresh chip, the software
// keystore trusting the test root), hardware (the chip personalised, the device keystore trusting
// the root) and enforced (the same card with JTAG disabled).
TEST_F(FlashBoot, SetsOfEveryKindInEveryMode) {
  const std::string fx = PKI_FIXTURES;
  const std::string py = kPython + " " + KESH_TOOLS_DIR + "/";
  const std::filesystem::path modes[] = {root_ / "software", root_ / "hardware", root_ / "enforced"};
  ASSERT_EQ(sh(kPython + " " + KESH_KEYSTORE_TOOL + " write " + path("swkeys.kdb") + " --keys software --item 0 root " +
               fx + "/root.der").status, 0);
  // The three directories are templates, copied while flash0 still holds no image set. The loop
  // below boots copies of them and leaves the templates as they are.
  std::filesystem::copy(board_, modes[0], std::filesystem::copy_options::recursive);
  ASSERT_EQ(sh(std::string(QUARN_FSIMAGE) + " " + modes[0].string() + " flash0 put " + path("swkeys.kdb") +
               " /keystore/swkeys.kdb").status, 0);
  std::filesystem::copy(board_, modes[1], std::filesystem::copy_options::recursive);
  std::ofstream(modes[1] / "probe") << "type=2\npremaster=1\ntrust=" << fx << "/root.der\n";
  std::ofstream(modes[1] / "soc") << "efuse=burnt\n";
  const run_result labelled = sh(std::string(SECURITY_PROBE) + " --board " + modes[1].string() + " --boots 1");
  ASSERT_TRUE(has(labelled.out, "probe: trusts")) << labelled.out;
  // Copied only after the probe has run on the hardware board, so the enforced board inherits the
  // state that run left behind.
  std::filesystem::copy(modes[1], modes[2], std::filesystem::copy_options::recursive);
  // This replaces the copied soc file as a whole, which is why efuse=burnt is written again beside
  // jtag=disabled.
  std::ofstream(modes[2] / "soc") << "efuse=burnt\njtag=disabled\n";

  const std::string sys = "MORWEN.FIRMWARE.RELEASE.SYSTEM";
  // The --grant argument is glued from grantee, capability and issuer, with the commas at the
  // inner ends of these two strings. The expired row appends two more fields after the issuer.
  const std::string grantee = fx + "/delegate.pem,";
  const std::string issuer = "," + fx + "/root.pem," + fx + "/root.key";
  struct expect {
    const char* line;
    bool boots;
  };
  struct row {
    const char* what;
    std::string components;
    std::string grant;  // credentials.py's --grant, "" for none, "-" for an unsigned set
    // Runs on the host's set after signing and before install(). nullptr gives an empty function,
    // which the loop tests for before calling.
    std::function<void(const std::string& set)> spoil;
    expect software, hardware, enforced;
  };
  const std::string kinds = "--component name=fabric.bit,type=bit,file=" + path("fabric.bit") +
                            ",compression=none --component name=app.bin,type=bin,file=" + path("app.bin") +
                            ",address=0x00100000,compression=lzma,encryption=aes-cbc,vecc=on";
  const std::string plain = "--component name=app.bin,type=bin,file=" + path("app.bin") +
                            ",address=0x00100000,compression=none";
  const row rows[] = {
      {"unsigned", kinds, "-", nullptr,
       {"Unsigned image", true}, {"Unsigned image", true}, {"Will not boot unsigned image", false}},
      {"signed, granted the system firmware, compressed, encrypted, with a bitstream", kinds,
       grantee + sys + issuer, nullptr,
       {"FPGA loaded, rc = 0", true}, {"FPGA loaded, rc = 0", true}, {"FPGA loaded, rc = 0", true}},
      {"signed, plain, granted", plain, grantee + sys + issuer, nullptr,
       {"handoff", true}, {"handoff", true}, {"handoff", true}},
      {"signed without credentials", plain, "", nullptr,
       {"cannot evaluate credentials", true}, {"cannot evaluate credentials", true},
       {"Will not boot unsigned image", false}},
      {"a grant without the capability", plain, grantee + "MORWEN.FIRMWARE.DEBUG" + issuer, nullptr,
       {"handoff", true}, {"handoff", true}, {"Boot authorization failed", false}},
      {"an expired grant", plain, grantee + sys + issuer + ",1546300800000,1577750400000", nullptr,
       {"handoff", true}, {"handoff", true}, {"Boot authorization failed", false}},
      {"a grant signed by a stranger", plain, grantee + sys + "," + fx + "/other_root.pem," + fx + "/other_root.key",
       nullptr, {"handoff", true}, {"handoff", true}, {"Boot authorization failed", false}},
      {"a signature over other bytes", plain, grantee + sys + issuer,
       [](const std::string& set) {
         bytes sig = kesh_test::read_host(set + "/META/Morwen.sig");
         sig[sig.size() - 2] ^= 0x01;
         kesh_test::write_host(set + "/META/Morwen.sig", sig);
       },
       {"does not match", false}, {"does not match", false}, {"does not match", false}},
      {"an image whose bytes differ from the manifest's hash", plain, grantee + sys + issuer,
       [](const std::string& set) {
         // The image changes after signing, so the signature still fits the manifest and only the
         // image's hash is wrong. The plain set has no companion file; with vecc=on a single
         // flipped bit could be repaired and the boot would succeed.
         bytes image = kesh_test::read_host(set + "/app.bin");
         image[100] ^= 0x01;
         kesh_test::write_host(set + "/app.bin", image);
       },
       {"Boot failed", false}, {"Boot failed", false}, {"Boot failed", false}},
  };
  const char* names[] = {"software", "hardware", "enforced"};
  const std::string sum = sh("sha256sum " + path("app.bin") + " | cut -d' ' -f1").out.substr(0, 64);
  for (const row& r : rows) {
    std::filesystem::remove_all(root_ / "set");
    make_set(r.components);
    if (r.grant != "-") {
      std::string credentials;
      if (!r.grant.empty()) {
        ASSERT_EQ(sh(py + "credentials.py " + path("grant.cpol") + " --grant " + r.grant).status, 0) << r.what;
        credentials = " --credentials " + path("grant.cpol");
      }
      ASSERT_EQ(sh(py + "sign_set.py " + path("set") + " --key " + fx + "/delegate.key --cert " + fx + "/delegate.pem" +
                   credentials).status, 0) << r.what;
    }
    if (r.spoil) r.spoil(path("set"));
    // Same order as modes and names, since one index m selects from all three.
    const expect* expected[] = {&r.software, &r.hardware, &r.enforced};
    for (int m = 0; m < 3; ++m) {
      SCOPED_TRACE(std::string(r.what) + " in the " + names[m] + " mode");
      board_ = root_ / "board";
      // Each of the 27 boots, nine rows in three modes, starts on a fresh copy of its template.
      // Otherwise the boot counter would run out, and signatures or credentials of an earlier row
      // would stay in flash0 for the unsigned ones.
      std::filesystem::remove_all(board_);
      std::filesystem::copy(modes[m], board_, std::filesystem::copy_options::recursive);
      install();
      const run_result b = boot();
      EXPECT_TRUE(has(b.out, expected[m]->line)) << b.out;
      // Compares in both directions: a hand-off in a mode that must refuse the set fails the test
      // just as a missing one does. Status and hash are checked only where a boot is expected.
      EXPECT_EQ(has(b.out, "handoff to 0x00100000"), expected[m]->boots) << b.out;
      if (expected[m]->boots) {
        EXPECT_EQ(b.status, 0) << b.out;
        EXPECT_TRUE(has(b.out, "sha256 " + sum)) << b.out;
      }
    }
  }
}

}  // namespace
