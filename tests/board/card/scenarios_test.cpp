// The whole card on board directories made by the project's tools, one scenario a row: what the
// card prints, in order, and what it leaves in the board directory.
#include <gtest/gtest.h>
#include <unistd.h>

#include <functional>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "card_run.h"

namespace {

using namespace card_test;

using CardScenarios = TempDirTest;

// The counter file's text as the card writes it.
std::string counter(const fs::path& board) {
  // The tool's standard error is merged into this text and its status is dropped, so a read that
  // fails shows up as text unequal to the expected count.
  return fsimage(board, "flash0 cat startup.mon").out;
}

// One bit of a host file inverted in place.
void flipBit(const fs::path& file, std::streamoff at) {
  // Opened for reading as well as writing, because an output-only open would truncate the file and
  // lose every other byte.
  std::fstream f(file, std::ios::in | std::ios::out | std::ios::binary);
  // The offset must lie inside the file, since the byte read here is the one written back.
  f.seekg(at);
  // The mask inverts bit 3 alone: 0x41 becomes 0x49, and a second flip at the same offset would
  // restore it.
  const char c = static_cast<char>(f.get() ^ 0x08);
  // A file stream has one position for reading and writing, and the read moved it on by one.
  // Without this seek the changed byte would land on its neighbour, and a file stream needs a seek
  // between a read and a write anyway.
  f.seekp(at);
  f.put(c);
}

// Writes the text to a host file beside the board directory, then has the image tool copy it into
// flash0. An empty text gives an empty file, which is how the netboot marker is made. A fatal
// assertion here returns from this helper alone, and the caller carries on.
void putText(const fs::path& board, const std::string& path, const std::string& text) {
  const fs::path host = board.parent_path() / "put.tmp";
  // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
  // file before the tool reads it.
  std::ofstream(host, std::ios::binary) << text;
  ASSERT_EQ(fsimage(board, "flash0 put " + host.string() + " " + path).status, 0);
}

// Each row gets a demo board of its own, changes it, runs the card as a process, and then judges
// the exit status, the printed text and, where a check is given, what is left on the board.
TEST_F(CardScenarios, EachBoardEndsAsTheRoadItTakesSays) {
  struct Scenario {
    const char* name;
    // Null leaves the demo board as made.
    std::function<void(const fs::path&)> prepare;  // after the demo board is made
    // Options added after the board and a limit of two boots. The word "timeout" is no option: it
    // selects the run that is stopped from outside and has no boot limit.
    std::string args;
    // 124 is the status the timeout command itself returns after stopping a program. The rows
    // expecting 3 are those whose output must hold no hand-off.
    int status;
    // Each search starts behind the previous match, so a text listed twice must be printed twice,
    // as with the two starts of fallback mode on the erased flash0.
    std::vector<std::string> lines;   // in this order
    // Searched for in the output of the whole run, so a match in either boot fails the row.
    std::vector<std::string> absent;  // nowhere
    // Runs after the card has exited; null when the printed text is enough.
    std::function<void(const fs::path&)> check;
  };
  // 0x00100000 is 1048576, the image address in the demo manifest; the 10 MiB set below is built
  // for the same address.
  const std::string handoff = "QUARN - handoff to 0x00100000";
  // Counter texts are count, version and crc, so a changed count comes with another crc: the rows
  // use "4 0 50665", "3 0 38084" and "0 0 3864".
  const Scenario scenarios[] = {
      {"a fresh card boots and counts the boot",
       nullptr,
       "",
       0,
       {"QUARN - Checking Boot counter", "QUARN - Monitor file not found",
        "Decremented boot counter to 4 and converted to (count version crc)4 0 50665", "FPGA loaded, rc = 0", handoff},
       {"fallback"},
       [](const fs::path& b) { EXPECT_EQ(counter(b), "4 0 50665"); }},
      {"the sixth boot finds the counter spent and goes to fallback mode",
       [](const fs::path& b) { putText(b, "/startup.mon", "0 0 3864"); },
       "",
       0,
       {"Read boot counter: 0 0 3864 and converted to: 0", "QUARN - Starting fallback mode...",
        "QUARN - Network started", "Server started listening..", "select() timed out", "QUARN - Stopping tcpIpStack",
        "QUARN - Trying to boot from flash", handoff},
       {"Decremented boot counter"},
       [](const fs::path& b) { EXPECT_EQ(counter(b), "0 0 3864"); }},
      {"an erased flash0 is formatted, fallback mode runs, then the counter check; a second pass starts its network",
       [](const fs::path& b) { fs::remove(b / "qspi0.img"); },
       "",
       3,
       {"VOL: flash0", "is unformatted", "Format succeeded", "Volume flash0 created",
        "Volume flash0 mount was either unsuccessful or flash0 was unformatted, starting fallback mode",
        "QUARN - Starting fallback mode...", "select() timed out", "QUARN - Checking Boot counter",
        "QUARN - Monitor file not found", "Cannot verify manifest", "QUARN - Starting fallback mode...",
        "QUARN - Network started", "select() timed out", "card: boot ended: restart"},
       {"failed to start network!", "handoff"},
       [](const fs::path& b) { EXPECT_EQ(fsimage(b, "flash0 ls").status, 0); }},
      {"a flipped bit in the stored image is repaired from its companion",
       [](const fs::path& b) {
         // The stored image is taken out, damaged on the host and put back under its name. Its
         // companion and the manifest stay as they were, so the damage can be both noticed and
         // mended.
         const fs::path host = b.parent_path() / "app.bin";
         ASSERT_EQ(fsimage(b, "flash0 get /app.bin " + host.string()).status, 0);
         flipBit(host, 5000);
         ASSERT_EQ(fsimage(b, "flash0 put " + host.string() + " /app.bin").status, 0);
       },
       "",
       0,
       {"Boot failed: ", "Attempt to fix by ECC", handoff},
       {"Fixing failed"},
       nullptr},
      // The repair rewrites one byte of a file bigger than half of flash0.
      {"a flipped bit in a 10 MiB image is repaired and saved: it boots, and the next boot needs no repair",
       [](const fs::path& b) {
         const fs::path work = b.parent_path() / "large";
         fs::create_directories(work);
         // Four fixed bytes and 10485756 random ones make exactly 10 MiB. The seed is fixed, so
         // every run builds the same image. The && makes the status cover both steps: the set is
         // built only if the image was written.
         ASSERT_EQ(shell(std::string(PYTHON3 " -c \"import random,struct,sys;open(sys.argv[1],'wb').write("
                                     "struct.pack('<I',0xEAFFFFFE)+random.Random(7).randbytes(10*1024*1024-4))\" ") +
                         (work / "fw.bin").string() + " && " PYTHON3 " " IMAGE_SET " --out " + (work / "set").string() +
                         " --version 1.0 --component name=app.bin,type=bin,file=" + (work / "fw.bin").string() +
                         ",address=0x00100000,compression=none,vecc=on")
                       .status,
                   0);
         // The flip comes after the set is built, so the hash and the companion still describe the
         // intact image. Offset 5000000 lies within its 10485760 bytes.
         flipBit(work / "set" / "app.bin", 5000000);
         for (const char* rel : {"app.bin", "app.bin.vecc", "META/Morwen.mf"})
           ASSERT_EQ(fsimage(b, "flash0 put " + (work / "set" / rel).string() + " /" + rel).status, 0) << rel;
         fs::remove_all(work);
       },
       "",
       0,
       {"'/flash0/app.bin' appears to be corrupted", "Attempt to fix by ECC",
        "Fixed successfully, file matches security manifest now", handoff},
       {"Could not close", "fallback"},
       [](const fs::path& b) {
         // A new process on the same board directory can know of the repair only through what was
         // saved there, so this run tells a stored repair from one made in memory alone.
         const Outcome next = card("--board " + b.string() + " --boots 1");
         EXPECT_NE(next.out.find("QUARN - handoff to 0x00100000"), std::string::npos) << next.out;
         EXPECT_EQ(next.out.find("corrupted"), std::string::npos) << next.out;
       }},
      {"the enforced mode refuses the unsigned set, also after fallback mode; each refused boot counts",
       [](const fs::path& b) { std::ofstream(b / "soc") << "jtag=disabled\n"; },
       "",
       3,
       {"Decremented boot counter to 4", "Will not boot unsigned image", "QUARN - Starting fallback mode...",
        "QUARN - Trying to boot from flash", "Will not boot unsigned image", "card: boot ended: restart",
        "Decremented boot counter to 3"},
       {"handoff"},
       [](const fs::path& b) { EXPECT_EQ(counter(b), "3 0 38084"); }},
      {"the strap low takes the production-test road and waits for a beacon",
       [](const fs::path& b) { std::ofstream(b / "straps") << "mio46=0\n"; },
       "timeout",
       124,
       {"QUARN - Production Test Boot Activated", "QUARN - Network started",
        "QUARN - Starting to listen for bootserver beacon"},
       {"Checking Boot counter", "handoff"},
       nullptr},
      {"the keystore's netboot marker takes the production-test road too",
       [](const fs::path& b) { putText(b, "/keystore/netboot", ""); },
       "timeout",
       124,
       {"QUARN - Production Test Boot Activated", "QUARN - Starting to listen for bootserver beacon"},
       {"Checking Boot counter"},
       nullptr},
      {"a stuck I2C bus at power-up restarts the card, which then boots",
       nullptr,
       "--fault i2c-scl-stuck",
       0,
       {"I2C bus stuck, trying to recover", "I2C bus still stuck, unable to recover",
        "CAL: ERROR - Invalid eeprom content.", "failed to open i2c bus", "card: boot ended: restart",
        "card: restarting", "Setting mac from eeprom", handoff},
       {},
       nullptr},
      {"an EEPROM with invalid content: the default MAC, and the card boots",
       [](const fs::path& b) {
         std::string garbage(16384, '\0');
         // A repeatable pattern instead of random bytes: index 0 gives 13 >> 3 = 1, index 1 gives
         // 7932 >> 3 = 991, of which the cast keeps the low byte, 223.
         for (size_t i = 0; i < garbage.size(); ++i) garbage[i] = static_cast<char>((i * 7919 + 13) >> 3);
         std::ofstream(b / "ctrl_eeprom.bin", std::ios::binary) << garbage;
       },
       "",
       0,
       {"CAL: ERROR - Invalid eeprom content. Please update your eeprom content.", "QUARN - Setting default mac!",
        handoff},
       {"Setting mac from eeprom"},
       nullptr},
      {"a flash chip too slow to finish its writes: flash0 is left alone, fallback mode, a restart, then the boot",
       nullptr, "--fault flash-slow=1000000", 0,
       {"operation took longer than expected", "XFSCreateFlashVolume(/flash0) failed!",
        "QUARN - Starting fallback mode...", "card: boot ended: restart", "card: restarting", handoff},
       {"Format succeeded\nVolume flash0"}, nullptr},
      {"no Ethernet cable in fallback mode: the pass times out and the flash boot follows",
       [](const fs::path& b) { putText(b, "/startup.mon", "0 0 3864"); },
       "--fault eth-no-cable",
       0,
       {"QUARN - Starting fallback mode...", "Server started listening..", "select() timed out",
        "QUARN - Trying to boot from flash", handoff},
       {"Exception"},
       nullptr},
      {"no PHY on the board: no network, and the card boots its flash set all the same",
       [](const fs::path& b) { std::ofstream(b / "soc") << "phy=absent\n"; },
       "",
       0,
       {"X0: Failed to open phy link", "Create startupTcpIpStack failed!",
        "Decremented boot counter to 4 and converted to (count version crc)4 0 50665", handoff},
       {"Network started"},
       nullptr},
      {"no PHY and the counter spent: fallback mode cannot start and the flash boot follows",
       [](const fs::path& b) {
         std::ofstream(b / "soc") << "phy=absent\n";
         // A spent count is what sends this boot to fallback mode; the row above has the same
         // missing PHY but a fresh counter, and boots from flash directly.
         putText(b, "/startup.mon", "0 0 3864");
       },
       "",
       0,
       {"X0: Failed to open phy link", "Failed to start eth link, unable to continue with starting fallback mode",
        "QUARN - Trying to boot from flash", handoff},
       {"Network started"},
       nullptr},
  };
  for (const Scenario& s : scenarios) {
    SCOPED_TRACE(s.name);
    const fs::path board = dir_ / "board";
    // Files such as soc, straps or a changed flash image would otherwise carry over from the row
    // before.
    fs::remove_all(board);
    ASSERT_TRUE(demoBoard(board));
    if (s.prepare) s.prepare(board);
    // The production-test road waits for ever: the run is stopped after a while of waiting.
    const Outcome r = s.args == "timeout"
                          ? shell("timeout 10 " + std::string(QUARN_CARD) + " --board " + board.string())
                          : card("--board " + board.string() + " --boots 2 " + s.args);
    EXPECT_EQ(r.status, s.status) << r.out.substr(0, 20000);
    // The helper returns the first text it could not find, so a failure names the missing step.
    EXPECT_EQ(missingInOrder(r.out, s.lines), "") << r.out.substr(0, 20000);
    for (const std::string& line : s.absent) EXPECT_EQ(r.out.find(line), std::string::npos) << line << "\n" << r.out;
    // Holds for every row, whatever its own list of absent texts says.
    EXPECT_EQ(r.out.find("Halt"), std::string::npos) << r.out;
    if (s.check) s.check(board);
  }
}

// Power cut at a seeded random flash operation of every boot: each boot ends in a hand-off,
// fallback mode or a restart, and the set and flash0 stay whole.
TEST_F(CardScenarios, TwentyBootsWithAPowerCutInEachNeverHalt) {
  const fs::path board = dir_ / "board";
  ASSERT_TRUE(demoBoard(board));
  // Taken before the first cut and compared after each seed's run. The board is not remade between
  // the seeds, so the second run starts from the flash the first one left.
  const std::string files = fsimage(board, "flash0 ls /META").out + fsimage(board, "flash0 ls /app.bin").out;
  for (const char* seed : {"1", "2"}) {
    SCOPED_TRACE(seed);
    // Gives each seed a card without a counter. The status is ignored because a new demo board has
    // no such file to remove.
    fsimage(board, "flash0 rm /startup.mon");
    const Outcome r = card("--board " + board.string() + " --boots 20 --power-cuts " + seed);
    EXPECT_NE(r.status, 5) << r.out;
    const size_t at = r.out.find("card: 20 boots: ");
    ASSERT_NE(at, std::string::npos) << r.out;
    int handoffs = -1, restarts = -1, cuts = -1, halts = -1;
    // Parsing starts at the summary line found above, and 4 means all four numbers were read.
    ASSERT_EQ(std::sscanf(r.out.c_str() + at, "card: 20 boots: %d hand-offs, %d restarts, %d power cuts, %d halts",
                          &handoffs, &restarts, &cuts, &halts),
              4)
        << r.out.substr(at, 100);
    EXPECT_EQ(halts, 0);
    // Without at least one cut the other expectations would pass and prove nothing.
    EXPECT_GT(cuts, 0) << "no boot was cut";
    // Every boot must be counted under exactly one ending: 9 hand-offs and 4 restarts, for
    // example, leave 7 cuts.
    EXPECT_EQ(handoffs + restarts + cuts, 20);
    // The counter ran down through the cuts, then fallback mode.
    EXPECT_NE(r.out.find("QUARN - Starting fallback mode..."), std::string::npos);
    EXPECT_EQ(fsimage(board, "flash0 ls /META").out + fsimage(board, "flash0 ls /app.bin").out, files);
    const Outcome mon = fsimage(board, "flash0 cat /startup.mon");
    unsigned count = 0, version = 0, crc = 0;
    // The counter file may be missing after the last cut, but if it can be read it must hold three
    // numbers. The text is parsed only when the read succeeded.
    EXPECT_TRUE(mon.status != 0 || std::sscanf(mon.out.c_str(), "%u %u %u", &count, &version, &crc) == 3) << mon.out;
  }
}

// A power cut at each program and erase of a counter write: the next boot reads the old value or
// the new one, never a damaged or missing counter.
TEST_F(CardScenarios, ACutCounterWriteLeavesTheOldOrTheNewCount) {
  const fs::path board = dir_ / "board";
  ASSERT_TRUE(demoBoard(board));
  // Starting from 4, the boot's decrement writes 3, so these are the two values the next boot may
  // read.
  putText(board, "/startup.mon", "4 0 50665");
  const fs::path image = dir_ / "qspi0.img";
  // A copy taken before any boot and kept outside the board directory, where the card does not
  // write to it.
  fs::copy_file(board / "qspi0.img", image);
  int cuts = 0;
  // The cut moves one flash operation further each round until a run finishes without reaching it;
  // 100 only bounds the loop.
  for (int n = 1; n < 100; ++n) {
    SCOPED_TRACE(n);
    // Each round must start from the count 4 and undamaged flash. The overwrite option is needed
    // because copy_file reports an error when the target exists.
    fs::copy_file(image, board / "qspi0.img", fs::copy_options::overwrite_existing);
    // Two boots: the first meets the cut, the second shows what it left behind.
    const Outcome r = card("--board " + board.string() + " --boots 2 --fault flash-power-cut=" + std::to_string(n));
    if (r.out.find("card: boot ended: power loss") == std::string::npos) {
      EXPECT_EQ(r.status, 0) << r.out;
      break;  // the write needs fewer operations
    }
    ++cuts;
    // Only the text from the return of power on is searched, so a counter line from the first boot
    // cannot be taken for the second's.
    const std::string second = r.out.substr(r.out.find("card: power restored"));
    const size_t read = second.find("Read boot counter: ");
    ASSERT_NE(read, std::string::npos) << second;
    // 19 is the length of "Read boot counter: ", and atoi stops at the blank after the count, so
    // "3 0 38084" gives 3.
    const int count = std::atoi(second.c_str() + read + 19);
    EXPECT_TRUE(count == 4 || count == 3) << count;
    EXPECT_EQ(second.find("corrupted"), std::string::npos) << second;
    EXPECT_NE(second.find("QUARN - handoff to 0x00100000"), std::string::npos) << second;
  }
  // Fails if the very first run already finished uncut, which would leave the loop with nothing
  // tested.
  EXPECT_GT(cuts, 0);
}

}  // namespace
