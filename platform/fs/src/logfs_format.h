// The flash file system's layout on the medium (the rules that use it are in logfs.h).
//
// Block header, at the start of every erase block in use, 32 bytes of little-endian words:
// magic, version, sequence number, erase count, block size, block count, the sequence number of the
// block that started the volume, and the CRC-32 of the 28 bytes before it.
//
// Records follow the header, each in one block: a 16-byte header (magic with the record type in its
// low byte, payload length, CRC-32 of the payload, CRC-32 of these 12 bytes), then the payload padded
// to 4 bytes with 0xFF. Erased bytes (all 0xFF) after the last record end a block's log.
//   data:    inode, offset in the file, the bytes
//   inode:   inode, folder, mode, size, extent count, name length, the name padded with zeros to
//            4 bytes, then per extent its offset in the file, length and volume offset
//   delete:  inode
//   retire:  block, its sequence number (the block's records no longer count)
#pragma once

#include <zlib.h>

#include <cstddef>
#include <cstdint>
#include <vector>

namespace xfs::logfs_format {

constexpr uint32_t kBlockMagic = 0x42534658;  // "XFSB"
constexpr uint32_t kVersion = 1;
constexpr uint32_t kBlockHdr = 32;
constexpr uint32_t kRecHdr = 16;
constexpr uint32_t kRecMagic = 0xA5C30000;
constexpr uint32_t kNone = UINT32_MAX;  // no block
constexpr uint32_t kDataHdr = 8;  // ino, offset in the file
// Bytes a data extent costs on the medium beyond its data, for the space budget.
constexpr uint32_t kExtentCost = kRecHdr + kDataHdr + 3;

enum RecType : uint8_t { kData = 1, kInode = 2, kDelete = 3, kRetire = 4 };

inline uint32_t crc(const void *p, size_t n) {
  return uint32_t(crc32(0L, static_cast<const Bytef *>(p), uInt(n)));
}
inline uint32_t align4(uint32_t n) { return (n + 3u) & ~3u; }
inline void put32(std::vector<uint8_t> &v, uint32_t x) {
  for (int i = 0; i < 4; ++i) v.push_back(uint8_t(x >> (8 * i)));
}
inline uint32_t get32(const uint8_t *p) {
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

}  // namespace xfs::logfs_format
