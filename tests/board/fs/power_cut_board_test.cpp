// Power cuts on the card: the NOR chip model loses power in the middle of a page program or a
// block erase of "flash0"; the next boot mounts it and every file holds its last closed content.
#include <atomic>
#include <map>
#include <vector>

#include "support/fs_board.h"
#include "sim/models/nor/nor_chip.h"

namespace {

using fsboard::FsBoard;
using Tree = std::map<std::string, std::string>;

struct Step {
  bool remove;
  std::string path;
  std::string data;
};

// Writes and rewrites f0 to f4, with a removal at every seventh step. At i = 6 it removes f3,
// written at i = 3; at i = 7 it rewrites f2 with 300 + 211 * 7 = 1777 bytes of 'h'. Size and
// letter change from one write of a file to its next, so old and new content cannot be confused.
std::vector<Step> workload() {
  std::vector<Step> steps;
  for (int i = 0; i < 36; ++i) {
    const std::string path = "/flash0/f" + std::to_string(i % 5);
    if (i % 7 == 6)
      steps.push_back({true, "/flash0/f" + std::to_string((i + 2) % 5), ""});
    else
      steps.push_back({false, path, std::string(300 + 211 * (i % 9), char('a' + i % 26))});
  }
  return steps;
}

void dump(const std::string &dir, Tree *out) {
  dir_TFS *d = CalOpenDir(dir.c_str());
  if (!d) return;
  stat_TFS st;
  while (dirent_TFS *e = CalReadDir(d, &st)) {
    const std::string path = dir + "/" + e->d_name;
    if (st.st_mode & XFS_S_IFDIR) {
      dump(path, out);
      continue;
    }
    // One byte more than the reported size, so a file that reads longer shows up. A file that
    // cannot be opened is kept as empty, which matches no written one.
    std::string content(st.st_size + 1, '\0');
    file_TFS *f = CalFopen(path.c_str(), "r");
    content.resize(f ? CalFread(content.data(), 1, content.size(), f) : 0);
    if (f) CalFclose(f);
    (*out)[path] = content;
  }
  CalCloseDir(d);
}

TEST_F(FsBoard, PowerCutsDuringFlashWrites) {
  const auto steps = workload();
  // states[i] is the tree after the first i steps; states[0] is empty.
  std::vector<Tree> states(1);
  for (const Step &s : steps) {
    states.push_back(states.back());
    if (s.remove)
      states.back().erase(s.path);
    else
      states.back()[s.path] = s.data;
  }
  ASSERT_TRUE(boot([] { FileSystemInit(); }).returned);  // formats both flash volumes
  const auto image = dir_ / "qspi0.img", saved = dir_ / "formatted.img";
  std::filesystem::copy_file(image, saved);

  std::atomic<size_t> done{0};
  uint64_t operations = 0;
  sim::nor::Chip *chip0 = nullptr;
  auto run = [&] {
    FileSystemInit();
    const uint64_t before = chip0->programs() + chip0->erases();
    for (const Step &s : steps) {
      if (s.remove)
        CalRemove(s.path.c_str());
      else
        write(s.path.c_str(), s.data);
      // Counted only once the step has returned, so after a cut in the middle of a step done is
      // the index of that step.
      ++done;
    }
    operations = chip0->programs() + chip0->erases() - before;
  };
  auto keep = [&](sim::qspi::Board &b) { chip0 = b.chip(0); };
  ASSERT_TRUE(boot(run, keep).returned);
  ASSERT_GT(operations, 200u);

  int cuts = 0, bad = 0;
  // The check for more than 200 operations keeps the stride at 3 or more. With 250 operations it
  // is 4, and n runs 1, 5 and so on to 249, which makes 63 boots.
  for (uint64_t n = 1; n <= operations; n += operations / 60) {
    std::filesystem::copy_file(saved, image, std::filesystem::copy_options::overwrite_existing);
    done = 0;
    const auto cut = boot(run, [&](sim::qspi::Board &b) {
      keep(b);
      b.chip(0)->faults().powerCutAt = n;
      // The fraction follows the last digit of n: 37 gives 0.7.
      b.chip(0)->faults().cutFraction = double(n % 10) / 10;
    });
    if (cut.end != sim::BootEnd::PowerLoss) continue;
    ++cuts;
    const size_t k = done;
    Tree got;
    const auto after = boot([&] {
      FileSystemInit();
      dump("/flash0", &got);
    });
    // A cut during the third step leaves k = 2, so the tree must equal states[2] or states[3]. The
    // console is checked as well, because a volume formatted anew would be empty and pass as
    // states[0].
    const bool ok = after.returned && !fsboard::has(after.console, "VOL: flash0\r\nis unformatted") &&
                    (got == states[k] || got == states[k + 1]);
    if (!ok) {
      ++bad;
      ADD_FAILURE() << "cut at chip operation " << n << " (" << cut.detail << ") in step " << k
                    << ": " << (after.returned ? "" : "no return ") << got.size() << " files of "
                    << states[k].size() << " or " << states[k + 1].size() << "\n"
                    << after.console;
    }
  }
  std::printf("power cuts on the card: %d, lost or corrupted: %d\n", cuts, bad);
  EXPECT_GT(cuts, 50);
  EXPECT_EQ(bad, 0);
}

}  // namespace
