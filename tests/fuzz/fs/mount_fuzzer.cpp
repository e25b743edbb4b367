// Mounting whatever a flash volume holds: an image from the input, then a walk of the tree, a
// write and a second mount.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include <zlib.h>

#include "xfs/logfs.h"

namespace {

uint32_t get32(const uint8_t *p) {
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}
void put32(uint8_t *p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = uint8_t(v >> (8 * i));
}
uint32_t crc(const uint8_t *p, size_t n) { return uint32_t(crc32(0L, p, uInt(n))); }

// Makes the checksums of the mutated image right again, so that the input reaches the parsing of
// records instead of stopping at a checksum: block header (32 bytes, checksum at 28), then
// records of a 16-byte header (tag, length, payload checksum, header checksum) and the payload.
void reseal(std::vector<uint8_t> &img, uint32_t blockSize) {
  for (size_t b = 0; b + blockSize <= img.size(); b += blockSize) {
    uint8_t *blk = img.data() + b;
    if (get32(blk) != 0x42534658) continue;
    put32(blk + 28, crc(blk, 28));
    for (uint32_t pos = 32; pos + 16 <= blockSize;) {
      uint8_t *h = blk + pos;
      if ((get32(h) & 0xFFFF0000u) != 0xA5C30000u) break;
      const uint32_t len = std::min<uint32_t>(get32(h + 4), blockSize - pos - 16);
      put32(h + 4, len);
      put32(h + 8, crc(h + 16, len));
      put32(h + 12, crc(h, 12));
      pos += 16 + ((len + 3) & ~3u);
    }
  }
}

void walk(xfs::LogFs &fs, uint32_t dir, const std::string &prefix, int depth) {
  std::string name, after;
  xfs::FileStat st;
  while (depth < 64 && fs.nextEntry(dir, after, &name, &st) == 1) {
    after = name;
    if (st.mode & XFS_S_IFDIR) {
      walk(fs, st.ino, prefix + name + "/", depth + 1);
      continue;
    }
    xfs::LogFs::File *f = nullptr;
    if (fs.open(prefix + name, xfs::LogFs::kRead, &f) != 0) continue;
    char buf[512];
    while (f->read(buf, sizeof buf) > 0) {
    }
    fs.close(f);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  constexpr uint32_t kBlock = 4096, kBlocks = 8;
  std::vector<uint8_t> image(data, data + std::min<size_t>(size, kBlock * kBlocks));
  image.resize(kBlock * kBlocks, 0xFF);
  if (size % 2) reseal(image, kBlock);  // half the inputs as they come, half with fresh checksums
  xfs::RamNor nor(std::move(image), kBlock);
  {
    xfs::LogFs fs(nor);
    if (fs.mount() != 0) return 0;
    walk(fs, xfs::LogFs::kRootIno, "", 0);
    xfs::LogFs::File *f = nullptr;
    if (fs.open("fuzz-new", xfs::LogFs::kWrite | xfs::LogFs::kCreate, &f) == 0) {
      f->write("content", 7);
      fs.close(f);
    }
  }
  xfs::LogFs again(nor);
  if (again.mount() == 0) walk(again, xfs::LogFs::kRootIno, "", 0);
  return 0;
}
