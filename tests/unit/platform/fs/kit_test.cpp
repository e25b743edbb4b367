// The kit's C interface: volume registration and mount results, errno values, the handle table,
// folder streams and raw regions through the module list.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "xfs/xfs.h"

namespace {

constexpr uint32_t kSectors = 32 * 64;  // 1 MiB
// Starts as 0xFF, the erased state of NOR flash.
std::vector<uint8_t> g_ram(kSectors * XFS_SECTOR_SIZE, 0xFF);

// The volume name in the last argument is ignored, so all volumes registered with these callbacks
// lie over the same bytes. A range past the end is refused before anything is copied: sector 2047
// with a count of 2 gives 2049, more than the 2048 there are.
int ramRead(void *buf, uint32_t first, uint32_t count, const char *) {
  if (first + count > kSectors) return -1;
  std::memcpy(buf, g_ram.data() + first * XFS_SECTOR_SIZE, count * XFS_SECTOR_SIZE);
  return 0;
}
int ramWrite(void *buf, uint32_t first, uint32_t count, const char *) {
  if (first + count > kSectors) return -1;
  std::memcpy(g_ram.data() + first * XFS_SECTOR_SIZE, buf, count * XFS_SECTOR_SIZE);
  return 0;
}

// Gives each test a freshly erased, formatted and mounted volume. The order in SetUp matters: the
// name must be registered before it can be formatted, and erased memory has to be formatted before
// it mounts.
class Kit : public ::testing::Test {
 protected:
  void SetUp() override {
    std::fill(g_ram.begin(), g_ram.end(), 0xFF);
    ASSERT_EQ(xfs_add_sector_volume("kvol", kSectors, ramRead, ramWrite), 0);
    ASSERT_EQ(xfs_format("kvol"), 0);
    ASSERT_EQ(xfs_mount("/kvol"), 0);
  }
  void TearDown() override { xfs_del_volume("kvol"); }
};

// Looks at errno only after a failure, so a value left by an earlier call is not taken for an
// error. The call under test is the argument and is therefore complete before errno is read.
int errnoOf(int result) { return result == 0 ? 0 : errno; }

TEST_F(Kit, MountResults) {
  ASSERT_EQ(xfs_add_sector_volume("blank", kSectors / 4, ramRead, ramWrite), 0);
  struct Case {
    const char *name;
    int err;
  } cases[] = {
      {"kvol", XFS_EEXIST},
      {nullptr, XFS_EFAULT},
      {"nosuch", XFS_ENOENT},
      {"a-volume-name-longer-than-sixteen", XFS_ENAMETOOLONG},
  };
  for (const Case &c : cases) {
    // Cleared so that the previous case's error cannot satisfy this one.
    errno = 0;
    EXPECT_EQ(xfs_mount(c.name), -1) << (c.name ? c.name : "null");
    EXPECT_EQ(errno, c.err) << (c.name ? c.name : "null");
  }
  // "blank" shares the erased start of the buffer only when nothing was formatted there; make it
  // garbage to be sure it answers unformatted.
  std::memset(g_ram.data(), 0x5A, 64 * 1024);
  // The garbage also overwrote the start of kvol, which is not used again here; the next SetUp
  // formats it anew.
  xfs_unmount("kvol");
  EXPECT_EQ(errnoOf(xfs_mount("blank")), XFS_EINVAL);
  EXPECT_EQ(xfs_del_volume("blank"), 0);
}

TEST_F(Kit, PathArgumentsAndErrno) {
  stat_TFS st;
  // The first is too long as a whole path, the second has a single component one character over
  // the name limit; both give the same error.
  const std::string longPath = "/kvol/" + std::string(XFS_PATH_MAX, 'p');
  const std::string longName = "/kvol/" + std::string(XFS_NAME_MAX + 1, 'n');
  struct Case {
    const char *what;
    int got;
    int err;
  } cases[] = {
      {"null", errnoOf(xfs_stat(nullptr, &st)), XFS_EFAULT},
      {"empty", errnoOf(xfs_stat("", &st)), XFS_ENOENT},
      {"too long", errnoOf(xfs_stat(longPath.c_str(), &st)), XFS_ENAMETOOLONG},
      {"name too long", errnoOf(xfs_stat(longName.c_str(), &st)), XFS_ENAMETOOLONG},
      {"relative", errnoOf(xfs_stat("kvol/x", &st)), XFS_ENOENT},
      {"no volume", errnoOf(xfs_stat("/other/x", &st)), XFS_ENOENT},
      {"missing", errnoOf(xfs_access("/kvol/x", 0)), XFS_ENOENT},
      {"volume root", errnoOf(xfs_stat("/kvol", &st)), 0},
  };
  for (const Case &c : cases) EXPECT_EQ(c.got, c.err) << c.what;
  // The initialisers of the table run from top to bottom, so st still holds the result of the last
  // one, the volume root. A new stat case after it would change what is checked here.
  EXPECT_EQ(st.st_mode & XFS_S_IFDIR, XFS_S_IFDIR);
  errno = 0;
  EXPECT_EQ(xfs_fopen("/kvol/f", "x"), nullptr);
  EXPECT_EQ(errno, XFS_EINVAL);
}

TEST_F(Kit, StreamsRoundTripAndBusy) {
  file_TFS *w = xfs_fopen("/kvol/f", "wb");
  ASSERT_NE(w, nullptr);
  // The result counts items, 3 of 2 bytes, while the position below counts bytes, 6.
  EXPECT_EQ(xfs_fwrite("abcdef", 2, 3, w), 3u);
  errno = 0;
  EXPECT_EQ(xfs_fopen("/kvol/f", "r"), nullptr);
  EXPECT_EQ(errno, XFS_EBUSY);
  EXPECT_EQ(xfs_ftell(w), 6);
  EXPECT_EQ(xfs_fclose(w), 0);

  file_TFS *r = xfs_fopen("/kvol/f", "r");
  ASSERT_NE(r, nullptr);
  char buf[8] = {};
  EXPECT_EQ(xfs_fseek(r, 2, XFS_SEEK_SET), 0);
  // Eight bytes are asked for but only four remain behind offset 2. The zeroed buffer ends the
  // text for the comparison.
  EXPECT_EQ(xfs_fread(buf, 1, 8, r), 4u);
  EXPECT_STREQ(buf, "cdef");
  EXPECT_EQ(xfs_fwrite("x", 1, 1, r), 0u);
  EXPECT_EQ(errno, XFS_EBADF);
  EXPECT_EQ(xfs_fclose(r), 0);
  // A closed handle is no longer a stream.
  EXPECT_EQ(xfs_fclose(r), -1);
  EXPECT_EQ(errno, XFS_EBADF);
  // The volume stays busy while a stream is open on it.
  file_TFS *o = xfs_fopen("/kvol/f", "r");
  EXPECT_EQ(errnoOf(xfs_unmount("kvol")), XFS_EBUSY);
  EXPECT_EQ(errnoOf(xfs_format("kvol")), XFS_EBUSY);
  xfs_fclose(o);
}

TEST_F(Kit, HandleTable) {
  // Neither object comes from the kit's table: being a handle depends on the address, not on the
  // type or content.
  xfs_handle outside{};
  char bytes[sizeof(xfs_handle) * 2] = {};
  EXPECT_FALSE(xfs_is_handle(&outside));
  EXPECT_FALSE(xfs_is_handle(bytes));
  EXPECT_FALSE(xfs_is_handle(nullptr));
  file_TFS *f = xfs_fopen("/kvol/f", "w");
  ASSERT_NE(f, nullptr);
  EXPECT_TRUE(xfs_is_handle(f));
  // An address inside an entry is not a handle either, only its start.
  EXPECT_FALSE(xfs_is_handle(reinterpret_cast<char *>(f) + 1));
  // A stream handle is not a folder handle and the other way round.
  EXPECT_EQ(xfs_readdir_stat(f, nullptr), nullptr);
  EXPECT_EQ(errno, XFS_EBADF);
  dir_TFS *d = xfs_opendir("/kvol");
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(xfs_fclose(d), -1);
  EXPECT_EQ(errno, XFS_EBADF);
  // The refused fclose left the folder open, so it still has to be closed properly.
  xfs_closedir(d);
  xfs_fclose(f);
  // The table runs out.
  std::vector<dir_TFS *> open;
  while (dir_TFS *x = xfs_opendir("/kvol")) open.push_back(x);
  EXPECT_EQ(errno, XFS_EMFILE);
  // Reaching the full number also shows that the stream and the folder closed above gave their
  // entries back.
  EXPECT_EQ(open.size(), size_t(XFS_MAX_HANDLES));
  for (dir_TFS *x : open) xfs_closedir(x);
}

TEST_F(Kit, FolderStreamListsDotsThenEntries) {
  ASSERT_EQ(xfs_mkdir("/kvol/d", 0750), 0);
  // Created as b, then a, so the listing below shows sorting by name and not the order of
  // creation.
  for (const char *n : {"/kvol/d/b", "/kvol/d/a"}) xfs_fclose(xfs_fopen(n, "w"));
  ASSERT_EQ(xfs_mkdir("/kvol/d/sub", 0700), 0);
  dir_TFS *d = xfs_opendir("/kvol/d/");
  ASSERT_NE(d, nullptr);
  std::vector<std::string> names;
  stat_TFS st;
  while (dirent_TFS *e = xfs_readdir_stat(d, &st))
    names.push_back(std::string(e->d_name) + ((st.st_mode & XFS_S_IFDIR) ? "/" : ""));
  xfs_closedir(d);
  EXPECT_EQ(names, (std::vector<std::string>{"./", "../", "a", "b", "sub/"}));
  EXPECT_EQ(errnoOf(xfs_rmdir("/kvol/d")), XFS_ENOTEMPTY);
  // Turns the pointer into a 0 or -1 result, the form errnoOf expects.
  EXPECT_EQ(errnoOf(xfs_opendir("/kvol/d/a") ? 0 : -1), XFS_ENOTDIR);
}

TEST_F(Kit, ReadOnlyVolume) {
  xfs_fclose(xfs_fopen("/kvol/f", "w"));
  ASSERT_EQ(xfs_set_readonly("kvol", 1), 0);
  EXPECT_EQ(xfs_fopen("/kvol/f", "a"), nullptr);
  EXPECT_EQ(errno, XFS_EROFS);
  EXPECT_EQ(errnoOf(xfs_unlink("/kvol/f")), XFS_EROFS);
  EXPECT_EQ(errnoOf(xfs_mkdir("/kvol/d", 0777)), XFS_EROFS);
  EXPECT_EQ(errnoOf(xfs_format("kvol")), XFS_EROFS);
  // Reading still works; only opening for append and the calls that change the volume are refused.
  file_TFS *r = xfs_fopen("/kvol/f", "r");
  EXPECT_NE(r, nullptr);
  xfs_fclose(r);
  xfs_set_readonly("kvol", 0);
}

// A raw region served by a module of the list.
int g_rawPos = 0;
// The comma expression stores the new position and returns 0 for success, not the position.
int rawIoctl(xfs_raw_file *, int req, intptr_t a, intptr_t) {
  if (req == XFS_IOCTL_SEEK) return g_rawPos = int(a), 0;
  if (req == XFS_IOCTL_TELL) return g_rawPos;
  return 0;
}
// Moves the shared position itself, which is how the tell after a seek to 10 and a read of 3 gives
// 13.
int rawRead(xfs_raw_file *, void *buf, int len) {
  std::memset(buf, 'r', size_t(len));
  g_rawPos += len;
  return len;
}
// Declines each request except opening its one region. The name arrives without the leading slash
// of the path.
int rawModule(int req, intptr_t, const char *name, xfs_raw_file *raw) {
  if (req != XFS_REQ_RAW_OPEN || std::strcmp(name, "region") != 0) return -1;
  *raw = {nullptr, rawRead, nullptr, rawIoctl};
  return 0;
}
// A null entry ends the list.
const xfs_module_fn g_list[] = {FsModule, rawModule, nullptr};

TEST_F(Kit, RawRegionThroughTheModuleList) {
  xfs_set_modules(g_list);
  file_TFS *f = xfs_fopen("/region", "r");
  ASSERT_NE(f, nullptr);
  char buf[3];
  EXPECT_EQ(xfs_fseek(f, 10, XFS_SEEK_SET), 0);
  EXPECT_EQ(xfs_fread(buf, 1, 3, f), 3u);
  EXPECT_EQ(xfs_ftell(f), 13);
  EXPECT_EQ(xfs_fclose(f), 0);
  // No module takes this name, so the open fails with ENOENT.
  EXPECT_EQ(xfs_fopen("/elsewhere", "r"), nullptr);
  EXPECT_EQ(errno, XFS_ENOENT);
  // Takes the list out again so that it does not stay in force for other tests.
  xfs_set_modules(nullptr);
}

}  // namespace
