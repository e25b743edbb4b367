// The service tool against the card program: a card whose boot counter is spent enters fallback
// mode on a TAP device; the tool finds it over mDNS, reads what it reports and uploads a new set
// (also after an upload too large for flash0); the card is switched off, and its next boot runs
// the new firmware.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "e2e/network/netns.h"
#include "support/scratch_dir.h"

using namespace e2e;

namespace {

constexpr char kTap[] = "qupd0";
constexpr char kLinuxAddress[] = "169.254.201.1";

struct UpdateOverTap : testing::Test {
  void SetUp() override {
    if (!g_skip.empty()) GTEST_SKIP() << g_skip;
    dir = test_support::scratch_dir("quarn-update");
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

  // A set whose firmware is a branch-to-self, the given text and as many random bytes.
  std::filesystem::path makeSet(const std::string& name, const std::string& text, size_t random = 0) {
    const auto fw = dir / (name + ".bin");
    sh(std::string(PYTHON3 " -c \"import os,struct,sys;open(sys.argv[1],'wb').write(struct.pack('<I',0xEAFFFFFE)+"
                           "sys.argv[2].encode()*2000+os.urandom(int(sys.argv[3])))\" ") +
       fw.string() + " '" + text + "' " + std::to_string(random));
    const auto set = dir / name;
    EXPECT_EQ(0, sh(std::string(PYTHON3 " " IMAGE_SET " --out ") + set.string() + " --version " + name +
                    " --component name=app.bin,type=bin,file=" + fw.string() +
                    ",address=0x00100000,compression=lzma > /dev/null"));
    return set;
  }

  // The set in flash0 with a spent counter and the EEPROM the description makes: the card enters
  // fallback mode on the TAP device, in real time.
  void startInFallback(const std::filesystem::path& old, const std::string& eeprom, bool spentCounter = true) {
    // Both volumes made beforehand: formatting flash1 in real time would take the chip's minutes.
    ASSERT_EQ(0, sh(std::string(QUARN_FSIMAGE) + " " + board.string() + " flash0 create > /dev/null"));
    ASSERT_EQ(0, sh(std::string(QUARN_FSIMAGE) + " " + board.string() + " flash1 create > /dev/null"));
    ASSERT_EQ(0, sh(std::string(PYTHON3 " " EEPROM_IMAGE " ") + eeprom + " " + (board / "ctrl_eeprom.bin").string()));
    for (const auto& e : std::filesystem::recursive_directory_iterator(old)) {
      if (!e.is_regular_file()) continue;
      ASSERT_EQ(0, sh(std::string(QUARN_FSIMAGE) + " " + board.string() + " flash0 put " + e.path().string() + " /" +
                      std::filesystem::relative(e.path(), old).string() + " > /dev/null"));
    }
    const auto mon = dir / "mon";
    sh(std::string(PYTHON3 " -c \"import binascii,sys;t=b'0 0 ';open(sys.argv[1],'wb').write(t+str("
                           "binascii.crc_hqx(t,0xFFFF)).encode())\" ") +
       mon.string());
    if (spentCounter) {
      ASSERT_EQ(0, sh(std::string(QUARN_FSIMAGE) + " " + board.string() + " flash0 put " + mon.string() +
                      " /startup.mon > /dev/null"));
    }

    const std::string log = (dir / "card.log").string();
    const std::string command = std::string("exec ") + QUARN_CARD + " --board " + board.string() +
                                " --real-time --tap " + kTap + " --boots 1 > " + log + " 2>&1";
    card = spawn(command);  // its own group: switched off as a whole
    ASSERT_GT(card, 0);
    bool up = false;
    for (int i = 0; i < 100 && !up; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      up = sh(std::string("ip link show ") + kTap + " > /dev/null 2>&1") == 0;
    }
    ASSERT_TRUE(up) << readAll(log);
    ASSERT_EQ(0,
              sh(std::string("ip link set dev ") + kTap + " up && ip addr add " + kLinuxAddress + "/16 dev " + kTap));
  }

  // The service tool's lines for a set it stored whole.
  static void expectStored(const std::string& uploaded, const std::string& log) {
    EXPECT_NE(std::string::npos, uploaded.find("uploaded app.bin")) << uploaded << readAll(log);
    EXPECT_NE(std::string::npos, uploaded.find("uploaded META/Morwen.mf")) << uploaded;
    EXPECT_EQ(std::string::npos, uploaded.find("error")) << uploaded;
  }
  // Switched off while it waits for the next client; the next boot runs the named set.
  void switchOffAndBootTheNewSet(const std::string& name) {
    ::kill(-card, SIGKILL);
    ::waitpid(card, nullptr, 0);
    // The boot the card forked holds the board directory's lock until it is gone too.
    for (int i = 0; i < 500 && ::kill(-card, 0) == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    card = -1;
    const std::string log = readAll((dir / "card.log").string());
    EXPECT_NE(std::string::npos, log.find("Starting fallback mode...")) << log;
    const std::string listing = run(std::string(QUARN_FSIMAGE) + " " + board.string() + " flash0 ls / 2>&1");
    EXPECT_EQ(std::string::npos, listing.find("startup.mon")) << "the counter goes with the old set:\n" << listing;

    const std::string next = run(std::string(QUARN_CARD) + " --board " + board.string() + " --boots 1 2>&1");
    EXPECT_NE(std::string::npos, next.find("QUARN - handoff to 0x00100000")) << next;
    const std::string sum = run("sha256sum " + (dir / (name + ".bin")).string() + " | cut -c1-64");
    EXPECT_NE(std::string::npos, next.find("sha256 " + sum.substr(0, 64))) << next;
  }

  std::filesystem::path dir, board;
  pid_t card = -1;
};

TEST_F(UpdateOverTap, TheToolUploadsASetAndTheNextBootRunsIt) {
  const auto old = makeSet("1.0", "old firmware");
  startInFallback(old, EEPROM_DEMO);
  const std::string log = (dir / "card.log").string();

  const std::string tool = std::string(PYTHON3 " " UPDATE_TOOL);
  const std::string info = run(tool + " info --interface " + kLinuxAddress + " --timeout 40 2>&1");
  EXPECT_NE(std::string::npos, info.find("protocol version: 1.34.1 \"\" revision 1")) << info << readAll(log);
  EXPECT_NE(std::string::npos, info.find("update status: state")) << info;
  // The about records: the built-in version manifest and the demo EEPROM's product items.
  EXPECT_NE(std::string::npos, info.find("Firmware Name = QuarnSerial")) << info;
  EXPECT_NE(std::string::npos, info.find("Product Name = Drive control card")) << info;
  EXPECT_NE(std::string::npos, info.find("Firmware Version = 5.28.6")) << info;

  const auto fresh = makeSet("2.0", "new firmware");
  const std::string uploaded = run(tool + " upload " + fresh.string() + " --interface " + kLinuxAddress + " 2>&1");
  expectStored(uploaded, log);

  switchOffAndBootTheNewSet("2.0");
}

// The service tool's upload of a file larger than flash0 is refused; its partial file goes with
// the refusal, so the tool's next set, larger than what the old set left, is stored and boots.
TEST_F(UpdateOverTap, AnUploadLargerThanFlash0LeavesRoomForTheNextSet) {
  startInFallback(makeSet("1.0", "old firmware"), EEPROM_DEMO);
  const std::string log = (dir / "card.log").string();
  const auto fill = dir / "fill";
  std::filesystem::create_directories(fill);
  std::ofstream(fill / "fill.bit").close();
  std::filesystem::resize_file(fill / "fill.bit", 34u << 20);
  const std::string tool = std::string(PYTHON3 " " UPDATE_TOOL " upload ");
  const std::string refused = run(tool + fill.string() + " --interface " + kLinuxAddress + " --timeout 40 2>&1");
  EXPECT_NE(std::string::npos, refused.find("error: write /update/files/set/fill.bit")) << refused << readAll(log);
  EXPECT_NE(std::string::npos, refused.find("status -5")) << refused;

  const auto fresh = makeSet("2.0", "new firmware", 1u << 20);
  const std::string uploaded = run(tool + fresh.string() + " --interface " + kLinuxAddress + " --timeout 40 2>&1");
  expectStored(uploaded, log);
  switchOffAndBootTheNewSet("2.0");
}

// A burst of connections to the update server: none is reset, the kit asserts nothing, and the
// service tool is served afterwards.
TEST_F(UpdateOverTap, ABurstOfConnectionsLeavesTheUpdateServerServing) {
  startInFallback(makeSet("1.0", "old firmware"), EEPROM_DEMO);
  const std::string log = (dir / "card.log").string();
  const std::string burst = run(std::string(PYTHON3 " " PEER_SCRIPT " burst ") + kLinuxAddress + " 40 20");
  EXPECT_NE(std::string::npos, burst.find("\"event\": \"burst\", \"connections\": 20, \"reset\": 0")) << burst;
  const std::string info =
      run(std::string(PYTHON3 " " UPDATE_TOOL " info --interface ") + kLinuxAddress + " --timeout 40 2>&1");
  EXPECT_NE(std::string::npos, info.find("protocol version: 1.34.1")) << info << readAll(log);
  EXPECT_EQ(std::string::npos, readAll(log).find("assertion failed")) << readAll(log);
}

// What the service tool reads as the product information, for EEPROM images made by the EEPROM tool:
// the demo one, one whose product information adds and overrides items, the same with its block's
// CRC damaged, and one of garbage. Each row: the tool's input and the lines the tool must print.
TEST_F(UpdateOverTap, TheToolReadsTheProductInformationTheEepromToolWrote) {
  const std::string identity =
      R"({"size": 1024, "blocks": [{"tag": "qrdm", "values": [{"id": 273226729, "type": 16, "text": "00:0a:35:00:01:22"}]}]})";
  const std::string items =
      R"([[["Manifest","Dynamic",[["7.7.7",410100002,[1,2],"Firmware Version"],["Drive X",410100007,[2],"Product Name"]]]]])";
  struct row {
    const char* what;
    std::string description;  // the EEPROM tool's input; empty: the demo file
    std::vector<std::string> shown, absent;
  } rows[] = {
      {"the demo EEPROM",
       "",
       {"card quarn0001._tesral._tcp.local. at ", "Firmware Name = QuarnSerial", "Firmware Version = 5.28.6",
        "0x1871A127 Product Name = Drive control card", "Serial Number = DEMO00000001"},
       {"Drive X", "Invalid EEPROM"}},
      {"items of the EEPROM's own",
       R"({"partitions": [)" + identity + R"(, {"blocks": [{"tag": "pinf", "json": )" + items + "}]}]}",
       {"Firmware Name = QuarnSerial", "Firmware Version = 7.7.7", "0x1871A127 Product Name = Drive X"},
       {"5.28.6"}},
      {"the same block with a damaged CRC",
       R"({"partitions": [)" + identity + R"(, {"blocks": [{"tag": "pinf", "crc": 7, "json": )" + items + "}]}]}",
       {"Firmware Version = 5.28.6"},
       {"Drive X", "7.7.7"}},
      {"an EEPROM of garbage",
       R"({"partitions": [{"size": 1024}], "patches": [{"address": 0, "hex": ")" + std::string(512, 'a') + R"("}]})",
       {"Firmware Name = QuarnSerial", "Firmware Version = 5.28.6"},
       {"Drive X"}},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.what);
    TearDown();
    SetUp();
    std::string eeprom = EEPROM_DEMO;
    if (!r.description.empty()) {
      eeprom = (dir / "eeprom.json").string();
      std::ofstream(eeprom) << r.description;
    }
    startInFallback(makeSet("1.0", "old firmware"), eeprom);
    const std::string info =
        run(std::string(PYTHON3 " " UPDATE_TOOL " info --interface ") + kLinuxAddress + " --timeout 40 2>&1");
    for (const std::string& line : r.shown) EXPECT_NE(std::string::npos, info.find(line)) << line << "\n" << info;
    for (const std::string& text : r.absent) EXPECT_EQ(std::string::npos, info.find(text)) << text << "\n" << info;
  }
}

// The service tool's acknowledgement of the card's boot announcement, sent while the card loads its
// set: the card does not hand off but enters fallback mode, and says why in its TXT record.
TEST_F(UpdateOverTap, AnAcknowledgementDuringLoadingTakesTheCardToFallbackMode) {
  // 8 MB of firmware: the loading takes long enough for Linux's answer to arrive.
  const auto set = makeSet("1.0", std::string(4000, 'f'));
  std::atomic<bool> stop{false};
  // Linux answers the announcement over and over, from its port 30201 to the group.
  std::thread answering([&] {
    while (!stop)
      run(std::string(PYTHON3
                      " -c \"import socket,sys,time;s=socket.socket(socket.AF_INET,socket.SOCK_DGRAM);"
                      "s.setsockopt(socket.SOL_SOCKET,socket.SO_REUSEADDR,1);s.setsockopt(socket.IPPROTO_IP,"
                      "socket.IP_MULTICAST_IF,socket.inet_aton(sys.argv[1]));s.bind((sys.argv[1],30201));"
                      "[(s.sendto(b'BOOTACK!',('239.1.1.25',30201)),time.sleep(0.02)) for _ in range(100)]\" ") +
          kLinuxAddress + " 2>/dev/null");
  });
  startInFallback(set, EEPROM_DEMO, false);
  const std::string log = (dir / "card.log").string();
  for (int i = 0; i < 300 && readAll(log).find("Starting fallback mode") == std::string::npos &&
                  readAll(log).find("handoff to") == std::string::npos;
       ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  stop = true;
  answering.join();
  const std::string found = run(std::string(PYTHON3 " " PEER_SCRIPT " discover ") + kLinuxAddress + " 40");
  const std::string out = readAll(log);
  EXPECT_NE(std::string::npos, out.find("QUARN - Sending boot up indication...")) << out;
  EXPECT_NE(std::string::npos, out.find("QUARN - BootAck was received")) << out;
  EXPECT_NE(std::string::npos, out.find("QUARN - Starting fallback mode...")) << out;
  EXPECT_EQ(std::string::npos, out.find("handoff to")) << out;
  EXPECT_NE(std::string::npos, found.find("\"fr=4\"")) << found;
}

}  // namespace
