// The boot's random seed in the card's "flash1" under power cuts. Every boot here has the same
// inputs, as a board in virtual time without a crypto chip has: only the file makes boots differ.
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "fixtures.h"
#include "kesh/seed_file.h"
#include "kesh/util.h"
#include "sim/models/nor/nor_chip.h"
#include "support/fs_board.h"

namespace {

const std::string kInputs = "ID code and timer readings, the same in every boot";
constexpr const char* kNone = "<none>";

class SeedFile : public fsboard::FsBoard {
 protected:
  void SetUp() override {
    FsBoard::SetUp();
    ASSERT_TRUE(boot([] { FileSystemInit(); }).returned);  // formats the volumes
  }
  // One boot's renewal with the faults of flash chip 1 (the volume's); the seed the boot may use, empty when it
  // may use none. False when the boot did not return (the power was cut).
  bool renew(std::string* used, const std::function<void(sim::nor::Faults&)>& faults = {}) {
    used->clear();
    const sim::BoardResult r = boot(
        [&] {
          FileSystemInit();
          unsigned char seed[kesh::kSeedSize];
          if (kesh::renew_seed_file(kesh::kSeedFilePath, kInputs.data(), kInputs.size(), seed))
            *used = kesh::to_hex(seed, sizeof seed);
        },
        [&](sim::qspi::Board& b) {
          if (faults) faults(b.chip(1)->faults());
        });
    return r.returned;
  }
  std::string file() {
    std::string content = kNone;
    boot([&] {
      FileSystemInit();
      if (CalFileExists(kesh::kSeedFilePath) != 0) return;
      const auto bytes = kesh::readfile(kesh::kSeedFilePath);
      content = kesh::to_hex(bytes.data(), unsigned(bytes.size()));
    });
    return content;
  }
  void saveImages() {
    for (const char* img : {"qspi0.img", "qspi1.img"})
      std::filesystem::copy_file(dir_ / img, dir_ / (std::string(img) + ".saved"),
                                 std::filesystem::copy_options::overwrite_existing);
  }
  void restoreImages() {
    for (const char* img : {"qspi0.img", "qspi1.img"})
      std::filesystem::copy_file(dir_ / (std::string(img) + ".saved"), dir_ / img,
                                 std::filesystem::copy_options::overwrite_existing);
  }
};

TEST_F(SeedFile, EveryBootUsesAnotherSeedAndLeavesAnotherInTheFile) {
  std::set<std::string> seen = {kNone};
  for (int boot = 0; boot < 4; ++boot) {
    std::string used;
    ASSERT_TRUE(renew(&used));
    const std::string stored = file();
    EXPECT_EQ(stored.size(), 2 * kesh::kSeedSize) << stored;
    EXPECT_TRUE(seen.insert(used).second) << "boot " << boot << " uses a seed seen before";
    EXPECT_TRUE(seen.insert(stored).second) << "boot " << boot << " leaves a seed seen before";
  }
}

TEST_F(SeedFile, ASeedThatCannotBeWrittenIsNotUsed) {
  std::string used;
  ASSERT_TRUE(renew(&used, [](sim::nor::Faults& f) { f.programFails = 1000; }));
  EXPECT_EQ(used, "");
  EXPECT_TRUE(kesh_test::logged(kesh::LOG_WARNING, "random seed not renewed"));
}

// The cut table: a power cut at every program and erase of the renewal, on a fresh board and on
// one with a seed. The file afterwards holds the old seed or the new one, and the two boots after
// the cut use seeds that no boot of that history used.
TEST_F(SeedFile, APowerCutAtEveryProgramOrEraseNeverLetsASeedBeUsedTwice) {
  for (const bool fresh : {true, false}) {
    SCOPED_TRACE(fresh ? "fresh board" : "board with a seed");
    std::set<std::string> history;
    std::string used;
    if (!fresh) {
      ASSERT_TRUE(renew(&used));
      history.insert(used);
    }
    const std::string before = file();
    saveImages();
    ASSERT_TRUE(renew(&used));
    const std::string after = file();
    int cuts = 0;
    for (uint64_t n = 1;; ++n) {
      restoreImages();
      if (renew(&used, [n](sim::nor::Faults& f) { f.powerCutAt = n; })) break;
      ++cuts;
      const std::string left = file();
      EXPECT_TRUE(left == before || left == after) << "cut at " << n << " leaves " << left;
      std::set<std::string> seen = history;
      for (int boot = 0; boot < 2; ++boot) {
        ASSERT_TRUE(renew(&used));
        ASSERT_FALSE(used.empty());
        EXPECT_TRUE(seen.insert(used).second) << "cut at " << n << ": boot " << boot << " after it repeats a seed";
      }
    }
    std::printf("seed renewal on a %s: %d power cuts, each followed by two boots\n",
                fresh ? "fresh board" : "board with a seed", cuts);
    EXPECT_GT(cuts, 1);
    restoreImages();
  }
}

}  // namespace
