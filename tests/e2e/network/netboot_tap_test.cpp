// The production line: a card strapped for the production test (MIO 46 low) takes the beacon of
// the project's boot server on a TAP device, boots the set the server sends over TLS, and hands
// off to it; nothing of it is in the card's flash.
#include <gtest/gtest.h>

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "e2e/network/netns.h"

using namespace e2e;

namespace {

constexpr char kTap[] = "qboot0";
constexpr char kLinuxAddress[] = "169.254.202.1";

struct NetbootOverTap : testing::Test {
  void SetUp() override {
    if (!g_skip.empty()) GTEST_SKIP() << g_skip;
    char tmpl[] = "/tmp/quarn-netbootXXXXXX";
    ASSERT_NE(nullptr, ::mkdtemp(tmpl));
    dir = tmpl;
    board = dir / "board";
    set = dir / "set";
    cardLog = (dir / "card.log").string();
    serverLog = (dir / "server.log").string();
  }
  void TearDown() override {
    for (pid_t p : {card, server})
      if (p > 0) {
        ::kill(-p, SIGKILL);
        ::waitpid(p, nullptr, 0);
      }
    if (!dir.empty()) std::filesystem::remove_all(dir);
  }
  static pid_t spawn(const std::string& command) {
    const char* argv[] = {"sh", "-c", command.c_str(), nullptr};
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
    pid_t pid = -1;
    if (::posix_spawnp(&pid, "sh", nullptr, &attr, const_cast<char**>(argv), environ) != 0) pid = -1;
    posix_spawnattr_destroy(&attr);
    return pid;
  }
  // The strapped board with its firmware set, and the card started on the TAP device; the plain
  // firmware's path.
  std::filesystem::path prepare() {
    const auto fw = dir / "fw.bin";
    EXPECT_EQ(0, std::system((std::string(PYTHON3 " -c \"import struct,sys;open(sys.argv[1],'wb').write(struct.pack("
                                                  "'<I',0xEAFFFFFE)+b'served firmware'*3000)\" ") +
                              fw.string())
                                 .c_str()));
    EXPECT_EQ(0, std::system((std::string(PYTHON3 " " IMAGE_SET " --out ") + set.string() +
                              " --version 3.0 --component name=app.bin,type=bin,file=" + fw.string() +
                              ",address=0x00100000,compression=lzma > /dev/null")
                                 .c_str()));
    for (const char* volume : {"flash0", "flash1"})
      EXPECT_EQ(
          0, std::system(
                 (std::string(QUARN_FSIMAGE) + " " + board.string() + " " + volume + " create > /dev/null").c_str()));
    EXPECT_EQ(0, std::system(
                     (std::string(PYTHON3 " " EEPROM_IMAGE " " EEPROM_DEMO " ") + (board / "ctrl_eeprom.bin").string())
                         .c_str()));
    std::ofstream(board / "straps") << "mio46=0\n";

    card = spawn(std::string("exec ") + QUARN_CARD + " --board " + board.string() + " --real-time --tap " + kTap +
                 " --boots 1 > " + cardLog + " 2>&1");
    EXPECT_GT(card, 0);
    bool up = false;
    for (int i = 0; i < 100 && !up; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      up = std::system((std::string("ip link show ") + kTap + " > /dev/null 2>&1").c_str()) == 0;
    }
    EXPECT_TRUE(up) << readAll(cardLog);
    EXPECT_EQ(0, std::system((std::string("ip link set dev ") + kTap + " up && ip addr add " + kLinuxAddress +
                              "/16 brd + dev " + kTap)
                                 .c_str()));
    return fw;
  }
  std::filesystem::path dir, board, set;
  std::string cardLog, serverLog;
  pid_t card = -1, server = -1;
};

TEST_F(NetbootOverTap, TheStrappedCardBootsTheServersSet) {
  const auto fw = prepare();
  server = spawn(std::string("exec " PYTHON3 " " BOOT_SERVER " ") + set.string() +
                 " --beacon-to 169.254.255.255 --bind " + kLinuxAddress + " --port 40000 > " + serverLog + " 2>&1");
  ASSERT_GT(server, 0);

  int status = -1;
  for (int i = 0; i < 600; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    if (::waitpid(card, &status, WNOHANG) == card) {
      card = -1;
      break;
    }
  }
  const std::string out = readAll(cardLog);
  ASSERT_EQ(-1, card) << "the card did not finish:\n" << out << readAll(serverLog);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << out;
  EXPECT_NE(std::string::npos, out.find("Production Test Boot Activated")) << out;
  EXPECT_NE(std::string::npos, out.find(std::string("Boot server notification 'boot!40000' from '") + kLinuxAddress))
      << out;
  EXPECT_NE(std::string::npos, out.find("QUARN - handoff to 0x00100000")) << out;
  const std::string sum = run("sha256sum " + fw.string() + " | cut -c1-64");
  EXPECT_NE(std::string::npos, out.find("sha256 " + sum.substr(0, 64))) << out;
  const std::string said = readAll(serverLog);
  EXPECT_NE(std::string::npos, said.find("card says 'BOOTING'")) << said;
  EXPECT_NE(std::string::npos, said.find("card: app.bin -> ok 0 \"ok\"")) << said;
  EXPECT_NE(std::string::npos, said.find("card: quit -> ok 0 \"Quit OK\"")) << said;
}

TEST_F(NetbootOverTap, ABeaconSentWithSocatIsTakenToo) {
  if (std::system("command -v socat > /dev/null 2>&1") != 0) GTEST_SKIP() << "socat is not installed";
  prepare();
  server =
      spawn(std::string("exec " PYTHON3 " " BOOT_SERVER " ") + set.string() + " --beacon-to 169.254.255.255 --bind " +
            kLinuxAddress + " --port 40001 --no-beacon > " + serverLog + " 2>&1");
  ASSERT_GT(server, 0);
  std::string out;
  for (int i = 0; i < 300 && out.find("handoff to") == std::string::npos; ++i) {
    if (i % 10 == 0)
      std::system((std::string("echo -n 'socat!40001' | socat - UDP-DATAGRAM:169.254.255.255:9951,broadcast,bind=") +
                   kLinuxAddress + " 2>/dev/null")
                      .c_str());
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    out = readAll(cardLog);
  }
  EXPECT_NE(std::string::npos, out.find(std::string("Boot server notification 'socat!40001' from '") + kLinuxAddress))
      << out;
  EXPECT_NE(std::string::npos, out.find("QUARN - handoff to 0x00100000")) << out << readAll(serverLog);
}

TEST_F(NetbootOverTap, BeaconsWithoutAValidPortAreIgnoredAndTheNextGoodOneIsTaken) {
  if (std::system("command -v socat > /dev/null 2>&1") != 0) GTEST_SKIP() << "socat is not installed";
  prepare();
  server =
      spawn(std::string("exec " PYTHON3 " " BOOT_SERVER " ") + set.string() + " --beacon-to 169.254.255.255 --bind " +
            kLinuxAddress + " --port 40002 --no-beacon > " + serverLog + " 2>&1");
  ASSERT_GT(server, 0);
  auto beacon = [](const std::string& text) {
    std::system((std::string("echo -n '") + text +
                 "' | socat - UDP-DATAGRAM:169.254.255.255:9951,broadcast,bind=" + kLinuxAddress + " 2>/dev/null")
                    .c_str());
  };
  std::string out;
  for (int i = 0; i < 300 && out.find("Starting to listen for bootserver beacon") == std::string::npos; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    out = readAll(cardLog);
  }
  const char* const hostile[] = {"boot!0", "boot!70000", "boot!text", "boot!99999999999999999999"};
  // Until the card has seen every hostile beacon, then the good one.
  for (int i = 0; i < 100; ++i) {
    for (const char* text : hostile) beacon(text);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    out = readAll(cardLog);
    bool all = true;
    for (const char* text : hostile) all = all && out.find(std::string("'") + text + "'") != std::string::npos;
    if (all) break;
  }
  EXPECT_EQ(std::string::npos, out.find("Boot from network address")) << out;
  for (int i = 0; i < 300 && out.find("handoff to") == std::string::npos; ++i) {
    if (i % 10 == 0) beacon("boot!40002");
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    out = readAll(cardLog);
  }
  for (const char* text : hostile) EXPECT_NE(std::string::npos, out.find(std::string("'") + text + "'")) << out;
  EXPECT_NE(std::string::npos, out.find("Notification without a valid port ignored")) << out;
  EXPECT_NE(std::string::npos, out.find(std::string("Boot from network address ") + kLinuxAddress + ":40002")) << out;
  EXPECT_NE(std::string::npos, out.find("QUARN - handoff to 0x00100000")) << out << readAll(serverLog);
}

TEST_F(NetbootOverTap, AServerWithOnlyNullSuitesIsRefused) {
  prepare();
  server =
      spawn(std::string("exec " PYTHON3 " " BOOT_SERVER " ") + set.string() + " --beacon-to 169.254.255.255 --bind " +
            kLinuxAddress + " --port 40000 --ciphers 'NULL:@SECLEVEL=0' > " + serverLog + " 2>&1");
  ASSERT_GT(server, 0);
  std::string out;
  for (int i = 0; i < 300 && out.find("Unable to boot from any media! Retrying.") == std::string::npos; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    out = readAll(cardLog);
  }
  EXPECT_NE(std::string::npos, out.find("Exception occured in kesh::remote_boot")) << out << readAll(serverLog);
  EXPECT_NE(std::string::npos, out.find("Unable to boot from any media! Retrying.")) << out;
  EXPECT_EQ(std::string::npos, out.find("handoff to")) << out;
  EXPECT_NE(std::string::npos, readAll(serverLog).find("session failed")) << readAll(serverLog);
}

}  // namespace
