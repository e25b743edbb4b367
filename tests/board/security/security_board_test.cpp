// The security library's start-up on the whole simulated card: the mode from the SoC's state and
// the marker, the crypto chip in each state, the keys it derives and the keystore they open.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "fixtures.h"
#include "support/scratch_dir.h"

namespace {

bool has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

class SecurityBoard : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = test_support::scratch_dir("secboard");
  }
  void TearDown() override { std::filesystem::remove_all(root_); }

  std::filesystem::path board(const std::string& name) {
    const auto dir = root_ / name;
    std::filesystem::create_directories(dir);
    return dir;
  }
  static void write(const std::filesystem::path& file, const std::string& text) { std::ofstream(file) << text; }

  // One boot of the probe on the board; its console.
  static std::string boot(const std::filesystem::path& dir, const std::string& probe, const std::string& soc = "") {
    write(dir / "probe", probe);
    write(dir / "soc", soc);
    // The probe's start-up returns, so the card stops with nothing left to run: the status is not checked.
    int status = 0;
    return kesh_test::run(std::string(SECURITY_PROBE) + " --board " + dir.string() + " --boots 1 2>&1", &status);
  }
  static std::string result(const std::string& console) {
    size_t at = console.find("probe: mode=");
    if (at == std::string::npos) at = console.find("probe: error");
    return at == std::string::npos ? "<no result>" : console.substr(at, console.find('\n', at) - at);
  }
  static std::string fsimage(const std::filesystem::path& dir, const std::string& args) {
    return kesh_test::run(std::string(QUARN_FSIMAGE) + " " + dir.string() + " " + args + " 2>&1");
  }

  std::filesystem::path root_;
};

TEST_F(SecurityBoard, TheProbesHelpDescribesItsProbeFile) {
  int status = -1;
  const std::string help = kesh_test::run(std::string(SECURITY_PROBE) + " --help 2>&1", &status);
  EXPECT_EQ(status, 0);
  for (const char* part : {"--board DIR", "\"probe\" file", "type=0|1|2", "premaster=1", "label=1", "trust=HOSTFILE"})
    EXPECT_NE(help.find(part), std::string::npos) << part << "\n" << help;
}

TEST_F(SecurityBoard, LabellingPersonalisesTheChipAndTheBootLoaderOpensItsKeystore) {
  const auto a = board("a");
  const std::string label = boot(a, "type=2\npremaster=1\nlabel=1\n", "efuse=burnt\n");
  EXPECT_TRUE(has(label, "Personalizing cryptochip")) << label;
  EXPECT_TRUE(has(label, "Using HW-backed keystore")) << label;
  EXPECT_TRUE(has(result(label), "mode=hardware hw=1 keystore=/flash0/keystore/hwkeys.kdb null=0")) << label;
  const size_t id_at = label.find("probe: labelled drive-");
  ASSERT_NE(id_at, std::string::npos) << label;
  const std::string id = label.substr(id_at + 22, 16);

  // The boot loader derives the same master key through the chip and finds the device certificate.
  const std::string loader = boot(a, "type=1\n", "efuse=burnt\n");
  EXPECT_TRUE(has(loader, "HW keystore is open")) << loader;
  EXPECT_TRUE(has(loader, "Load trusted")) << loader;
  EXPECT_TRUE(has(result(loader), "mode=hardware hw=1 keystore=/flash0/keystore/hwkeys.kdb null=0 id=" + id))
      << loader;
  EXPECT_TRUE(has(result(loader), "device_cert=1")) << loader;

  // The same flash on a board whose chip was personalised apart: the keystore's keys differ.
  const auto b = board("b");
  boot(b, "type=2\npremaster=1\n", "efuse=burnt\n");
  for (const char* img : {"qspi0.img", "qspi1.img"})
    std::filesystem::copy_file(a / img, b / img, std::filesystem::copy_options::overwrite_existing);
  const std::string other = boot(b, "type=1\n", "efuse=burnt\n");
  EXPECT_TRUE(has(other, "cannot be opened")) << other;
  EXPECT_TRUE(has(result(other), "null=1")) << other;
  EXPECT_TRUE(has(result(other), "device_cert=0")) << other;
}

// Without a usable crypto chip the generator has the seed pool and the programmable logic's seed,
// the same on every boot, and the seed in flash: when no seed can be written (a folder in its
// place), it hands out nothing, and the labelling's key cannot be made.
TEST_F(SecurityBoard, TheFixedInputsAloneNeverLetTheGeneratorHandOutOutput) {
  for (const bool blocked : {false, true}) {
    SCOPED_TRACE(blocked ? "a folder where the seed goes" : "a fresh board");
    const auto dir = board(blocked ? "blocked" : "fresh");
    if (blocked) {
      fsimage(dir, "flash1 create");
      fsimage(dir, "flash1 mkdir /random.seed");
    }
    const std::string console = boot(dir, "type=2\npremaster=1\nlabel=1\n");
    EXPECT_TRUE(has(console, "Cannot personalize cryptochip yet")) << console;
    EXPECT_EQ(has(console, "probe: labelled"), !blocked) << console;
    EXPECT_EQ(has(console, "random: no real entropy source has fed the generator yet"), blocked) << console;
  }
}

TEST_F(SecurityBoard, EnforcedModeOpensTheKeystoreOnlyWithTheDeviceKeys) {
  const auto a = board("a");
  boot(a, "type=2\npremaster=1\nlabel=1\n", "efuse=burnt\n");
  const std::string enforced = boot(a, "type=1\n", "efuse=burnt\njtag=disabled\n");
  EXPECT_TRUE(has(enforced, "JTAG disabled, set security enforcing mode")) << enforced;
  EXPECT_TRUE(has(result(enforced), "mode=enforced hw=1 keystore=/flash0/keystore/hwkeys.kdb null=0")) << enforced;

  // The same items under the software key set, which every tool knows: refused in enforced mode.
  const std::string tool = std::string(KESH_PYTHON) + " " + KESH_KEYSTORE_TOOL;
  const auto blob = root_ / "blob.bin";
  write(blob, std::string(32, 'k'));
  kesh_test::run(tool + " write " + (root_ / "soft.kdb").string() + " --keys software --item 5 img " + blob.string());
  EXPECT_EQ(fsimage(a, "flash0 put " + (root_ / "soft.kdb").string() + " /keystore/hwkeys.kdb"), "");
  const std::string refused = boot(a, "type=1\n", "efuse=burnt\njtag=disabled\n");
  EXPECT_TRUE(has(refused, "HMAC block check failed")) << refused;
  EXPECT_TRUE(has(result(refused), "mode=enforced hw=1 keystore=/flash0/keystore/hwkeys.kdb null=1 id=")) << refused;
  EXPECT_TRUE(has(result(refused), "items=1 ")) << refused;  // the built-in root alone
  // Outside the enforced mode the software set opens it, as the container's order of key sets says.
  const std::string hardware = boot(a, "type=1\n", "efuse=burnt\n");
  EXPECT_TRUE(has(result(hardware), "mode=hardware hw=1 keystore=/flash0/keystore/hwkeys.kdb null=0")) << hardware;
  EXPECT_TRUE(has(result(hardware), "items=1 device_cert=0")) << hardware;
  EXPECT_TRUE(has(result(enforced), "items=2 device_cert=1")) << enforced;
}

TEST_F(SecurityBoard, ModeFollowsTheSocTheMarkerAndTheChip) {
  struct row {
    const char* what;
    const char* soc;
    const char* probe;
    const char* result;  // part of the probe's line
    const char* line;    // a line the start-up printed ("" for none)
  } rows[] = {
      {"unpersonalised chip, boot loader", "", "type=1\n", "mode=software hw=0 keystore=/flash0/keystore/swkeys.kdb",
       "Cryptochip is unpersonalized"},
      {"no chip", "chip=absent\n", "type=1\n", "mode=software hw=0", "failed to open cryptochip"},
      {"failing chip", "chip=failing\n", "type=1\n", "mode=software hw=0", "failed to open cryptochip"},
      {"firmware without a premaster key", "", "type=0\n", "mode=software hw=0 keystore=/flash0/keystore/swkeys.kdb",
       "Not using keystore"},
      {"marker: hardware", "", "type=1\nfile=/flash0/keystore/secmodesimu=hardware\nfile=/flash0/keystore/debug=\n",
       "mode=hardware hw=0 keystore=/flash0/keystore/hwkeys.kdb", "Simulate hardware security mode"},
      {"marker: enforced", "", "type=1\nfile=/flash0/keystore/secmodesimu=enforced\nfile=/flash0/keystore/debug=\n",
       "mode=enforced hw=0", "Simulate enforcing security mode"},
      {"marker: other text", "", "type=1\nfile=/flash0/keystore/secmodesimu=hardware\n\nfile=/flash0/keystore/debug=\n",
       "mode=hardware", ""},
      {"marker ignored when JTAG is disabled", "jtag=disabled\n",
       "type=1\nfile=/flash0/keystore/secmodesimu=hardware\nfile=/flash0/keystore/debug=\n", "mode=enforced",
       "JTAG disabled, set security enforcing mode"},
      {"JTAG disabled, no chip", "jtag=disabled\nchip=absent\n", "type=1\n", "error", "cannot continue without cryptochip"},
      {"seed never ready", "seed=never-ready\n", "type=1\n", "mode=software hw=0", "seed not ready"},
      {"labelling without burnt fuses", "", "type=2\npremaster=1\n", "mode=software hw=0", "Cannot personalize cryptochip yet"},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.what);
    const auto dir = board("m");
    const std::string console = boot(dir, r.probe, r.soc);
    EXPECT_TRUE(has(result(console), r.result) || has(console, r.result)) << console;
    if (*r.line) {
      EXPECT_TRUE(has(console, r.line)) << console;
    }
    std::filesystem::remove_all(dir);
  }
}

// The card itself in the enforced mode: a system keystore without the device certificate is restored
// from its backup on flash1 before the flash boot reads it; without a good backup the card says so
// and goes on.
TEST_F(SecurityBoard, EnforcedCardRestoresTheKeystoreFromFlash1) {
  const auto a = board("a");
  boot(a, "type=2\npremaster=1\nlabel=1\n", "efuse=burnt\n");
  const auto kept = root_ / "hwkeys.kdb";
  EXPECT_EQ(fsimage(a, "flash0 get /keystore/hwkeys.kdb " + kept.string()), "");
  EXPECT_EQ(fsimage(a, "flash1 put " + kept.string() + " /hwkeys.kdb.backup"), "");
  EXPECT_EQ(fsimage(a, "flash0 rm /keystore/hwkeys.kdb"), "");
  write(a / "soc", "efuse=burnt\njtag=disabled\n");
  int status = 0;
  const std::string card = std::string(QUARN_CARD) + " --board " + a.string() + " --boots 1 2>&1";
  const std::string console = kesh_test::run(card, &status);
  for (const char* line : {"QUARN - Restoring security files from flash1",
                           "QUARN - Keystore and policy files restored succesfully!",
                           "QUARN - Syskeystore restored succesfully!"})
    EXPECT_TRUE(has(console, line)) << line << "\n" << console;
  const auto restored = root_ / "restored.kdb";
  EXPECT_EQ(fsimage(a, "flash0 get /keystore/hwkeys.kdb " + restored.string()), "");
  EXPECT_EQ(kesh_test::read_host(restored.string()), kesh_test::read_host(kept.string()));

  // Once restored the certificate is there: the next boot restores nothing.
  const std::string again = kesh_test::run(card, &status);
  EXPECT_FALSE(has(again, "Restoring security files")) << again;

  // No backup: the card says so and goes on.
  EXPECT_EQ(fsimage(a, "flash1 rm /hwkeys.kdb.backup"), "");
  EXPECT_EQ(fsimage(a, "flash0 rm /keystore/hwkeys.kdb"), "");
  const std::string none = kesh_test::run(card, &status);
  for (const char* line : {"QUARN - Failed to restore keystore and policy files!",
                           "QUARN - Continuing, as this can be unsecured developer drive!"})
    EXPECT_TRUE(has(none, line)) << line << "\n" << none;
}

// An enforced card whose system keystore is damaged opens the built-in trust under the file's own
// name, restores the file from its backup on flash1 and has its device certificate again.
TEST_F(SecurityBoard, EnforcedCardRestoresADamagedKeystoreFromFlash1) {
  const auto a = board("a");
  const std::string label = boot(a, "type=2\npremaster=1\nlabel=1\n", "efuse=burnt\n");
  const size_t at = label.find("probe: keystore bytes ");
  ASSERT_NE(at, std::string::npos) << label;
  const size_t second_item = std::stoul(label.substr(at + 22));
  const auto kept = root_ / "hwkeys.kdb";
  ASSERT_EQ(fsimage(a, "flash0 get /keystore/hwkeys.kdb " + kept.string()), "");
  ASSERT_EQ(fsimage(a, "flash1 put " + kept.string() + " /hwkeys.kdb.backup"), "");
  const kesh_test::bytes good = kesh_test::read_host(kept.string());
  ASSERT_GT(good.size(), second_item);
  write(a / "soc", "efuse=burnt\njtag=disabled\n");
  struct damage {
    const char* what;
    size_t at;  // the flipped byte, or the length the file is cut to
    bool cut;
    const char* line;
  } damages[] = {
      {"a flipped byte in the header", 20, false, "HMAC block check failed"},
      {"cut after the header: every item dropped", 96, true, "its header names 2"},
      {"cut after the device certificate: the factory root dropped", second_item, true, "its header names 2"},
  };
  const std::string card = std::string(QUARN_CARD) + " --board " + a.string() + " --boots 1 2>&1";
  for (const damage& d : damages) {
    SCOPED_TRACE(d.what);
    kesh_test::bytes bad = good;
    if (d.cut) {
      bad.resize(d.at);
    } else {
      bad[d.at] ^= 0x01;
    }
    const auto damaged = root_ / "damaged.kdb";
    kesh_test::write_host(damaged.string(), bad);
    ASSERT_EQ(fsimage(a, "flash0 put " + damaged.string() + " /keystore/hwkeys.kdb"), "");
    int status = 0;
    const std::string console = kesh_test::run(card, &status);
    for (const char* line : {d.line, "QUARN - Restoring security files from flash1",
                             "QUARN - Syskeystore restored succesfully!"})
      EXPECT_TRUE(has(console, line)) << line << "\n" << console;
    const auto restored = root_ / "restored.kdb";
    EXPECT_EQ(fsimage(a, "flash0 get /keystore/hwkeys.kdb " + restored.string()), "");
    EXPECT_TRUE(kesh_test::read_host(restored.string()) == good) << "the restored file is not the backup";
    // The device certificate is back: the probe finds it.
    const std::string probe = boot(a, "type=1\n", "efuse=burnt\njtag=disabled\n");
    EXPECT_TRUE(has(result(probe), "null=0")) << probe;
    EXPECT_TRUE(has(result(probe), "device_cert=1")) << probe;
  }
}

// Every combination of the SoC's fuses and JTAG state, the "secmodesimu" marker and the chip's
// state, for the boot loader: the mode, the chip's use, the keystore file and the lines that say so.
TEST_F(SecurityBoard, ModeTableOverEveryCombination) {
  // A chip personalised by the labelling role, copied into each board that wants one.
  const auto template_dir = board("personalised");
  boot(template_dir, "type=2\npremaster=1\n", "efuse=burnt\n");
  enum class Chip { Absent, Unpersonalised, Personalised, Failing };
  const char* chipName[] = {"absent", "unpersonalised", "personalised", "failing"};
  const char* markers[] = {"enforced", "hardware", "bogus", nullptr};
  int rows = 0;
  for (const bool fuses : {false, true}) {
    for (const bool jtagOff : {false, true}) {
      for (const char* marker : markers) {
        for (const Chip chip : {Chip::Absent, Chip::Unpersonalised, Chip::Personalised, Chip::Failing}) {
          const std::string what = std::string(fuses ? "fuses burnt" : "fuses open") + ", " +
                                   (jtagOff ? "JTAG disabled" : "JTAG enabled") + ", marker " +
                                   (marker ? marker : "absent") + ", chip " + chipName[int(chip)];
          SCOPED_TRACE(what);
          const auto dir = board("row");
          if (chip == Chip::Personalised) {
            for (const char* f : {"atecc.bin", "qspi0.img", "qspi1.img"})
              std::filesystem::copy_file(template_dir / f, dir / f);
          }
          std::string soc = std::string(fuses ? "efuse=burnt\n" : "") + (jtagOff ? "jtag=disabled\n" : "");
          if (chip == Chip::Absent) soc += "chip=absent\n";
          if (chip == Chip::Failing) soc += "chip=failing\n";
          std::string probe = "type=1\n";
          if (marker) probe += std::string("file=/flash0/keystore/secmodesimu=") + marker + "\nfile=/flash0/keystore/debug=\n";
          const std::string console = boot(dir, probe, soc);

          // What the start-up's rules give.
          const bool usable = chip == Chip::Personalised;
          if (jtagOff && (chip == Chip::Absent || chip == Chip::Failing)) {
            EXPECT_TRUE(has(result(console), "probe: error")) << console;
            EXPECT_TRUE(has(console, "cannot continue without cryptochip")) << console;
          } else {
            std::string mode = usable ? "hardware" : "software";
            if (jtagOff || (marker && std::string(marker) == "enforced")) mode = "enforced";
            else if (marker && std::string(marker) == "hardware") mode = "hardware";
            const std::string file = mode == "software" ? "swkeys.kdb" : "hwkeys.kdb";
            EXPECT_TRUE(has(result(console), "mode=" + mode + " hw=" + (usable ? "1" : "0") +
                                                 " keystore=/flash0/keystore/" + file))
                << console;
          }
          // Lines that must be there, each with the condition under which it must.
          const bool bogusRead = !jtagOff && marker && std::string(marker) == "bogus";
          const struct {
            bool when;
            const char* line;
          } lines[] = {{jtagOff, "JTAG disabled, set security enforcing mode"},
                       {bogusRead, "Invalid security mode simulation tag erased"},
                       {chip == Chip::Unpersonalised, "Cryptochip is unpersonalized"},
                       {chip == Chip::Absent || chip == Chip::Failing, "failed to open cryptochip"},
                       {usable, "HW keystore is open"}};
          for (const auto& l : lines) {
            if (l.when) {
              EXPECT_TRUE(has(console, l.line)) << l.line << "\n" << console;
            }
          }
          std::filesystem::remove_all(dir);
          ++rows;
        }
      }
    }
  }
  EXPECT_EQ(rows, 64);
}

}  // namespace
