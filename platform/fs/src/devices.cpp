// Media under the flash file system: NOR in memory, sector-callback volumes, NOR driver records.
#include <algorithm>
#include <cstring>
#include <string>

#include "xfs/blockdev.h"

namespace xfs {

// Three media answer the same read, program and erase calls: a memory array, a volume of sectors
// behind page callbacks, and a chip behind a driver record. They share the NOR rule that erase
// sets bytes to 0xFF and program can only clear bits, and they return 0 or -1. The sector and
// driver media split reads and programs at 512-byte boundaries. The memory device can also stop
// inside a chosen program or erase, leave half-changed cells behind and then refuse further work.
RamNor::RamNor(uint32_t blockSize, uint32_t blockCount)
    : blockSize_(blockSize),
      blockCount_(blockCount),
      mem_(size_t(blockSize) * blockCount, 0xFF),
      erases_(blockCount, 0) {}

RamNor::RamNor(std::vector<uint8_t> image, uint32_t blockSize)
    : blockSize_(blockSize),
      blockCount_(uint32_t(image.size() / blockSize)),
      mem_(std::move(image)),
      erases_(blockCount_, 0) {
  // A trailing partial block is dropped: with 4096-byte blocks, an image of 10000 bytes gives 2
  // blocks and shrinks to 8192 bytes.
  mem_.resize(size_t(blockSize_) * blockCount_);
}

// n is a value of ops_, which program and erase both advance and reads do not; 0 means no cut. The
// seed makes the damage repeatable.
void RamNor::cutAt(uint64_t n, uint32_t seed) {
  cutAt_ = n;
  rng_.seed(seed);
}

bool RamNor::cutNow() { return cutAt_ != 0 && ops_ == cutAt_; }

// How an operation cut short leaves its cells: untouched, done up to some point, done in some
// 256-byte pages only, or cell by cell at random (some done, some not, some half).
template <typename Done, typename Half>
void RamNor::cutCells(uint8_t *, uint32_t len, Done done, Half half) {
  switch (rng_() % 4) {
    case 0: break;
    case 1: {
      // With len 100 and a draw of 250, upTo is 50: bytes 0 to 49 are done, byte 50 is half done
      // and the rest stay. The len test avoids a modulo by zero.
      const uint32_t upTo = len ? uint32_t(rng_() % len) : 0;
      for (uint32_t i = 0; i < upTo; ++i) done(i);
      if (upTo < len) half(upTo);
      break;
    }
    case 2:
      for (uint32_t page = 0; page < len; page += 256)
        if (rng_() % 2)
          for (uint32_t i = page; i < std::min(len, page + 256); ++i) done(i);
      break;
    default:
      for (uint32_t i = 0; i < len; ++i) {
        const unsigned r = rng_() % 3;
        if (r == 1) done(i);
        if (r == 2) half(i);
      }
  }
}

int RamNor::read(uint32_t offset, void *buf, uint32_t len) {
  if (dead_ || uint64_t(offset) + len > mem_.size()) return -1;
  std::memcpy(buf, mem_.data() + offset, len);
  readBytes_ += len;
  return 0;
}

int RamNor::program(uint32_t offset, const void *buf, uint32_t len) {
  if (dead_ || uint64_t(offset) + len > mem_.size()) return -1;
  ++ops_;
  auto *src = static_cast<const uint8_t *>(buf);
  uint8_t *dst = mem_.data() + offset;
  if (cutNow()) {
    // The half step ORs random bits into the source, so only some of the bits due to clear do so:
    // 0x0F over 0xFF with random 0x35 leaves 0x3F.
    cutCells(dst, len, [&](uint32_t i) { dst[i] &= src[i]; },
             [&](uint32_t i) { dst[i] &= uint8_t(src[i] | rng_()); });
    dead_ = true;
    return -1;
  }
  for (uint32_t i = 0; i < len; ++i) dst[i] &= src[i];
  programmedBytes_ += len;
  return 0;
}

int RamNor::erase(uint32_t block) {
  if (dead_ || block >= blockCount_) return -1;
  ++ops_;
  uint8_t *dst = mem_.data() + size_t(block) * blockSize_;
  if (cutNow()) {
    // ORing in random bits raises some of a cell's bits and clears none. The erase count below is
    // reached only by a completed erase.
    cutCells(dst, blockSize_, [&](uint32_t i) { dst[i] = 0xFF; },
             [&](uint32_t i) { dst[i] |= uint8_t(rng_()); });
    dead_ = true;
    return -1;
  }
  std::memset(dst, 0xFF, blockSize_);
  ++erases_[block];
  return 0;
}

SectorDevice::SectorDevice(std::string name, uint32_t sectors, xfs_page_fn readPages,
                           xfs_page_fn writePages)
    : name_(std::move(name)), sectors_(sectors), readPages_(readPages), writePages_(writePages) {}

namespace {
struct alignas(32) Sector {
  uint8_t b[XFS_SECTOR_SIZE];
};
}  // namespace

int SectorDevice::read(uint32_t offset, void *buf, uint32_t len) {
  auto *out = static_cast<uint8_t *>(buf);
  Sector s;
  while (len > 0) {
    // Offset 500 with length 100 takes 12 bytes from sector 0, then 88 from sector 1.
    uint32_t sec = offset / XFS_SECTOR_SIZE, in = offset % XFS_SECTOR_SIZE;
    uint32_t n = std::min(len, XFS_SECTOR_SIZE - in);
    if (readPages_(s.b, sec, 1, name_.c_str()) != 0) return -1;
    std::memcpy(out, s.b + in, n);
    out += n, offset += n, len -= n;
  }
  return 0;
}

int SectorDevice::program(uint32_t offset, const void *buf, uint32_t len) {
  auto *src = static_cast<const uint8_t *>(buf);
  Sector s;
  while (len > 0) {
    uint32_t sec = offset / XFS_SECTOR_SIZE, in = offset % XFS_SECTOR_SIZE;
    uint32_t n = std::min(len, XFS_SECTOR_SIZE - in);
    if (readPages_(s.b, sec, 1, name_.c_str()) != 0) return -1;
    // A sector medium could store any value, so the old content is read back and ANDed to behave
    // like NOR.
    for (uint32_t i = 0; i < n; ++i) s.b[in + i] &= src[i];
    if (writePages_(s.b, sec, 1, name_.c_str()) != 0) return -1;
    src += n, offset += n, len -= n;
  }
  return 0;
}

int SectorDevice::erase(uint32_t block) {
  static const Sector ff = [] {
    Sector s;
    std::memset(s.b, 0xFF, sizeof s.b);
    return s;
  }();
  const uint32_t per = kBlock / XFS_SECTOR_SIZE;
  for (uint32_t i = 0; i < per; ++i) {
    // The page callbacks take a mutable buffer.
    Sector s = ff;
    if (writePages_(s.b, block * per + i, 1, name_.c_str()) != 0) return -1;
  }
  return 0;
}

int NorDevice::read(uint32_t offset, void *buf, uint32_t len) {
  auto *out = static_cast<uint8_t *>(buf);
  while (len > 0) {
    uint32_t sec = offset / XFS_SECTOR_SIZE, in = offset % XFS_SECTOR_SIZE;
    uint32_t n = std::min(len, XFS_SECTOR_SIZE - in);
    // Whole aligned sectors go straight to the caller; smaller pieces go through the one-sector
    // cache, so a run of short reads in one sector costs one chip read.
    if (in == 0 && n == XFS_SECTOR_SIZE && sec != cachedSector_) {
      if (drv_.read_sector(drv_.dev, drv_.start + offset, out) != 0) return -1;
    } else {
      if (sec != cachedSector_) {
        // The cache is marked empty first, because a failed read may leave cache_ partly
        // overwritten.
        cachedSector_ = UINT32_MAX;
        if (drv_.read_sector(drv_.dev, drv_.start + sec * XFS_SECTOR_SIZE, cache_) != 0) return -1;
        cachedSector_ = sec;
      }
      std::memcpy(out, cache_ + in, n);
    }
    out += n, offset += n, len -= n;
  }
  return 0;
}

int NorDevice::program(uint32_t offset, const void *buf, uint32_t len) {
  auto *src = static_cast<const uint8_t *>(buf);
  alignas(32) uint8_t s[XFS_SECTOR_SIZE];
  while (len > 0) {
    uint32_t sec = offset / XFS_SECTOR_SIZE, in = offset % XFS_SECTOR_SIZE;
    uint32_t n = std::min(len, XFS_SECTOR_SIZE - in);
    // 0xFF leaves a cell as it is, so the rest of the sector keeps its content.
    std::memset(s, 0xFF, sizeof s);
    std::memcpy(s + in, src, n);
    // The cached copy would be stale once the chip changes, even if the program call then fails.
    if (sec == cachedSector_) cachedSector_ = UINT32_MAX;
    if (drv_.program_sector(drv_.dev, drv_.start + sec * XFS_SECTOR_SIZE, s) != 0) return -1;
    src += n, offset += n, len -= n;
  }
  return 0;
}

int NorDevice::erase(uint32_t block) {
  cachedSector_ = UINT32_MAX;
  return drv_.erase_block(drv_.dev, drv_.start + block * drv_.block_size) == 0 ? 0 : -1;
}

}  // namespace xfs
