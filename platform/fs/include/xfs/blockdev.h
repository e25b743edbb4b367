// The medium under a flash volume: erase blocks that programs can only clear bits in.
#pragma once

#include <cstdint>
#include <memory>
#include <random>
#include <vector>

#include "xfs/xfs.h"

namespace xfs {

class BlockDevice {
 public:
  virtual ~BlockDevice() = default;
  virtual uint32_t blockSize() const = 0;
  virtual uint32_t blockCount() const = 0;
  // Offsets are bytes from the start of the volume. 0 on success, -1 on a medium failure.
  virtual int read(uint32_t offset, void *buf, uint32_t len) = 0;
  // Clears bits only: every byte becomes old & new.
  virtual int program(uint32_t offset, const void *buf, uint32_t len) = 0;
  // Sets every byte of the block to 0xFF.
  virtual int erase(uint32_t block) = 0;
};

// NOR in memory, with the chip's rules, operation counters and a power cut at the N-th program
// or erase: the cut operation is left partly done and the medium is dead until revive().
class RamNor : public BlockDevice {
 public:
  RamNor(uint32_t blockSize, uint32_t blockCount);
  explicit RamNor(std::vector<uint8_t> image, uint32_t blockSize);

  uint32_t blockSize() const override { return blockSize_; }
  uint32_t blockCount() const override { return blockCount_; }
  int read(uint32_t offset, void *buf, uint32_t len) override;
  int program(uint32_t offset, const void *buf, uint32_t len) override;
  int erase(uint32_t block) override;

  // Cut the power when the operation counter (programs and erases) reaches n; 0 disarms.
  void cutAt(uint64_t n, uint32_t seed = 1);
  bool dead() const { return dead_; }
  void revive() { dead_ = false; cutAt_ = 0; }
  uint64_t operations() const { return ops_; }
  uint64_t programmedBytes() const { return programmedBytes_; }
  uint64_t readBytes() const { return readBytes_; }
  const std::vector<uint32_t> &eraseCounts() const { return erases_; }
  std::vector<uint8_t> &image() { return mem_; }

 private:
  bool cutNow();
  template <typename Done, typename Half>
  void cutCells(uint8_t *cells, uint32_t len, Done done, Half half);

  uint32_t blockSize_;
  uint32_t blockCount_;
  std::vector<uint8_t> mem_;
  std::vector<uint32_t> erases_;
  uint64_t ops_ = 0;
  uint64_t cutAt_ = 0;
  uint64_t programmedBytes_ = 0;
  uint64_t readBytes_ = 0;
  bool dead_ = false;
  std::mt19937 rng_;
};

// Flash semantics over 512-byte sectors served by page callbacks (RAM volumes).
class SectorDevice : public BlockDevice {
 public:
  SectorDevice(std::string name, uint32_t sectors, xfs_page_fn readPages, xfs_page_fn writePages);
  uint32_t blockSize() const override { return kBlock; }
  uint32_t blockCount() const override { return sectors_ / (kBlock / XFS_SECTOR_SIZE); }
  int read(uint32_t offset, void *buf, uint32_t len) override;
  int program(uint32_t offset, const void *buf, uint32_t len) override;
  int erase(uint32_t block) override;

  static constexpr uint32_t kBlock = 32768;

 private:
  std::string name_;
  uint32_t sectors_;
  xfs_page_fn readPages_;
  xfs_page_fn writePages_;
};

// A NOR translation-layer volume: the chip's sector operations of a driver record.
class NorDevice : public BlockDevice {
 public:
  explicit NorDevice(const xfs_nor_driver &drv) : drv_(drv) {}
  uint32_t blockSize() const override { return drv_.block_size; }
  uint32_t blockCount() const override { return drv_.num_blocks; }
  int read(uint32_t offset, void *buf, uint32_t len) override;
  int program(uint32_t offset, const void *buf, uint32_t len) override;
  int erase(uint32_t block) override;

 private:
  xfs_nor_driver drv_;
  // The last sector read, since scans read small headers one after another.
  uint32_t cachedSector_ = UINT32_MAX;
  alignas(32) uint8_t cache_[XFS_SECTOR_SIZE];
};

}  // namespace xfs
