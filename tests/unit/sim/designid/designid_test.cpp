// The design-identification block: words from the board directory, zeros without a design.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "sim/board.h"
#include "sim/bus.h"
#include "sim/models/designid/designid.h"
#include "support/scratch_dir.h"

namespace {

TEST(DesignId, WordsFromTheBoardDirectory) {
  const std::filesystem::path dir = test_support::scratch_dir("designid");
  sim::set_board_dir(dir);
  struct Case {
    const char* file;  // null: no file
    uint32_t word0, word2;
    bool problem;
  };
  // A missing file is a valid state, whereas a short line or a non-numeric field is a problem.
  // Malformed text yields zeros throughout, even for fields that parsed: 0x5402 never reaches word
  // 0.
  const Case cases[] = {{nullptr, 0, 0, false},
                        {"0x5403 0x00C0FFEE 1700000000 0 0\n", 0x5403, 1700000000, false},
                        {"0x5402 1 2\n", 0, 0, true},
                        {"0x5402 1 2 3 banana\n", 0, 0, true}};
  for (const Case& c : cases) {
    // Removing a file that does not exist is no error, so the first pass works too.
    std::filesystem::remove(dir / sim::designid::kFileName);
    // The temporary stream closes at the end of this statement, so the text is on disk before the
    // block attaches.
    if (c.file) std::ofstream(dir / sim::designid::kFileName) << c.file;
    sim::designid::DesignId block;
    block.attach();
    auto& bus = sim::Bus::instance();
    EXPECT_EQ(bus.read(sim::designid::kBase, 4), c.word0) << (c.file ? c.file : "none");
    EXPECT_EQ(bus.read(sim::designid::kBase + 8, 4), c.word2);
    bus.write(sim::designid::kBase, 0x12345678, 4);  // read-only
    EXPECT_EQ(bus.read(sim::designid::kBase, 4), c.word0);
    EXPECT_EQ(!block.problem().empty(), c.problem);
  }
  std::filesystem::remove_all(dir);
}

}  // namespace
