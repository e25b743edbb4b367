// The card program run as a process: bad command lines and board directories get one "card:" line
// naming what is wrong and a documented exit status, and no board file changes.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "card_run.h"

namespace {

using namespace card_test;

// The console with what differs from build to build masked: the revision, the build's date, the
// security start-up's board times, its source lines and the bitstream buffer's address (the sanitizers' builds take
// other times and allocate apart).
std::string masked(std::string text) {
  for (const char* key : {"Firmware SHA-1 number: ", " built ", "Load bitstream at "}) {
    for (size_t at = text.find(key); at != std::string::npos; at = text.find(key, at + 1)) {
      const size_t from = at + std::strlen(key), end = text.find('\n', from);
      text.replace(from, end - from, "<masked>");
    }
  }
  // "init_system - ... (ms)" lines: the time in parentheses.
  for (size_t at = text.find("init_system - "); at != std::string::npos; at = text.find("init_system - ", at + 1)) {
    const size_t end = text.find('\n', at), open = text.rfind('(', end);
    if (open != std::string::npos && open > at) text.replace(open, text.find(')', open) - open + 1, "(<ms>)");
  }
  // The security library's "file.cpp(line): " prefixes: any edit of a file moves its lines.
  for (size_t at = text.find(".cpp("); at != std::string::npos; at = text.find(".cpp(", at + 1)) {
    const size_t from = at + 5, end = text.find(')', from);
    if (end != std::string::npos && end > from && text.find_first_not_of("0123456789", from) == end)
      text.replace(from, end - from, "<line>");
  }
  return text;
}

// The board directory's name is the run's own.
std::string boardNamed(std::string text, const fs::path& board) {
  const size_t at = text.find(board.string());
  if (at != std::string::npos) text.replace(at, board.string().size(), "<board>");
  return text;
}

// The helpers are public because the case table's functions call them through a CardProgram
// reference from inside a test's own subclass, where protected access would not compile.
class CardProgram : public TempDirTest {
 public:
  void file(const std::string& name, const std::string& content) { std::ofstream(dir_ / name) << content; }
  void sized(const std::string& name, uintmax_t bytes) {
    // One byte is written and resize_file sets the length, filling the rest with zeros, so large
    // images need no buffer of their size.
    std::ofstream(dir_ / name, std::ios::binary).put('\x5a');
    fs::resize_file(dir_ / name, bytes);
  }
};

TEST_F(CardProgram, BadInputGetsOneLineAndLosesNothing) {
  struct Case {
    const char* name;
    std::function<void(CardProgram&)> prepare;
    std::string args;  // after --board DIR
    int status;
    std::string line;
  };
  const uintmax_t kChip = 32u << 20;
  const Case cases[] = {
      {"garbage boots", nullptr, "--boots 5abc", 2, "card: bad number for --boots: 5abc"},
      {"no boots", nullptr, "--boots 0", 2, "card: bad number for --boots: 0"},
      {"negative fault", nullptr, "--fault flash-power-cut=-1", 2, "card: bad number in fault flash-power-cut=-1"},
      {"unknown fault", nullptr, "--fault melt", 2, "card: unknown fault melt"},
      {"a fault without its number", nullptr, "--fault flash-power-cut --boots 1", 2,
       "card: fault flash-power-cut needs a number: flash-power-cut=N"},
      {"a fault at the zeroth operation", nullptr, "--fault flash-power-cut=0 --boots 1", 2,
       "card: bad number in fault flash-power-cut=0 (1 or more)"},
      {"a number for a fault that takes none", nullptr, "--fault i2c-scl-stuck=7 --boots 1", 2,
       "card: fault i2c-scl-stuck takes no value"},
      {"unknown argument", nullptr, "--fast", 2, "card: unknown argument --fast"},
      {"missing value", nullptr, "--boots", 2, "card: --boots needs a value"},
      {"pcap folder missing", nullptr, "--boots 1 --pcap /nonexistent/folder/x.pcap", 1,
       "card: pcap /nonexistent/folder/x.pcap: No such file or directory"},
      {"unknown chip", [](CardProgram& t) { t.file("qspi-parts", "XY25Q999\n"); }, "--boots 1", 1,
       "qspi-parts: unknown flash part XY25Q999"},
      {"image smaller than its chip",
       [](CardProgram& t) {
         t.file("qspi-parts", "MX25L3233F\n");
         t.sized("qspi0.img", kChip);
       },
       "--boots 1", 1, "qspi0.img: size 33554432 does not fit the MX25L3233F (4194304 bytes expected)"},
      {"image larger than its chip", [&](CardProgram& t) { t.sized("qspi0.img", 40000000); }, "--boots 1", 1,
       "qspi0.img: size 40000000 does not fit"},
      {"a folder where an image should be", [](CardProgram& t) { fs::create_directory(t.dir_ / "qspi0.img"); },
       "--boots 1", 1, "qspi0.img: Is a directory"},
      // Files the models read whole are measured first; what the run made before is gone again.
      {"a 30 MB EEPROM image", [](CardProgram& t) { t.sized("ctrl_eeprom.bin", 30000000); }, "--boots 1", 1,
       "ctrl_eeprom.bin: size 30000000 is more than the 16384 bytes of the EEPROM"},
      {"a folder where the EEPROM image should be",
       [](CardProgram& t) { fs::create_directory(t.dir_ / "ctrl_eeprom.bin"); }, "--boots 1", 1,
       "ctrl_eeprom.bin: Is a directory"},
      {"a 30 MB crypto chip state", [](CardProgram& t) { t.sized("atecc.bin", 30000000); }, "--boots 1", 1,
       "atecc.bin: size 30000000 is more than the"},
      {"a crypto chip state of something else", [](CardProgram& t) { t.file("atecc.bin", "hello"); }, "--boots 1",
       1, "atecc.bin: not a crypto chip's state"},
      {"a 30 MB design-id", [](CardProgram& t) { t.sized("design-id", 30000000); }, "--boots 1", 1,
       "design-id: size 30000000 is more than the 1024 bytes of a line of five words"},
  };
  for (const Case& c : cases) {
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    if (c.prepare) c.prepare(*this);
    const auto before = snapshot(dir_);
    const Outcome r = card("--board " + dir_.string() + " " + c.args);
    EXPECT_EQ(r.status, c.status) << c.name << "\n" << r.out;
    EXPECT_NE(r.out.find(c.line), std::string::npos) << c.name << "\n" << r.out;
    EXPECT_EQ(r.out.find("terminate called"), std::string::npos) << c.name;
    EXPECT_TRUE(snapshot(dir_) == before) << c.name;
  }
}

// A tmpfs of the given size mounted on a folder of the test's own, unmounted at the end.
class SmallDisk {
 public:
  SmallDisk(const fs::path& at, const std::string& size) : at_(at) {
    fs::create_directories(at_);
    mounted_ = shell("mount -t tmpfs -o size=" + size + " tmpfs " + at_.string()).status == 0;
  }
  ~SmallDisk() {
    if (mounted_) shell("umount " + at_.string());
  }
  bool mounted() const { return mounted_; }

 private:
  fs::path at_;
  bool mounted_ = false;
};

TEST_F(CardProgram, AFullDiskGetsOneLineAndKeepsNothingTheRunMade) {
  struct Case {
    const char* name;
    const char* size;
    std::function<void(const fs::path&)> prepare;  // the board directory on the disk; none: made by card
    int status;
    std::string line;  // after "card: <board>/"
  };
  const Case cases[] = {
      {"a new board directory", "2m", nullptr, 1, "qspi0.img: No space left on device"},
      {"an existing one with an empty image",
       "2m",
       [](const fs::path& b) {
         fs::create_directories(b);
         std::ofstream(b / "ctrl_eeprom.bin", std::ios::binary) << std::string(16384, '\x11');
         std::ofstream(b / "qspi0.img");
       },
       1, "qspi0.img: No space left on device"},
      // Room for the two chips and nothing else: the register file cannot be written, the boot goes on
      // (to the restart after a new board's first formats).
      {"room for the images only", "64m", nullptr, 3, "qspi0.img.regs: No space left on device"},
  };
  for (const Case& c : cases) {
    const fs::path disk = dir_ / "disk", board = disk / "board";
    SmallDisk small(disk, c.size);
    if (!small.mounted()) GTEST_SKIP() << "cannot mount a tmpfs here (needs root)";
    if (c.prepare) c.prepare(board);
    const auto before = c.prepare ? snapshot(board) : decltype(snapshot(board)){};
    const Outcome r = card("--board " + board.string() + " --boots 1");
    EXPECT_EQ(r.status, c.status) << c.name << "\n" << r.out;
    EXPECT_NE(r.out.find("card: " + (board / c.line).string()), std::string::npos) << c.name << "\n" << r.out;
    EXPECT_EQ(r.out.find("signal"), std::string::npos) << c.name;
    if (c.status == 1) {
      if (c.prepare) EXPECT_TRUE(snapshot(board) == before) << c.name;
      else EXPECT_FALSE(fs::exists(board)) << c.name;
    }
  }
}

// A card run in the background, its output in a file, killed with its boots at the end.
class BackgroundCard {
 public:
  BackgroundCard(const std::string& args, const fs::path& log) : log_(log) {
    pid_ = static_cast<pid_t>(
        std::stol(shell("setsid " + std::string(QUARN_CARD) + " " + args + " > " + log.string() + " 2>&1 & echo $!").out));
  }
  ~BackgroundCard() {
    ::kill(-pid_, SIGKILL);
    fs::remove(log_);
  }
  // The output once it holds the text, or what it holds after the seconds.
  std::string waitFor(const std::string& text, int seconds) const {
    std::string out;
    for (int i = 0; i < seconds * 10 && out.find(text) == std::string::npos; ++i) {
      ::usleep(100000);
      std::ifstream in(log_);
      out.assign(std::istreambuf_iterator<char>(in), {});
    }
    return out;
  }

 private:
  fs::path log_;
  pid_t pid_;
};

TEST_F(CardProgram, ASecondCardOnTheSameBoardIsRefused) {
  // The first card formats a new board in real time: it holds the board for a long while.
  const BackgroundCard first("--board " + dir_.string() + " --real-time", dir_.string() + ".first");
  const std::string started = first.waitFor("booting on board directory", 10);
  ASSERT_NE(started.find("booting on board directory"), std::string::npos) << started;
  const Outcome second = card("--board " + dir_.string() + " --boots 1");
  EXPECT_EQ(second.status, 1) << second.out;
  EXPECT_EQ(second.out, "card: board directory " + dir_.string() + " is in use by another card\n");
}

TEST_F(CardProgram, ANewBoardsFirstFormatInRealTimeSaysHowFarItIs) {
  const BackgroundCard run("--board " + dir_.string() + " --real-time", dir_.string() + ".log");
  const std::string out = run.waitFor(" so far", 30);
  EXPECT_NE(out.find("card: qspi0.img: busy for 1"), std::string::npos) << out;
}

TEST_F(CardProgram, HelpListsOptionsFaultsAndStatuses) {
  const Outcome r = card("--help");
  EXPECT_EQ(r.status, 0);
  for (const char* part : {"--board DIR", "--boots N", "--real-time", "--tap NAME", "--pcap FILE", "--fault F",
                           "flash-power-cut=N", "sd-stays-busy", "exit status:", "5  the boot halted"})
    EXPECT_NE(r.out.find(part), std::string::npos) << part << "\n" << r.out;
}

TEST_F(CardProgram, GarbageSettingsLinesAreReported) {
  struct Case {
    const char* file;
    const char* content;
    std::vector<std::string> lines;  // after "card: <board>/"
  };
  const Case cases[] = {
      {"straps", "mio46=1\nmio47 = maybe\n", {"straps line 2 \"mio47 = maybe\" is not mio46=0 or mio46=1; ignored"}},
      {"soc",
       "efuse=maybe\nchip=bogus\njtag=disabled\ngarbage\nidcode=0x0372709\nidcode=12ab\nseed=0011223344556677\n"
       "seed=xyz\npcap=busy\nseed-delay-ms=-3\n",
       {"soc line 1 \"efuse=maybe\": efuse takes burnt; ignored",
        "soc line 2 \"chip=bogus\": chip takes absent or failing; ignored",
        "soc line 4 \"garbage\" is not a setting (efuse, jtag, idcode, seed, seed-delay-ms, chip, phy, pcap); ignored",
        "soc line 6 \"idcode=12ab\": idcode takes a number; ignored",
        "soc line 8 \"seed=xyz\": seed takes 16 hex digits or never-ready; ignored",
        "soc line 10 \"seed-delay-ms=-3\": seed-delay-ms takes a number; ignored"}},
  };
  for (const Case& c : cases) {
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    file(c.file, c.content);
    const Outcome r = card("--board " + dir_.string() + " --boots 1");
    std::vector<std::string> expected;
    for (const std::string& line : c.lines) expected.push_back("card: " + (dir_ / line).string());
    EXPECT_EQ(missingInOrder(r.out, expected), "") << c.file << "\n" << r.out;
    // Only the lines named are reported.
    size_t reported = 0;
    for (size_t at = r.out.find("; ignored"); at != std::string::npos; at = r.out.find("; ignored", at + 1)) ++reported;
    EXPECT_EQ(reported, c.lines.size()) << c.file << "\n" << r.out;
  }
}

TEST_F(CardProgram, TwoBootsOfOneBoardPrintTheSameConsole) {
  // The volumes' addresses are the card's, not the host's: nothing differs from run to run.
  fs::remove_all(dir_);
  // Both runs use the same path and the same program, so the outputs are compared whole, without
  // masking.
  const Outcome first = card("--board " + dir_.string() + " --boots 1");
  fs::remove_all(dir_);
  const Outcome second = card("--board " + dir_.string() + " --boots 1");
  EXPECT_EQ(first.out, second.out);
  EXPECT_NE(first.out.find("Volume tmp created: f000000"), std::string::npos) << first.out;
}

TEST_F(CardProgram, TheDemoBoardsConsoleIsTheGoldenOne) {
  const fs::path second = dir_.string() + "-again";
  ASSERT_TRUE(demoBoard(dir_));
  ASSERT_TRUE(demoBoard(second));
  const Outcome a = card("--board " + dir_.string() + " --boots 1");
  const Outcome b = card("--board " + second.string() + " --boots 1");
  fs::remove_all(second);
  EXPECT_EQ(a.status, 0) << a.out;
  const std::string out = masked(boardNamed(a.out, dir_));
  EXPECT_EQ(out, masked(boardNamed(b.out, second))) << "two demo boards, two consoles";
  std::ifstream in(std::string(QUARN_SOURCE_DIR) + "/tests/board/card/demo_console.golden", std::ios::binary);
  const std::string golden((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(golden, out);
}

TEST_F(CardProgram, TheDemoBoardKeepsThePayloadTheCardReports) {
  ASSERT_TRUE(demoBoard(dir_));
  const Outcome r = card("--board " + dir_.string() + " --boots 1");
  const Outcome sum = shell("sha256sum " + (dir_ / "payload" / "app.bin").string());
  ASSERT_EQ(sum.status, 0) << sum.out;
  EXPECT_NE(r.out.find("card: image 0x00100000 " + std::to_string(fs::file_size(dir_ / "payload" / "app.bin")) +
                       " bytes sha256 " + sum.out.substr(0, 64)),
            std::string::npos)
      << r.out;
}

// A board directory copied byte for byte is its twin in virtual time: the same console and the same
// bytes after the boot, the random seed that the boot renewed included. Its next boot has another seed.
TEST_F(CardProgram, ABoardCopiedByteForByteBehavesAsItsTwin) {
  const fs::path twin = dir_.string() + "-twin";
  ASSERT_TRUE(demoBoard(dir_));
  ASSERT_EQ(card("--board " + dir_.string() + " --boots 1").status, 0);
  fs::copy(dir_, twin, fs::copy_options::recursive);
  const std::string seed = fsimage(dir_, "flash1 cat /random.seed").out;
  const Outcome a = card("--board " + dir_.string() + " --boots 1");
  const Outcome b = card("--board " + twin.string() + " --boots 1");
  const auto twinFiles = snapshot(twin);
  fs::remove_all(twin);
  EXPECT_EQ(a.status, 0) << a.out;
  EXPECT_EQ(boardNamed(a.out, dir_), boardNamed(b.out, twin));
  EXPECT_EQ(snapshot(dir_), twinFiles);
  EXPECT_EQ(seed.size(), 32u) << seed;
  EXPECT_NE(fsimage(dir_, "flash1 cat /random.seed").out, seed);
}

TEST_F(CardProgram, FiftyRealTimeBootsOfTheDemoBoardNeverHang) {
  ASSERT_TRUE(demoBoard(dir_));
  int handoffs = 0;
  for (int boot = 0; boot < 50; ++boot) {
    // A fresh boot counter each time, so that every boot takes the flash road to its end.
    fsimage(dir_, "flash0 rm startup.mon");
    const Outcome r = card("--board " + dir_.string() + " --boots 1 --real-time");
    // Stops at the first boot that fails and prints its number and console, since later boots
    // would add nothing.
    ASSERT_EQ(r.status, 0) << "boot " << boot << "\n" << r.out;
    // The comparison adds 1 when the hand-off line is present and 0 when it is not, so the total
    // must reach 50.
    handoffs += r.out.find("handoff to 0x00100000") != std::string::npos;
  }
  EXPECT_EQ(handoffs, 50);
}

}  // namespace
