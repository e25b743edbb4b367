// The card program run as a process: bad command lines and board directories get one "card:" line
// naming what is wrong and a documented exit status, and no board file changes.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "card_run.h"

namespace {

using namespace card_test;

// The console with what differs from build to build masked: the revision, the build's date, the
// security start-up's board times and the bitstream buffer's address (the sanitizers' builds take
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
  return text;
}

class CardProgram : public TempDirTest {
 public:
  void file(const std::string& name, const std::string& content) { std::ofstream(dir_ / name) << content; }
  void sized(const std::string& name, uintmax_t bytes) {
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

TEST_F(CardProgram, HelpListsOptionsFaultsAndStatuses) {
  const Outcome r = card("--help");
  EXPECT_EQ(r.status, 0);
  for (const char* part : {"--board DIR", "--boots N", "--real-time", "--tap NAME", "--pcap FILE", "--fault F",
                           "flash-power-cut=N", "sd-stays-busy", "exit status:", "5  the boot halted"})
    EXPECT_NE(r.out.find(part), std::string::npos) << part << "\n" << r.out;
}

TEST_F(CardProgram, AGarbageStrapsLineIsReported) {
  file("straps", "mio46=1\nmio47 = maybe\n");
  const Outcome r = card("--board " + dir_.string() + " --boots 1");
  EXPECT_NE(r.out.find("straps line 2 \"mio47 = maybe\" is not mio46=0 or mio46=1; ignored"), std::string::npos)
      << r.out;
}

TEST_F(CardProgram, TwoBootsOfOneBoardPrintTheSameConsole) {
  // The volumes' addresses are the card's, not the host's: nothing differs from run to run.
  fs::remove_all(dir_);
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
  // The board directory's name is the run's own.
  auto named = [](std::string text, const fs::path& board) {
    const size_t at = text.find(board.string());
    if (at != std::string::npos) text.replace(at, board.string().size(), "<board>");
    return masked(text);
  };
  const std::string out = named(a.out, dir_);
  EXPECT_EQ(out, named(b.out, second)) << "two demo boards, two consoles";
  std::ifstream in(std::string(QUARN_SOURCE_DIR) + "/tests/board/card/demo_console.golden", std::ios::binary);
  const std::string golden((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(golden, out);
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
  auto unnamed = [](std::string text, const fs::path& board) {
    const size_t at = text.find(board.string());
    if (at != std::string::npos) text.replace(at, board.string().size(), "<board>");
    return text;
  };
  EXPECT_EQ(unnamed(a.out, dir_), unnamed(b.out, twin));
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
    ASSERT_EQ(r.status, 0) << "boot " << boot << "\n" << r.out;
    handoffs += r.out.find("handoff to 0x00100000") != std::string::npos;
  }
  EXPECT_EQ(handoffs, 50);
}

}  // namespace
