// Mounting whatever a flash volume holds: an image from the input, or one the file system wrote
// from a sequence of operations in the input and then damaged, then a walk of the tree, a write and
// a second mount.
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

// A volume the file system writes itself: operations from the input (each an operation byte and an
// argument byte) up to a 0xFF, then changes of single bytes (a 16-bit position in words and a value
// to exclusive-or) to the image it left, so that mutations reach the records of a real log.
std::vector<uint8_t> written(const uint8_t *data, size_t size, uint32_t block, uint32_t blocks) {
  xfs::RamNor nor(block, blocks);
  size_t at = 0;
  {
    xfs::LogFs fs(nor);
    if (fs.format() != 0 || fs.mount() != 0) return nor.image();
    for (; at + 2 <= size && data[at] != 0xFF; at += 2) {
      const uint8_t arg = data[at + 1];
      const std::string dir = "d" + std::to_string(arg % 3), file = dir + "/f" + std::to_string(arg % 5);
      xfs::LogFs::File *f = nullptr;
      switch (data[at] % 6) {
        case 0: fs.mkdir(dir, 0755); break;
        case 1:
        case 2:
          if (fs.open(file, xfs::LogFs::kWrite | xfs::LogFs::kCreate | (data[at] & 8 ? xfs::LogFs::kAppend : 0u), &f) == 0) {
            const std::vector<uint8_t> bytes(size_t(arg) * 37 + (data[at] & 16 ? 4096 : 0), uint8_t(arg));
            f->write(bytes.data(), uint32_t(bytes.size()));
            if (data[at] & 32) f->commit();
            fs.close(f);
          }
          break;
        case 3: fs.unlink(file); break;
        case 4: fs.rmdir(dir); break;
        default: fs.sync(); break;
      }
    }
  }
  std::vector<uint8_t> image = nor.image();
  for (at += 1; at + 3 <= size; at += 3) image[(size_t(data[at] | data[at + 1] << 8) * 4) % image.size()] ^= data[at + 2];
  return image;
}

}  // namespace

// The first byte: bit 0 the image as it comes or the one the file system writes, bit 1 fresh
// checksums after the damage.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  constexpr uint32_t kBlock = 4096, kBlocks = 8;
  if (size < 1) return 0;
  std::vector<uint8_t> image;
  if (data[0] & 1) {
    image = written(data + 1, size - 1, kBlock, kBlocks);
  } else {
    image.assign(data + 1, data + 1 + std::min<size_t>(size - 1, kBlock * kBlocks));
    image.resize(kBlock * kBlocks, 0xFF);
  }
  if (data[0] & 2) reseal(image, kBlock);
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
