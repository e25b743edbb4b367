// A partitioned storage: the locator at address 0, the partitions it names and their moves.
#pragma once

#include <string>
#include <utility>

#include "cal/storage/IStorage.h"

namespace cal {

// RAM copy of one partition's blocks, made before partitions move.
struct BlockDump {
  // restoreBlockDumps() finds the dump by this index, which is the same before and after the move.
  uint8_t partitionIndex = 0;
  // Bytes needed to take the blocks back, 12-byte headers and end markers included;
  // resizePartition() compares it with the new size.
  uint32_t requiredSize = 0;
  // Whole records, header and data, in the order they are inserted again.
  std::vector<std::vector<uint8_t>> forwardBlocks;
  // Tag and data only, the two arguments appendReverseBlock() takes.
  std::vector<std::pair<std::string, std::vector<uint8_t>>> reverseBlocks;
};

class Storage : public IStorage {
 public:
  Storage(uint32_t capacity, std::string name) : capacity_(capacity), name_(std::move(name)) {}

  PartitionList& initPartitions(bool skipBlockScan) override;
  PartitionList& createPartitions(std::vector<uint32_t> sizes) override;
  bool resizePartition(uint8_t index, uint32_t size) override;
  bool addPartition(uint8_t index, uint32_t size) override;
  bool removePartition(uint8_t index) override;
  uint32_t capacity() const override { return capacity_; }
  uint32_t partitionSpace() const override;
  PartitionList& partitions() override { return partitions_; }
  uint32_t queryZero() const override { return 0; }
  const std::string& name() const override { return name_; }
  bool isCode410(uint32_t value) const override { return value == 410; }
  // Limits the layouts that createPartitions() and movePartitions() write; initPartitions() does
  // not ask it about a locator it reads.
  bool isValidPartitionCount(uint32_t count) const override { return count == 2 || count == 3; }
  bool checkPartitionSizes(uint32_t count, std::vector<uint32_t> sizes) const override;
  bool sizesFillStorage(uint32_t count, std::vector<uint32_t> sizes) const override;

  std::vector<uint32_t> sizesToStartAddresses(const std::vector<uint32_t>& sizes) const;
  bool writePartLocator(const std::vector<uint32_t>& starts);
  bool extendSizes(std::vector<uint32_t>& sizes) const;
  void makeEmptyPartition(uint8_t index, uint32_t start, uint32_t size);
  uint8_t createBlockDumps(const std::vector<uint8_t>& indexes, std::vector<BlockDump>& dumps);
  uint8_t restoreBlockDumps(const std::vector<uint8_t>& indexes, const std::vector<BlockDump>& dumps);
  bool movePartitions(std::vector<uint32_t>& sizes, const std::vector<uint8_t>& indexes);

 protected:
  uint32_t capacity_;
  std::string name_;
  // Owns the partition objects. initPartitions() replaces them all, so references into the list do
  // not outlive a move or resize.
  PartitionList partitions_;

 private:
  std::vector<uint32_t> currentSizes() const;
  // Reverse blocks are handled only in the storage named kControlEepromName, and there not in
  // partition 2; elsewhere a dump carries forward blocks alone.
  bool hasReverseBlocks(const IPartition& p) const { return name_ == kControlEepromName && p.index() != 2; }
};

// Level-5 line of the storage on the console logger.
void storageLog(const std::string& text);

}  // namespace cal
