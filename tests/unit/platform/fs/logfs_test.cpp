// The flash file system over an in-memory NOR: format and mount, file contents, commit rules,
// folder listing under removal, busy and read-only refusals, a full volume and wear.
#include <gtest/gtest.h>

#include <algorithm>

#include "fs_fixture.h"

namespace xfs {
namespace {

using test::dump;
using test::pattern;
using test::readAll;
using test::Tree;
using test::writeAll;

// Drives LogFs through its public calls, with the RAM medium as the only thing carried across a
// restart. The tests below the two mount tests construct a Volume, which formats and mounts,
// change files through it, call remount() so that the state has to be rebuilt from the medium, and
// compare dump() or readAll() with an expected Tree or string. The mount tests build their media
// by hand because they need ones that must be refused. No test uses a File pointer after
// remount(), since the LogFs that handed it out is destroyed there.
struct Volume {
  explicit Volume(uint32_t bs = 4096, uint32_t nb = 16) : nor(bs, nb), fs(nor) {
    // A constructor cannot use ASSERT_*, which returns from the function, so a failure here is
    // reported and the test body still runs.
    EXPECT_EQ(fs.format(), 0);
    EXPECT_EQ(fs.mount(), 0);
  }
  // A restart: the same medium under a fresh file system.
  void remount() {
    // Ending the object and building a new one at the same address keeps v.fs usable by name while
    // its state in memory starts afresh. No close or commit is called first, so open files are cut
    // off as they stand.
    fs.~LogFs();
    new (&fs) LogFs(nor);
    // The assertion leaves only remount(); the calling test goes on after a failure.
    ASSERT_EQ(fs.mount(), 0);
  }
  // Declared before fs because fs is built on it: members are constructed in this order and
  // destroyed in reverse, so the medium outlives the file system.
  RamNor nor;
  LogFs fs;
};

TEST(LogFsMount, RefusesMediaWithoutAFileSystem) {
  struct Case {
    const char *what;
    // A plain function pointer is enough, as the lambdas capture nothing. Each one changes the
    // bytes but keeps the image size.
    void (*spoil)(std::vector<uint8_t> &img);
  } cases[] = {
      {"erased", [](std::vector<uint8_t> &) {}},
      {"garbage", [](std::vector<uint8_t> &img) {
         const std::string g = test::pattern(img.size(), 7);
         img.assign(g.begin(), g.end());
       }},
      {"zeros", [](std::vector<uint8_t> &img) { std::fill(img.begin(), img.end(), 0); }},
  };
  for (const Case &c : cases) {
    RamNor nor(4096, 16);
    c.spoil(nor.image());
    LogFs fs(nor);
    EXPECT_EQ(fs.mount(), -XFS_EINVAL) << c.what;
    EXPECT_FALSE(fs.mounted()) << c.what;
  }
  // A file system made for another geometry is foreign too.
  RamNor small(4096, 8);
  // The temporary file system ends with this statement; what it wrote stays in the image of small.
  LogFs(small).format();
  std::vector<uint8_t> img = small.image();
  // The image grows from 8 * 4096 = 32768 to 65536 bytes. The added half is 0xFF, the erased state
  // of NOR flash, so the formatted first half is unchanged and the block count is what differs.
  img.resize(4096 * 16, 0xFF);
  RamNor bigger(img, 4096);
  LogFs fs(bigger);
  EXPECT_EQ(fs.mount(), -XFS_EINVAL);
}

TEST(LogFsMount, TooFewBlocksCannotBeFormatted) {
  RamNor nor(4096, LogFs::kMinBlocks - 1);
  LogFs fs(nor);
  EXPECT_EQ(fs.format(), -XFS_EINVAL);
}

TEST(LogFsFiles, ContentSurvivesRemount) {
  Volume v;
  // 9000 bytes exceed two 4096-byte blocks, so the content cannot sit in one block.
  const std::string big = pattern(9000, 1);  // several data records
  ASSERT_EQ(v.fs.mkdir("d", 0755), 0);
  ASSERT_EQ(writeAll(v.fs, "d/big", big), 0);
  ASSERT_EQ(writeAll(v.fs, "empty", ""), 0);
  v.remount();
  // A folder shows as "<dir>" and an empty file as "", so the two cannot be mixed up in the
  // comparison.
  Tree want{{"d", "<dir>"}, {"d/big", big}, {"empty", ""}};
  EXPECT_EQ(dump(v.fs), want);
  FileStat st;
  ASSERT_EQ(v.fs.stat("d", &st), 0);
  EXPECT_EQ(st.mode, XFS_S_IFDIR | 0755u);
}

TEST(LogFsFiles, OverwriteAppendAndHoles) {
  Volume v;
  std::string want = pattern(5000, 2);
  ASSERT_EQ(writeAll(v.fs, "f", want), 0);

  LogFs::File *f = nullptr;
  ASSERT_EQ(v.fs.open("f", LogFs::kRead | LogFs::kWrite, &f), 0);
  ASSERT_EQ(f->seek(1000, XFS_SEEK_SET), 0);
  ASSERT_EQ(f->write("XYZ", 3), 3);
  want.replace(1000, 3, "XYZ");
  // Reading back through the writer sees its own change.
  char got[5] = {};
  // Reads offsets 999 to 1003: one old byte, the three new ones and one old byte, so an edit
  // shifted by one would show.
  ASSERT_EQ(f->seek(999, XFS_SEEK_SET), 0);
  ASSERT_EQ(f->read(got, 5), 5);
  EXPECT_EQ(std::string(got, 5), want.substr(999, 5));
  // A write past the end leaves zeros in between.
  ASSERT_EQ(f->seek(100, XFS_SEEK_END), 0);
  // The file has 5000 bytes, so the position is 5100 and the new length 5103.
  ASSERT_EQ(f->write("end", 3), 3);
  want += std::string(100, '\0') + "end";
  ASSERT_EQ(v.fs.close(f), 0);

  // These flags leave out kTruncate, so the existing 5103 bytes stay and the two new ones follow
  // them.
  ASSERT_EQ(writeAll(v.fs, "f", "++", LogFs::kWrite | LogFs::kAppend), 0);
  want += "++";
  v.remount();
  std::string back;
  ASSERT_EQ(readAll(v.fs, "f", &back), 0);
  EXPECT_EQ(back, want);
}

TEST(LogFsFiles, OnlyClosedOrSyncedContentSurvivesACut) {
  Volume v;
  ASSERT_EQ(writeAll(v.fs, "keep", "old"), 0);
  LogFs::File *w = nullptr;
  // The truncation belongs to the uncommitted change too: after the cut the file must hold "old"
  // again, not be empty.
  ASSERT_EQ(v.fs.open("keep", LogFs::kWrite | LogFs::kTruncate, &w), 0);
  ASSERT_EQ(w->write("new-but-unsynced", 16), 16);
  LogFs::File *s = nullptr;
  ASSERT_EQ(v.fs.open("synced", LogFs::kWrite | LogFs::kCreate, &s), 0);
  ASSERT_EQ(s->write("part1", 5), 5);
  // The commit makes "part1" last while the file stays open; "part2" comes after it and must
  // vanish.
  ASSERT_EQ(s->commit(), 0);
  ASSERT_EQ(s->write("part2", 5), 5);
  LogFs::File *n = nullptr;
  // Created but never committed, so not even the name may appear after the restart.
  ASSERT_EQ(v.fs.open("never", LogFs::kWrite | LogFs::kCreate, &n), 0);
  ASSERT_EQ(n->write(pattern(6000, 3).data(), 6000), 6000);
  v.remount();  // power lost with all three open
  EXPECT_EQ(dump(v.fs), (Tree{{"keep", "old"}, {"synced", "part1"}}));
}

TEST(LogFsFolders, RemovingWhileListingSkipsNothing) {
  Volume v;
  std::vector<std::string> names;
  for (int i = 0; i < 12; ++i) {
    names.push_back("n" + std::to_string(i));
    ASSERT_EQ(writeAll(v.fs, names.back(), "x"), 0);
  }
  // Entries are expected in string order, where "n10" and "n11" come before "n2", unlike the order
  // of creation.
  std::sort(names.begin(), names.end());
  std::vector<std::string> seen;
  std::string name, after;
  FileStat st;
  while (v.fs.nextEntry(LogFs::kRootIno, after, &name, &st) == 1) {
    seen.push_back(name);
    ASSERT_EQ(v.fs.unlink(name), 0);
    // The cursor is a name that was just removed, so the listing has to continue by order and
    // cannot rely on finding that entry.
    after = name;
  }
  EXPECT_EQ(seen, names);
  v.remount();
  EXPECT_TRUE(dump(v.fs).empty());
}

TEST(LogFsFolders, Errors) {
  Volume v;
  ASSERT_EQ(v.fs.mkdir("d", 0777), 0);
  ASSERT_EQ(writeAll(v.fs, "d/f", "x"), 0);
  ASSERT_EQ(writeAll(v.fs, "f", "x"), 0);
  LogFs::File *f = nullptr;
  // The calls run while the array is being filled, top to bottom, on one shared volume; the loop
  // below only compares. Each call is meant to fail, so no case disturbs the next.
  struct Case {
    const char *what;
    int got, want;
  } cases[] = {
      {"mkdir existing", v.fs.mkdir("d", 0777), -XFS_EEXIST},
      {"mkdir below a missing folder", v.fs.mkdir("x/y", 0777), -XFS_ENOENT},
      {"mkdir below a file", v.fs.mkdir("f/y", 0777), -XFS_ENOTDIR},
      {"rmdir not empty", v.fs.rmdir("d"), -XFS_ENOTEMPTY},
      {"rmdir a file", v.fs.rmdir("f"), -XFS_ENOTDIR},
      {"rmdir the root", v.fs.rmdir(""), -XFS_EBUSY},
      {"unlink a folder", v.fs.unlink("d"), -XFS_EISDIR},
      {"unlink missing", v.fs.unlink("nope"), -XFS_ENOENT},
      {"open missing for reading", v.fs.open("nope", LogFs::kRead, &f), -XFS_ENOENT},
      {"open a folder", v.fs.open("d", LogFs::kRead, &f), -XFS_EISDIR},
      {"name too long", v.fs.stat(std::string(XFS_NAME_MAX + 1, 'n'), nullptr), -XFS_ENAMETOOLONG},
  };
  for (const Case &c : cases) EXPECT_EQ(c.got, c.want) << c.what;
  // "." and ".." are walked, not stored.
  FileStat st;
  EXPECT_EQ(v.fs.stat("d/./../d/f", &st), 0);
}

TEST(LogFsFiles, OpenRulesWhileWriting) {
  Volume v;
  ASSERT_EQ(writeAll(v.fs, "f", "x"), 0);
  LogFs::File *w = nullptr, *r = nullptr, *x = nullptr;
  ASSERT_EQ(v.fs.open("f", LogFs::kWrite, &w), 0);
  EXPECT_EQ(v.fs.open("f", LogFs::kRead, &x), -XFS_EBUSY);
  EXPECT_EQ(v.fs.open("f", LogFs::kWrite, &x), -XFS_EBUSY);
  EXPECT_EQ(v.fs.unlink("f"), -XFS_EBUSY);
  ASSERT_EQ(v.fs.close(w), 0);
  ASSERT_EQ(v.fs.open("f", LogFs::kRead, &r), 0);
  ASSERT_EQ(v.fs.open("f", LogFs::kRead, &x), 0);  // readers share
  EXPECT_EQ(v.fs.open("f", LogFs::kWrite, &w), -XFS_EBUSY);
  EXPECT_EQ(r->write("y", 1), -XFS_EBADF);
  v.fs.close(r);
  v.fs.close(x);
}

TEST(LogFsFiles, ReadOnlyVolumeRefusesEveryWrite) {
  Volume v;
  ASSERT_EQ(writeAll(v.fs, "f", "x"), 0);
  LogFs::File *w = nullptr;
  // Opened and written before the switch to read-only, so that a change is pending when the
  // refusals begin.
  ASSERT_EQ(v.fs.open("g", LogFs::kWrite | LogFs::kCreate, &w), 0);
  ASSERT_EQ(w->write("pending", 7), 7);
  // Taken after the pending write, so operations caused by that write are not counted against the
  // read-only phase.
  const uint64_t ops = v.nor.operations();
  v.fs.setReadOnly(true);
  LogFs::File *f = nullptr;
  EXPECT_EQ(v.fs.open("f", LogFs::kWrite, &f), -XFS_EROFS);
  EXPECT_EQ(v.fs.open("new", LogFs::kWrite | LogFs::kCreate, &f), -XFS_EROFS);
  EXPECT_EQ(v.fs.mkdir("d", 0777), -XFS_EROFS);
  EXPECT_EQ(v.fs.unlink("f"), -XFS_EROFS);
  EXPECT_EQ(w->write("more", 4), -XFS_EROFS);
  // Closing would have to commit "pending", so the refusal must be reported here and not
  // swallowed.
  EXPECT_EQ(v.fs.close(w), -XFS_EROFS);
  EXPECT_EQ(v.fs.format(), -XFS_EROFS);
  EXPECT_EQ(v.nor.operations(), ops);  // nothing reached the medium
  std::string back;
  EXPECT_EQ(readAll(v.fs, "f", &back), 0);
  EXPECT_EQ(back, "x");
}

TEST(LogFsSpace, FullVolumeRefusesAndRecovers) {
  Volume v;
  const std::string chunk = pattern(3000, 4);
  // Counts the files that fit, and so is also the number in the name of the refused one.
  int files = 0;
  int r = 0;
  while ((r = writeAll(v.fs, "f" + std::to_string(files), chunk)) == 0) ++files;
  EXPECT_EQ(r, -XFS_ENOSPC);
  ASSERT_GT(files, 5);
  // Everything written before is intact; of the refused file at most a beginning is left.
  v.remount();
  Tree t = dump(v.fs);
  const std::string last = "f" + std::to_string(files);
  if (t.count(last)) {
    // What is left must be a true beginning: equal to the chunk over its own length, and shorter
    // than the chunk.
    EXPECT_EQ(t[last], chunk.substr(0, t[last].size()));
    EXPECT_LT(t[last].size(), chunk.size());
    t.erase(last);
    ASSERT_EQ(v.fs.unlink(last), 0);
  }
  EXPECT_EQ(t.size(), size_t(files));
  for (auto &kv : t) EXPECT_EQ(kv.second, chunk) << kv.first;
  // Removing files gives the space back, through the moving of live records (the last file may
  // not fit again: the budget is checked a block at a time).
  for (int i = 0; i < files; i += 2) ASSERT_EQ(v.fs.unlink("f" + std::to_string(i)), 0);
  // Stops one short of the removals: with 8 files, 0, 2, 4 and 6 are removed but only 0, 2 and 4
  // written again, which leaves the files - 1 expected at the end.
  for (int i = 0; i + 2 < files; i += 2)
    ASSERT_EQ(writeAll(v.fs, "f" + std::to_string(i), chunk), 0)
        << i << " of " << files << " live " << v.fs.liveBytes() << " budget " << v.fs.budgetBytes()
        << " free " << v.fs.freeBlocks();
  v.remount();
  EXPECT_GE(dump(v.fs).size(), size_t(files - 1));
}

// A repair in place of a file bigger than half the volume: the writer's copy of the extents still
// points at the file's own data, which the volume holds once.
TEST(LogFsSpace, SmallInPlaceWritesToAFileOverHalfTheVolume) {
  Volume v(4096, 32);
  std::string want = pattern(uint32_t(v.fs.budgetBytes() * 3 / 5), 6);
  ASSERT_EQ(writeAll(v.fs, "image", want), 0);
  for (uint32_t at : {uint32_t(7), uint32_t(want.size() / 2), uint32_t(want.size() - 1)}) {
    LogFs::File *f = nullptr;
    ASSERT_EQ(v.fs.open("image", LogFs::kRead | LogFs::kWrite, &f), 0);
    ASSERT_EQ(f->seek(at, XFS_SEEK_SET), 0);
    want[at] = char(want[at] ^ 0x10);
    ASSERT_EQ(f->write(&want[at], 1), 1);
    ASSERT_EQ(v.fs.close(f), 0) << "at " << at << " live " << v.fs.liveBytes() << " budget " << v.fs.budgetBytes();
  }
  v.remount();
  std::string back;
  ASSERT_EQ(readAll(v.fs, "image", &back), 0);
  EXPECT_EQ(back, want);
}

TEST(LogFsSpace, UpdateLoopSpreadsErases) {
  Volume v(4096, 32);
  ASSERT_EQ(writeAll(v.fs, "static", pattern(20000, 5)), 0);
  // 400 * 6000 bytes is about 18 times the 131072 bytes of the volume, so blocks must be reused
  // many times.
  for (int i = 0; i < 400; ++i) ASSERT_EQ(writeAll(v.fs, "image", pattern(6000, i)), 0) << i;
  const auto &e = v.nor.eraseCounts();
  const auto [lo, hi] = std::minmax_element(e.begin(), e.end());
  // A block with no erase would mean that the static file had pinned it; its data has to move for
  // the wear to spread.
  EXPECT_GT(*lo, 0u);
  EXPECT_LE(*hi - *lo, 2u);
  v.remount();
  std::string back;
  ASSERT_EQ(readAll(v.fs, "static", &back), 0);
  EXPECT_EQ(back, pattern(20000, 5));
}

TEST(LogFsSpace, AppendAndSyncLogStaysSmall) {
  Volume v;
  LogFs::File *f = nullptr;
  std::string want;
  ASSERT_EQ(v.fs.open("log", LogFs::kWrite | LogFs::kCreate | LogFs::kAppend, &f), 0);
  for (int i = 0; i < 600; ++i) {
    const std::string line = "line " + std::to_string(i) + "\n";
    ASSERT_EQ(f->write(line.data(), uint32_t(line.size())), int(line.size()));
    // 600 commits on 16 blocks can succeed only if commits share blocks or give space back. The
    // text itself is just 5290 bytes.
    ASSERT_EQ(f->commit(), 0) << i;
    want += line;
  }
  ASSERT_EQ(v.fs.close(f), 0);
  v.remount();
  std::string back;
  ASSERT_EQ(readAll(v.fs, "log", &back), 0);
  EXPECT_EQ(back, want);
}

}  // namespace
}  // namespace xfs
