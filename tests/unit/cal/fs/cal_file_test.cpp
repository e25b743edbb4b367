// The plain file API on RAM-backed "flash0" and "tmp" volumes: results and errno for handles,
// paths, missing entries, folders and a full volume; the sync after removals on flash volumes.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "cal/fs/CalFile.h"

namespace {

constexpr uint32_t kSectors = 16 * 64;  // 512 KiB: sixteen 32 KiB blocks
// Media by volume name. The callbacks find their bytes by the name they are given, and the bytes
// can be copied while the volume is mounted. An unknown name creates an empty medium, which then
// fails the bounds check.
std::map<std::string, std::vector<uint8_t>> g_media;

int pageRead(void *buf, uint32_t first, uint32_t count, const char *vol) {
  auto &m = g_media[vol];
  // A range running past the medium is reported as an I/O failure by a nonzero result, with
  // nothing copied.
  if ((first + count) * XFS_SECTOR_SIZE > m.size()) return -1;
  std::memcpy(buf, m.data() + first * XFS_SECTOR_SIZE, count * XFS_SECTOR_SIZE);
  return 0;
}
int pageWrite(void *buf, uint32_t first, uint32_t count, const char *vol) {
  auto &m = g_media[vol];
  if ((first + count) * XFS_SECTOR_SIZE > m.size()) return -1;
  std::memcpy(m.data() + first * XFS_SECTOR_SIZE, buf, count * XFS_SECTOR_SIZE);
  return 0;
}

// Takes the medium by value, so a caller can hand in a snapshot of another volume. A failed ASSERT
// leaves only this helper, and the caller carries on.
void addVolume(const std::string &name, std::vector<uint8_t> medium) {
  g_media[name] = std::move(medium);
  ASSERT_EQ(xfs_add_sector_volume(name.c_str(), kSectors, pageRead, pageWrite), 0);
}

// Gives each test two freshly formatted volumes on media filled with 0xFF. The names matter:
// removals are synced on "flash0" and not on "tmp".
class CalFile : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char *v : {"flash0", "tmp"}) {
      addVolume(v, std::vector<uint8_t>(kSectors * XFS_SECTOR_SIZE, 0xFF));
      ASSERT_EQ(xfs_format(v), 0);
      ASSERT_EQ(xfs_mount(v), 0);
    }
  }
  void TearDown() override {
    // The "cut" volume exists only in tests that called afterPowerLoss, so the result of the
    // deletion is not checked.
    for (const char *v : {"flash0", "tmp", "cut"}) xfs_del_volume(v);
  }
  // What a power loss now would leave of a file: the medium read by a fresh mount.
  std::string afterPowerLoss(const std::string &volume, const std::string &file) {
    xfs_del_volume("cut");
    addVolume("cut", g_media[volume]);
    std::string out = "<missing>";
    // A broken volume gives a different text from a missing file, so a test expecting "<missing>"
    // does not pass on a damaged medium.
    if (xfs_mount("cut") != 0) return "<unmountable>";
    if (file_TFS *f = CalFopen(("/cut/" + file).c_str(), "r")) {
      char buf[256];
      // At most 256 bytes are read, which is enough for the short contents compared here.
      out.assign(buf, CalFread(buf, 1, sizeof buf, f));
      CalFclose(f);
    }
    return out;
  }
  // Creates or truncates a file and checks that every byte was taken and the close succeeded, so
  // it also proves that the volume has room.
  static void put(const std::string &path, const std::string &data) {
    file_TFS *f = CalFopen(path.c_str(), "w");
    ASSERT_NE(f, nullptr) << path;
    ASSERT_EQ(CalFwrite(data.data(), 1, data.size(), f), data.size());
    ASSERT_EQ(CalFclose(f), 0);
  }
};

struct Result {
  long value;
  int err;
};
// Clears errno, runs the call and reads errno in a statement of its own, so the value belongs to
// this call alone. An expected errno of 0 therefore means that the call did not set it. Pointer
// results are compared with nullptr by the callers, giving 0 or 1.
template <typename F>
Result call(F f) {
  errno = 0;
  long v = long(f());
  return {v, errno};
}
// Each row holds a name, the actual result and the expected one. The calls have already run, in
// row order, while the braced table was being built; this function only compares.
void expectTable(const std::vector<std::pair<std::string, std::pair<Result, Result>>> &cases) {
  for (const auto &c : cases) {
    EXPECT_EQ(c.second.first.value, c.second.second.value) << c.first;
    EXPECT_EQ(c.second.first.err, c.second.second.err) << c.first;
  }
}

TEST_F(CalFile, BadHandlesNeverReachTheKit) {
  put("/flash0/f", "x");
  dir_TFS *folder = CalOpenDir("/flash0");
  ASSERT_NE(folder, nullptr);
  file_TFS *stream = CalFopen("/flash0/f", "r");
  ASSERT_NE(stream, nullptr);
  // A well-formed handle object that the kit did not hand out: its address alone must give it
  // away.
  xfs_handle outside{1, nullptr};
  // Points four bytes into a genuine handle, so a check of the address range alone would let it
  // pass.
  auto *inside = reinterpret_cast<xfs_handle *>(reinterpret_cast<char *>(stream) + 4);
  char buf[4];
  // Streams and folders share one handle type, so the compiler accepts a folder here and the
  // mix-up has to be caught at run time.
  const std::vector<std::pair<const char *, file_TFS *>> badStreams = {
      {"null", nullptr}, {"outside", &outside}, {"misaligned", inside}, {"folder", folder}};
  for (const auto &b : badStreams) {
    file_TFS *h = b.second;
    // fread and fwrite return an item count, so their failure value is 0 and only errno tells it
    // from an ordinary short result.
    expectTable({
        {std::string("fclose ") + b.first, {call([&] { return CalFclose(h); }), {-1, 9}}},
        {std::string("fflush ") + b.first, {call([&] { return CalFflush(h); }), {-1, 9}}},
        {std::string("fseek ") + b.first, {call([&] { return CalFseek(h, 0, 0); }), {-1, 9}}},
        {std::string("ftell ") + b.first, {call([&] { return CalFtell(h); }), {-1, 9}}},
        {std::string("fread ") + b.first, {call([&] { return CalFread(buf, 1, 4, h); }), {0, 9}}},
        {std::string("fwrite ") + b.first, {call([&] { return CalFwrite("ab", 1, 2, h); }), {0, 9}}},
    });
  }
  // The same handles for the folder calls, with the stream now being the one of the wrong kind.
  for (dir_TFS *h : {static_cast<dir_TFS *>(nullptr), &outside, inside, stream}) {
    expectTable({
        {"readdir", {call([&] { return CalReadDir(h, nullptr) != nullptr; }), {0, 9}}},
        {"closedir", {call([&] { return CalCloseDir(h); }), {-1, 9}}},
    });
  }
  // The good handles still work after all that.
  EXPECT_EQ(CalFread(buf, 1, 4, stream), 1u);
  EXPECT_EQ(CalFclose(stream), 0);
  EXPECT_EQ(CalCloseDir(folder), 0);
}

TEST_F(CalFile, PathsMissingEntriesAndFolders) {
  ASSERT_EQ(CalMkdir("/flash0/d", 0750), 0);
  put("/flash0/d/f", "data");
  // 8 characters of prefix and 1020 of name make 1028, which is refused for its length before
  // anything is looked up.
  const std::string tooLong = "/flash0/" + std::string(1020, 'a');
  const char *const L = tooLong.c_str();
  stat_TFS st{};
  // CalFileExists accepts files only: a folder gives the same -1 and 2 as a missing entry.
  // CalIsDir on a file also gives -1 but leaves errno at 0, so errno is what separates "not a
  // folder" from "not there".
  expectTable({
      {"stat null", {call([] { return CalStat(nullptr, nullptr); }), {-1, 14}}},
      {"isdir null", {call([] { return CalIsDir(nullptr); }), {-1, 14}}},
      {"exists null", {call([] { return CalFileExists(nullptr); }), {-1, 14}}},
      {"remove null", {call([] { return CalRemove(nullptr); }), {-1, 14}}},
      {"mkdir null", {call([] { return CalMkdir(nullptr, 0777); }), {-1, 14}}},
      {"fopen null", {call([] { return CalFopen(nullptr, "r") != nullptr; }), {0, 14}}},
      {"opendir null", {call([] { return CalOpenDir(nullptr) != nullptr; }), {0, 14}}},
      {"rmdir-r null", {call([] { return CalRmdirRecursive(nullptr); }), {-1, 14}}},
      {"stat long", {call([&] { return CalStat(L, &st); }), {-1, 91}}},
      {"fopen long", {call([&] { return CalFopen(L, "w") != nullptr; }), {0, 91}}},
      {"stat missing", {call([&] { return CalStat("/flash0/nope", &st); }), {-1, 2}}},
      {"exists missing", {call([] { return CalFileExists("/flash0/nope"); }), {-1, 2}}},
      {"isdir missing", {call([] { return CalIsDir("/flash0/nope"); }), {-1, 2}}},
      {"remove missing", {call([] { return CalRemove("/flash0/nope"); }), {-1, 2}}},
      {"fopen missing", {call([] { return CalFopen("/flash0/nope", "r") != nullptr; }), {0, 2}}},
      {"opendir missing", {call([] { return CalOpenDir("/flash0/nope") != nullptr; }), {0, 2}}},
      {"no such volume", {call([] { return CalSync("/flash9/x"); }), {-1, 2}}},
      {"exists folder", {call([] { return CalFileExists("/flash0/d"); }), {-1, 2}}},
      {"exists file", {call([] { return CalFileExists("/flash0/d/f"); }), {0, 0}}},
      {"isdir folder", {call([] { return CalIsDir("/flash0/d"); }), {0, 0}}},
      {"isdir file", {call([] { return CalIsDir("/flash0/d/f"); }), {-1, 0}}},
      {"mkdir existing", {call([] { return CalMkdir("/flash0/d", 0777); }), {-1, 17}}},
      {"stat without record", {call([] { return CalStat("/flash0/d/f", nullptr); }), {0, 0}}},
  });
  ASSERT_EQ(CalStat("/flash0/d", &st), 0);
  // The mode is still 0750 after the refused mkdir with 0777 in the table, so that call changed
  // nothing.
  EXPECT_EQ(st.st_mode, XFS_S_IFDIR | 0750u);  // kept to recreate the folder
  ASSERT_EQ(CalStat("/flash0/d/f", &st), 0);
  EXPECT_EQ(st.st_size, 4u);
  // Reading a folder skips "." and "..".
  dir_TFS *d = CalOpenDir("/flash0/d");
  dirent_TFS *e = CalReadDir(d, &st);
  ASSERT_NE(e, nullptr);
  EXPECT_STREQ(e->d_name, "f");
  EXPECT_EQ(st.st_size, 4u);
  // The folder has one entry, so the second call reports the end with a null pointer.
  EXPECT_EQ(CalReadDir(d, nullptr), nullptr);
  EXPECT_EQ(CalCloseDir(d), 0);
}

TEST_F(CalFile, StreamsAndAFullVolume) {
  file_TFS *f = CalFopen("/tmp/big", "w");
  ASSERT_NE(f, nullptr);
  // Written as one item of 4000 bytes, so an item that fits only in part counts as 0 and ends the
  // loop.
  const std::string block(4000, 'b');
  size_t items = 0, n;
  while ((n = CalFwrite(block.data(), block.size(), 1, f)) == 1) ++items;
  EXPECT_EQ(errno, XFS_ENOSPC);
  EXPECT_GT(items, 50u);
  // The position equals the whole items written: the item that did not fit leaves no trace in it.
  EXPECT_EQ(CalFtell(f), long(items * block.size()));
  // Moving back before the close must not shorten the file, as the size check after the close
  // shows.
  EXPECT_EQ(CalFseek(f, 10, XFS_SEEK_SET), 0);
  EXPECT_EQ(CalFtell(f), 10);
  // What fitted is kept; the volume takes at most the rest of a block until space is freed.
  EXPECT_EQ(CalFclose(f), 0);
  stat_TFS st;
  ASSERT_EQ(CalStat("/tmp/big", &st), 0);
  EXPECT_EQ(st.st_size, items * block.size());
  file_TFS *more = CalFopen("/tmp/more", "w");  // creating is free until data comes
  EXPECT_NE(more, nullptr);
  // 40000 bytes are more than one 32 KiB block, so the rest of a block cannot hold them all.
  const std::string lots(10 * block.size(), 'm');
  EXPECT_LT(CalFwrite(lots.data(), 1, lots.size(), more), lots.size());
  EXPECT_EQ(errno, XFS_ENOSPC);
  CalFclose(more);
  EXPECT_EQ(CalRemove("/tmp/big"), 0);
  put("/tmp/after", block);
}

TEST_F(CalFile, FcloseReportsTheFlushFailure) {
  file_TFS *f = CalFopen("/flash0/w", "w");
  ASSERT_NE(f, nullptr);
  ASSERT_EQ(CalFwrite("abc", 1, 3, f), 3u);
  // The three bytes are still buffered, so the volume turning read-only makes the close the first
  // call to notice.
  ASSERT_EQ(xfs_set_readonly("flash0", 1), 0);
  errno = 0;
  EXPECT_EQ(CalFclose(f), -1);
  EXPECT_EQ(errno, XFS_EROFS);
  EXPECT_EQ(CalFclose(f), -1);  // the stream is gone all the same
  EXPECT_EQ(errno, XFS_EBADF);
  xfs_set_readonly("flash0", 0);
}

TEST_F(CalFile, RemovalsOnFlashVolumesAreSynced) {
  for (const char *vol : {"flash0", "tmp"}) {
    const std::string root = std::string("/") + vol;
    put(root + "/gone", "x");
    ASSERT_EQ(CalMkdir((root + "/tree").c_str(), 0777), 0);
    // Left open with its seven bytes unwritten, so only a sync of the whole volume can bring them
    // to the medium.
    file_TFS *w = CalFopen((root + "/open").c_str(), "w");
    ASSERT_EQ(CalFwrite("pending", 1, 7, w), 7u);
    EXPECT_EQ(CalRemove((root + "/gone").c_str()), 0);
    // The sync after the removal also wrote the open file's data; "tmp" is not synced.
    EXPECT_EQ(afterPowerLoss(vol, "open"), std::string(vol) == "flash0" ? "pending" : "<missing>");
    EXPECT_EQ(afterPowerLoss(vol, "gone"), "<missing>");
    CalFclose(w);
  }
}

TEST_F(CalFile, RmdirRecursive) {
  ASSERT_EQ(CalMkdir("/flash0/a", 0777), 0);
  ASSERT_EQ(CalMkdir("/flash0/a/b", 0777), 0);
  ASSERT_EQ(CalMkdir("/flash0/a/b/c", 0777), 0);
  // Files on each of the three levels, so that every folder has to be emptied before it can be
  // removed.
  for (const char *p : {"/flash0/a/1", "/flash0/a/b/2", "/flash0/a/b/c/3", "/flash0/a/b/c/4"})
    put(p, p);
  put("/flash0/keep", "k");
  EXPECT_EQ(CalRmdirRecursive("/flash0/a"), 0);
  EXPECT_EQ(CalIsDir("/flash0/a"), -1);
  EXPECT_EQ(afterPowerLoss("flash0", "a/1"), "<missing>");
  // The test never syncs "keep" itself; it is on the medium because of the sync that follows the
  // removal.
  EXPECT_EQ(afterPowerLoss("flash0", "keep"), "k");

  // Missing paths of exactly n characters, in names the kit accepts, so that only the length
  // decides between 91 and the kit's 2.
  const auto missing = [](size_t n, bool slash) {
    std::string p = "/tmp";
    while (p.size() + 101 + slash <= n) p += "/" + std::string(100, 'x');
    p += "/" + std::string(n - p.size() - 1 - slash, 'y');
    return slash ? p + "/" : p;
  };
  const std::string at1023 = missing(1023, false), at1024 = missing(1024, false);
  const std::string at1025 = missing(1025, false), slash1024 = missing(1024, true);
  ASSERT_EQ(at1023.size(), 1023u);
  ASSERT_EQ(slash1024.size(), 1024u);
  // The limit is 1024 characters including a closing slash, which is added where it is missing. So
  // 1023 passes without one and 1024 only with one; an empty path is refused with the same 91.
  expectTable({
      {"empty", {call([] { return CalRmdirRecursive(""); }), {-1, 91}}},
      {"1023 without slash", {call([&] { return CalRmdirRecursive(at1023.c_str()); }), {-1, 2}}},
      {"1024 without slash", {call([&] { return CalRmdirRecursive(at1024.c_str()); }), {-1, 91}}},
      {"1025", {call([&] { return CalRmdirRecursive(at1025.c_str()); }), {-1, 91}}},
      {"1024 with slash", {call([&] { return CalRmdirRecursive(slash1024.c_str()); }), {-1, 2}}},
      {"missing", {call([] { return CalRmdirRecursive("/tmp/none"); }), {-1, 2}}},
  });

  // A tree whose paths outgrow the buffer: what was removed before stays removed.
  std::string deep = "/tmp";
  // Each level adds 251 characters to "/tmp", giving 1008 after four. The last folder adds 12 and
  // the file "/abc" 4 more, reaching 1024.
  for (int i = 0; i < 4; ++i) {
    deep += "/" + std::string(250, char('a' + i));
    ASSERT_EQ(CalMkdir(deep.c_str(), 0777), 0);
  }
  deep += "/" + std::string(11, 'e');  // 1020 characters
  ASSERT_EQ(CalMkdir(deep.c_str(), 0777), 0);
  const std::string top = "/tmp/" + std::string(250, 'a');
  // Must be visited before the descent into the "b" folder, as the test expects it to be gone once
  // the failure below stops the removal.
  put(top + "/0first", "x");
  put(deep + "/abc", "x");  // 1024 characters: no room left for the terminator and a "/"
  errno = 0;
  EXPECT_EQ(CalRmdirRecursive(top.c_str()), -1);
  EXPECT_EQ(errno, XFS_ENAMETOOLONG);
  EXPECT_EQ(CalFileExists((top + "/0first").c_str()), -1);
  // The other calls accept the 1024 characters, so the file that stopped the removal can still be
  // reached.
  EXPECT_EQ(CalFileExists((deep + "/abc").c_str()), 0);
}

}  // namespace
