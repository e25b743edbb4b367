// Power loss at every program and erase of a workload: after each cut the volume mounts, every
// file holds its last committed content, and the volume takes new files.
#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <random>

#include "fs_fixture.h"

namespace xfs {
namespace {

using test::dump;
using test::readAll;
using test::Tree;
using test::writeAll;

// One step changes the committed state once, so after a cut in it the volume must show the
// state before or after it.
struct Step {
  std::string what;
  // Returns 0 on success. Any other result without a cut counts as a failure of the test.
  std::function<int(LogFs &)> run;
  // Makes the same change to the model as run makes to the volume. If the two differ, the expected
  // states are wrong from this step on.
  std::function<void(Tree &)> apply;
};

// Draws the steps while keeping a model of the tree, so each step is valid when its turn comes: it
// appends to, edits or removes files that exist and writes only into folders that exist. The list
// is made once and replayed for each cut.
std::vector<Step> workload(unsigned seed, int steps) {
  std::mt19937 rng(seed);
  std::vector<Step> out;
  Tree model;
  auto files = [&] {
    std::vector<std::string> f;
    for (auto &kv : model)
      if (kv.second != "<dir>") f.push_back(kv.first);
    return f;
  };
  const char *names[] = {"a", "b", "c", "d/x", "d/y", "e", "d/e/z"};
  for (int i = 0; i < steps; ++i) {
    // Out of ten values, four create or rewrite, two append, one overwrites, two remove and one
    // handles folders. With no file present the turn always creates one.
    const unsigned kind = rng() % 10;
    const auto existing = files();
    if (kind < 4 || existing.empty()) {  // create or rewrite
      std::string path = names[rng() % 7];
      const size_t slash = path.rfind('/');
      // Without its folder the path becomes a flat name: "d/e/z" with no "d/e" turns into "pz".
      if (slash != std::string::npos && !model.count(path.substr(0, slash)))
        path = "p" + path.substr(slash + 1);
      const std::string data = test::pattern(rng() % 2500, rng());
      // The lambdas capture by value, because the step is run long after these locals are gone.
      out.push_back({"write " + path, [=](LogFs &fs) { return writeAll(fs, path, data); },
                     [=](Tree &t) { t[path] = data; }});
      model[path] = data;
    } else if (kind < 6) {  // append with sync
      const std::string path = existing[rng() % existing.size()];
      const std::string data = test::pattern(1 + rng() % 700, rng());
      out.push_back({"append " + path,
                     [=](LogFs &fs) {
                       return writeAll(fs, path, data, LogFs::kWrite | LogFs::kAppend);
                     },
                     [=](Tree &t) { t[path] += data; }});
      model[path] += data;
    } else if (kind < 7) {  // overwrite in place
      const std::string path = existing[rng() % existing.size()];
      // The offset runs from 0 up to and including the size, so an edit may start at the end but
      // never leaves a hole.
      const uint32_t at = uint32_t(rng() % (model[path].size() + 1));
      const std::string data = test::pattern(1 + rng() % 1500, rng());
      auto edit = [=](Tree &t) {
        std::string &c = t[path];
        // For a file of 100 bytes, an offset of 80 and 50 new bytes, the string first grows to 130
        // and then bytes 80 to 129 are replaced.
        if (c.size() < at + data.size()) c.resize(at + data.size());
        c.replace(at, data.size(), data);
      };
      out.push_back({"overwrite " + path,
                     [=](LogFs &fs) {
                       LogFs::File *f = nullptr;
                       if (int r = fs.open(path, LogFs::kRead | LogFs::kWrite, &f)) return r;
                       f->seek(at, XFS_SEEK_SET);
                       int w = f->write(data.data(), uint32_t(data.size()));
                       // Closed before the write result is judged, so a failed write does not
                       // leave the file open and block later steps.
                       int c = fs.close(f);
                       return w == int(data.size()) ? c : -XFS_EIO;
                     },
                     edit});
      edit(model);
    } else if (kind < 9) {  // remove
      const std::string path = existing[rng() % existing.size()];
      out.push_back({"remove " + path, [=](LogFs &fs) { return fs.unlink(path); },
                     [=](Tree &t) { t.erase(path); }});
      model.erase(path);
    } else {  // folders come and go
      // Chooses "d" first, then "d/e", then nothing once both exist. "d" is never removed, so the
      // parent of "d/e" is there whenever it is made.
      std::string dir = !model.count("d") ? "d" : !model.count("d/e") ? "d/e" : "";
      if (!dir.empty()) {
        out.push_back({"mkdir " + dir, [=](LogFs &fs) { return fs.mkdir(dir, 0777); },
                       [=](Tree &t) { t[dir] = "<dir>"; }});
        model[dir] = "<dir>";
        continue;
      }
      bool empty = true;
      // The trailing slash makes this match only what lies below "d/e", not the folder itself.
      for (auto &kv : model) empty &= kv.first.rfind("d/e/", 0) != 0;
      // A folder in use is left alone, since rmdir would fail. The turn then adds no step, so the
      // list can be shorter than asked for.
      if (!empty) continue;
      out.push_back({"rmdir d/e", [](LogFs &fs) { return fs.rmdir("d/e"); },
                     [](Tree &t) { t.erase("d/e"); }});
      model.erase("d/e");
    }
  }
  return out;
}

struct Outcome {
  // Counts only runs in which the power really went; bad is the part of these that failed the
  // checks.
  uint64_t cuts = 0;
  uint64_t bad = 0;
};

// Runs the workload on a copy of the formatted image with a cut at operation n (0: none).
// Returns the index of the step the cut fell in, or steps.size().
size_t runTo(RamNor &nor, const std::vector<Step> &steps, uint64_t n, uint32_t seed) {
  // Armed before the mount, so that operations are counted from the same point as in the uncut run
  // that measured the total.
  nor.cutAt(n, seed);
  LogFs fs(nor);
  if (fs.mount() != 0) return 0;
  for (size_t i = 0; i < steps.size(); ++i) {
    int r = steps[i].run(fs);
    // Asked before the result is looked at: once the power is gone an error from the step is
    // expected.
    if (nor.dead()) return i;
    if (r != 0) {
      ADD_FAILURE() << "step " << i << " (" << steps[i].what << ") failed without a cut: " << r;
      return steps.size();
    }
  }
  return steps.size();
}

Outcome cutEverywhere(uint32_t bs, uint32_t nb, unsigned seed, int nsteps, uint64_t stride) {
  const auto steps = workload(seed, nsteps);
  // states[i] is the tree before step i and states[i + 1] the tree after it, so three steps give
  // four states.
  std::vector<Tree> states(1);
  for (const Step &s : steps) {
    states.push_back(states.back());
    s.apply(states.back());
  }
  RamNor formatted(bs, nb);
  EXPECT_EQ(LogFs(formatted).format(), 0);

  RamNor whole(formatted.image(), bs);
  // Cut number 0 never fires; this run gives the number of operations to cut at and shows that the
  // workload itself passes.
  EXPECT_EQ(runTo(whole, steps, 0, 0), steps.size());
  const uint64_t total = whole.operations();
  uint64_t erases = 0;
  for (uint32_t e : whole.eraseCounts()) erases += e;
  std::printf("seed %u: %zu steps, %llu operations, %llu erases\n", seed, steps.size(),
              (unsigned long long)total, (unsigned long long)erases);
  {
    LogFs fs(whole);
    EXPECT_EQ(fs.mount(), 0);
    EXPECT_TRUE(dump(fs) == states.back()) << "the uncut run ends in another state";
  }

  Outcome out;
  for (uint64_t n = 1; n <= total; n += stride) {
    RamNor nor(formatted.image(), bs);
    const size_t k = runTo(nor, steps, n, uint32_t(n * 7919 + seed));
    // Operation n was not reached, so there is nothing to check and the run is not counted.
    if (!nor.dead()) continue;
    ++out.cuts;
    nor.revive();
    LogFs fs(nor);
    bool ok = fs.mount() == 0;
    Tree got;
    if (ok) got = dump(fs);
    // A dead run returns an index below steps.size(), so k + 1 is always a valid state. Both are
    // accepted because the cut may fall on either side of the moment the step takes effect.
    ok = ok && (got == states[k] || got == states[k + 1]);
    // The volume goes on working after the cut, and a second restart changes nothing.
    // Big enough to run over whatever the cut left behind the last record.
    const std::string fine = test::pattern(3000, unsigned(n));
    // The && keeps the write from being tried on a volume that failed to mount or showed a wrong
    // state.
    ok = ok && writeAll(fs, "after-cut", fine) == 0;
    if (ok) {
      LogFs again(nor);
      std::string back;
      ok = again.mount() == 0 && readAll(again, "after-cut", &back) == 0 && back == fine;
      got.erase("after-cut");
      Tree now = dump(again);
      now.erase("after-cut");
      // Compared with what the first mount showed, not with either state again: a tree that
      // changes between two restarts is a failure.
      ok = ok && now == got;
    }
    if (!ok) {
      ++out.bad;
      ADD_FAILURE() << "cut at operation " << n << " in step " << k << " ("
                    << steps[k].what << ") lost or corrupted data";
    }
  }
  return out;
}

TEST(PowerCut, EveryProgramAndEraseOfAWorkload) {
  Outcome total;
  for (unsigned seed = 1; seed <= 8; ++seed) {
    const Outcome o = cutEverywhere(4096, 12, seed, 400, 1);
    total.cuts += o.cuts;
    total.bad += o.bad;
  }
  std::printf("power cuts tried: %llu, lost or corrupted: %llu\n",
              (unsigned long long)total.cuts, (unsigned long long)total.bad);
  // Guards against a workload that shrinks unnoticed and passes because hardly anything was cut.
  EXPECT_GT(total.cuts, 6000u);
  EXPECT_EQ(total.bad, 0u);
}

TEST(PowerCut, SampleOnLargeBlocks) {
  // 64 KiB blocks as on the card; every 7th operation.
  const Outcome o = cutEverywhere(65536, 8, 11, 1500, 7);
  std::printf("power cuts tried: %llu, lost or corrupted: %llu\n", (unsigned long long)o.cuts,
              (unsigned long long)o.bad);
  EXPECT_GT(o.cuts, 300u);
  EXPECT_EQ(o.bad, 0u);
}

TEST(PowerCut, FormatLeavesTheOldVolumeOrAnEmptyOne) {
  RamNor before(4096, 12);
  Tree old;
  {
    LogFs fs(before);
    ASSERT_EQ(fs.format(), 0);
    ASSERT_EQ(fs.mount(), 0);
    // Enough traffic that the log has wrapped round the blocks.
    for (int i = 0; i < 60; ++i)
      ASSERT_EQ(writeAll(fs, "f" + std::to_string(i % 4), test::pattern(1500, unsigned(i))), 0);
    old = dump(fs);
  }
  // A format without a cut, run on a copy, to learn how many operations there are to interrupt.
  RamNor counting(before.image(), 4096);
  ASSERT_EQ(LogFs(counting).format(), 0);
  const uint64_t total = counting.operations();
  int olds = 0, empties = 0, bad = 0;
  for (uint64_t n = 1; n <= total; ++n) {
    RamNor nor(before.image(), 4096);
    nor.cutAt(n, uint32_t(n));
    // n never exceeds the total, so each format here is cut and must report it, even at its last
    // operation.
    EXPECT_NE(LogFs(nor).format(), 0);
    nor.revive();
    LogFs fs(nor);
    // The made-up entry is neither the old tree nor an empty one, so a volume that does not mount
    // counts as bad.
    const Tree got = fs.mount() == 0 ? dump(fs) : Tree{{"<unmountable>", ""}};
    if (got == old)
      ++olds;
    else if (got.empty())
      ++empties;
    else
      ++bad;
  }
  EXPECT_EQ(bad, 0);
  // Both outcomes have to occur, which shows that cuts fell before and after the point where the
  // old volume gives way.
  EXPECT_GT(olds, 0);
  EXPECT_GT(empties, 0);
}

}  // namespace
}  // namespace xfs
