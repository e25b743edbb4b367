// Partitions 0 and 1: forward blocks from the start, reverse blocks down from the end.
#pragma once

#include <array>

#include "cal/storage/IStorage.h"

namespace cal {

// A record as the scan found it: position and header are copies in RAM, while reads and writes go
// through the partition, which decides whether they clip or wrap at its end.
class Block : public IBlock {
 public:
  Block(IPartition& partition, uint32_t index, uint32_t offset, const BlockHeader& header)
      : partition_(partition), index_(index), offset_(offset), header_(header) {}

  uint32_t read(uint32_t offset, void* buffer, uint32_t length) override;
  uint32_t write(uint32_t offset, const void* bytes, uint32_t length) override;
  IPartition& partition() override { return partition_; }
  uint32_t index() const override { return index_; }
  uint32_t offset() const override { return offset_; }
  BlockHeader header() const override { return header_; }

 private:
  uint32_t clampToRecord(uint32_t offset, uint32_t length) const;

  IPartition& partition_;
  uint32_t index_;
  uint32_t offset_;
  BlockHeader header_;
};

// Owns both block lists. initBlocks, which insertBlock also calls, destroys and recreates the
// blocks, so pointers taken from the lists do not outlive it.
class Partition : public IPartition {
 public:
  Partition(IStorage& storage, uint8_t index, uint32_t start, uint32_t size);

  uint32_t initBlocks() override;
  uint32_t read(uint32_t offset, void* buffer, uint32_t length) override;
  uint32_t write(uint32_t offset, const void* bytes, uint32_t length) override;
  bool format() override;
  bool writeEndMarker(uint32_t offset) override;
  bool insertBlock(uint32_t position, const void* record, uint32_t length) override;
  bool insertBlockAndRelocateNextBlocks(uint32_t position, const void* record, uint32_t length) override;
  bool appendReverseBlock(const std::string& tag, const std::vector<uint8_t>& data) override;
  ReverseBlockList& reverseBlocks() override;
  IStorage& storage() override { return storage_; }
  uint8_t index() const override { return index_; }
  uint32_t start() const override { return start_; }
  uint32_t size() const override { return size_; }
  uint32_t freeSpace() override;
  BlockList& blocks() override { return blocks_; }
  bool eraseReverseBlocks() override;

  uint32_t initReverseBlocks();
  uint32_t endOffset() const { return endOffset_; }

  // Bytes that can still be placed between the forward end marker and the reverse terminator.
  // Equals freeSpace when both kinds of blocks exist; unlike it, it also keeps both markers
  // intact in a partition that has only one kind.
  uint32_t room() const;
  // Writes the reverse terminator below the lowest reverse block (or at the top without any).
  bool writeReverseTerminator();

 private:
  void checkReverseBlocksSupported() const;
  uint64_t reverseBottom() const;

  IStorage& storage_;
  uint8_t index_;
  uint32_t start_;
  uint32_t size_;
  // Where the next forward block goes; equals size_ when the scan met no end of the chain.
  uint32_t endOffset_;
  BlockList blocks_;
  // Ordered from the partition's end downwards and without gaps, as relocateNextBlocks and
  // reverseBottom require.
  ReverseBlockList reverseBlocks_;
  std::array<uint8_t, 12> endMarker_;
};

// A record whose header is its top 12 bytes, with the data right below. Its own top_ stays put
// while the data grows or shrinks, so a size change shifts the blocks with a higher index instead.
// Tag, CRC and size are RAM copies, which append, update and updateCrc bring in line with what
// they store.
class ReverseBlock : public IReverseBlock {
 public:
  ReverseBlock(Partition& partition, const BlockHeader& header, uint32_t top, uint32_t index)
      : tag_(header.tag), crc_(header.crc), size_(header.length), partition_(partition), top_(top), index_(index) {}

  uint32_t top() const override { return top_; }
  BlockHeader header() const override { return BlockHeader{tag_, crc_, size_}; }
  uint32_t index() const override { return index_; }
  std::vector<uint8_t> data() override;
  // Changes the position in RAM without moving bytes; relocateNextBlocks then writes the record to
  // its new place.
  void setTop(uint32_t offset) override { top_ = offset; }
  uint32_t read(uint32_t offset, void* buffer, uint32_t length) override;
  uint32_t write(uint32_t offset, const void* bytes, uint32_t length) override;
  void append(const std::vector<uint8_t>& bytes) override;
  bool update(const std::vector<uint8_t>& bytes) override;
  uint32_t updateCrc() override;
  uint32_t crc() override;
  std::string tag() const override;

  // The 16-bit distance is why append and update refuse size changes above 32767.
  bool relocateNextBlocks(int16_t distance);

 private:
  uint32_t bottom() const { return top_ - 12 - size_; }
  void writeOrThrow(uint32_t offset, const void* bytes, uint32_t length, const char* what);

  uint32_t tag_;
  uint32_t crc_;
  uint32_t size_;
  Partition& partition_;
  // Offset just past the header, counted from the partition's start.
  uint32_t top_;
  // Must match the block's place in the partition's list, because relocateNextBlocks starts at
  // index_ + 1.
  uint32_t index_;
};

}  // namespace cal
