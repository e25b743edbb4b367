// The service tool against the card program: a card whose boot counter is spent enters fallback
// mode on a TAP device; the tool finds it over mDNS, reads what it reports and uploads a new set;
// the card is switched off, and its next boot runs the new firmware.
#include <gtest/gtest.h>

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include "e2e/network/netns.h"

using namespace e2e;

namespace {

constexpr char kTap[] = "qupd0";
constexpr char kLinuxAddress[] = "169.254.201.1";

struct UpdateOverTap : testing::Test {
  void SetUp() override {
    if (!g_skip.empty()) GTEST_SKIP() << g_skip;
    char tmpl[] = "/tmp/quarn-updateXXXXXX";
    ASSERT_NE(nullptr, ::mkdtemp(tmpl));
    dir = tmpl;
    board = dir / "board";
  }
  void TearDown() override {
    if (card > 0) {
      ::kill(-card, SIGKILL);
      ::waitpid(card, nullptr, 0);
    }
    if (!dir.empty()) std::filesystem::remove_all(dir);
  }
  int sh(const std::string& command) { return std::system(command.c_str()); }

  // A set whose firmware is a branch-to-self and the given text.
  std::filesystem::path makeSet(const std::string& name, const std::string& text) {
    const auto fw = dir / (name + ".bin");
    sh(std::string(PYTHON3 " -c \"import struct,sys;open(sys.argv[1],'wb').write(struct.pack('<I',0xEAFFFFFE)+"
                           "sys.argv[2].encode()*2000)\" ") +
       fw.string() + " '" + text + "'");
    const auto set = dir / name;
    EXPECT_EQ(0, sh(std::string(PYTHON3 " " IMAGE_SET " --out ") + set.string() + " --version " + name +
                    " --component name=app.bin,type=bin,file=" + fw.string() +
                    ",address=0x00100000,compression=lzma > /dev/null"));
    return set;
  }

  std::filesystem::path dir, board;
  pid_t card = -1;
};

TEST_F(UpdateOverTap, TheToolUploadsASetAndTheNextBootRunsIt) {
  // The old set in flash0 with a spent counter: the card goes to fallback mode.
  const auto old = makeSet("1.0", "old firmware");
  // Both volumes made beforehand: formatting flash1 in real time would take the chip's minutes.
  ASSERT_EQ(0, sh(std::string(QUARN_FSIMAGE) + " " + board.string() + " flash0 create > /dev/null"));
  ASSERT_EQ(0, sh(std::string(QUARN_FSIMAGE) + " " + board.string() + " flash1 create > /dev/null"));
  ASSERT_EQ(0, sh(std::string(PYTHON3 " " EEPROM_IMAGE " " EEPROM_DEMO " ") + (board / "ctrl_eeprom.bin").string()));
  for (const auto& e : std::filesystem::recursive_directory_iterator(old)) {
    if (!e.is_regular_file()) continue;
    ASSERT_EQ(0, sh(std::string(QUARN_FSIMAGE) + " " + board.string() + " flash0 put " + e.path().string() + " /" +
                    std::filesystem::relative(e.path(), old).string() + " > /dev/null"));
  }
  const auto mon = dir / "mon";
  sh(std::string(PYTHON3 " -c \"import binascii,sys;t=b'0 0 ';open(sys.argv[1],'wb').write(t+str("
                         "binascii.crc_hqx(t,0xFFFF)).encode())\" ") +
     mon.string());
  ASSERT_EQ(0, sh(std::string(QUARN_FSIMAGE) + " " + board.string() + " flash0 put " + mon.string() +
                  " /startup.mon > /dev/null"));

  const std::string log = (dir / "card.log").string();
  const std::string command = std::string("exec ") + QUARN_CARD + " --board " + board.string() + " --real-time --tap " +
                              kTap + " --boots 1 > " + log + " 2>&1";
  const char* argv[] = {"sh", "-c", command.c_str(), nullptr};
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);  // its own group: switched off as a whole
  ASSERT_EQ(0, ::posix_spawnp(&card, "sh", nullptr, &attr, const_cast<char**>(argv), environ));
  posix_spawnattr_destroy(&attr);
  bool up = false;
  for (int i = 0; i < 100 && !up; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    up = sh(std::string("ip link show ") + kTap + " > /dev/null 2>&1") == 0;
  }
  ASSERT_TRUE(up) << readAll(log);
  ASSERT_EQ(0, sh(std::string("ip link set dev ") + kTap + " up && ip addr add " + kLinuxAddress + "/16 dev " + kTap));

  const std::string tool = std::string(PYTHON3 " " UPDATE_TOOL);
  const std::string info = run(tool + " info --interface " + kLinuxAddress + " --timeout 40 2>&1");
  EXPECT_NE(std::string::npos, info.find("protocol version: 1.34.1 \"\" revision 1")) << info << readAll(log);
  EXPECT_NE(std::string::npos, info.find("update status: state")) << info;
  // The about records: the built-in version manifest (the demo EEPROM publishes no items of its own).
  EXPECT_NE(std::string::npos, info.find("Firmware Name = QuarnSerial")) << info;
  EXPECT_NE(std::string::npos, info.find("Firmware Version = 5.28.6")) << info;

  const auto fresh = makeSet("2.0", "new firmware");
  const std::string uploaded = run(tool + " upload " + fresh.string() + " --interface " + kLinuxAddress + " 2>&1");
  EXPECT_NE(std::string::npos, uploaded.find("uploaded app.bin")) << uploaded << readAll(log);
  EXPECT_NE(std::string::npos, uploaded.find("uploaded META/Morwen.mf")) << uploaded;
  EXPECT_EQ(std::string::npos, uploaded.find("error")) << uploaded;

  // Switched off while it waits for the next client.
  ::kill(-card, SIGKILL);
  ::waitpid(card, nullptr, 0);
  card = -1;
  EXPECT_NE(std::string::npos, readAll(log).find("Starting fallback mode...")) << readAll(log);
  const std::string listing = run(std::string(QUARN_FSIMAGE) + " " + board.string() + " flash0 ls / 2>&1");
  EXPECT_EQ(std::string::npos, listing.find("startup.mon")) << "the counter goes with the old set:\n" << listing;

  const std::string next = run(std::string(QUARN_CARD) + " --board " + board.string() + " --boots 1 2>&1");
  EXPECT_NE(std::string::npos, next.find("QUARN - handoff to 0x00100000")) << next;
  const std::string sum = run("sha256sum " + (dir / "2.0.bin").string() + " | cut -c1-64");
  EXPECT_NE(std::string::npos, next.find("sha256 " + sum.substr(0, 64))) << next;
}

}  // namespace
