/*
 * Backs two volumes of the file-system kit with byte vectors and moves whole files in and out
 * through the kit's calls. make_ram_volumes() has to run before put() or get(), since it mounts
 * the volumes.
 */
#include "ram_volumes.h"

#include <gtest/gtest.h>

#include <cstring>
#include <map>

#include "cal/fs/CalFile.h"
#include "xfs/xfs.h"

namespace kesh_test {
namespace {

// 8192 sectors of 512 bytes make 4 MiB per volume.
constexpr uint32_t kSectors = 8192;

std::map<std::string, std::vector<unsigned char>>& media() {
  static std::map<std::string, std::vector<unsigned char>> m;
  return m;
}

int read_pages(void* buf, uint32_t first, uint32_t count, const char* volume) {
  // Positions and counts are in sectors: first = 2 starts at byte 1024.
  std::memcpy(buf, media()[volume].data() + size_t(first) * 512, size_t(count) * 512);
  return 0;
}

int write_pages(void* buf, uint32_t first, uint32_t count, const char* volume) {
  std::memcpy(media()[volume].data() + size_t(first) * 512, buf, size_t(count) * 512);
  return 0;
}

}  // namespace

void make_ram_volumes() {
  static const xfs_module_fn modules[] = {FsModule, nullptr};
  xfs_set_modules(modules);
  xfs_run_modules(XFS_REQ_INIT, 0, nullptr);
  for (const char* name : {"tmp", "flash0"}) {
    // The memory must exist before formatting, which goes through the two callbacks. Assigning
    // zeros also discards earlier content.
    media()[name].assign(size_t(kSectors) * 512, 0);
    ASSERT_EQ(xfs_add_sector_volume(name, kSectors, read_pages, write_pages), 0) << name;
    ASSERT_EQ(xfs_format(name), 0) << name;
    ASSERT_EQ(xfs_mount(name), 0) << name;
  }
}

void put(const std::string& path, const std::vector<unsigned char>& data) {
  file_TFS* f = CalFopen(path.c_str(), "wb");
  ASSERT_NE(f, nullptr) << path;
  if (!data.empty()) {
    ASSERT_EQ(CalFwrite(data.data(), 1, data.size(), f), data.size());
  }
  ASSERT_EQ(CalFclose(f), 0);
}

std::vector<unsigned char> get(const std::string& path) {
  std::vector<unsigned char> out;
  file_TFS* f = CalFopen(path.c_str(), "rb");
  // ASSERT needs a function returning void, so here a failed open is recorded and an empty vector
  // returned.
  EXPECT_NE(f, nullptr) << path;
  if (!f) return out;
  unsigned char buf[4096];
  for (size_t n; (n = CalFread(buf, 1, sizeof buf, f)) > 0;) out.insert(out.end(), buf, buf + n);
  CalFclose(f);
  return out;
}

}  // namespace kesh_test
