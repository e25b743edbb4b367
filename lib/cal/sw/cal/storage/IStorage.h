// Interfaces of the partitioned EEPROM storage: storage, partitions, forward and reverse blocks.
#pragma once

#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace cal {

class IStorage;
class IPartition;

// A stored 12-byte header: tag, crc, data length (little-endian).
struct BlockHeader {
  uint32_t tag = 0;
  uint32_t crc = 0;
  uint32_t length = 0;
};

// Size of the buffer a verified block read needs: the whole device.
constexpr uint32_t kVerifiedReadBufferSize = 16384;

class IBlock {
 public:
  virtual ~IBlock() = default;
  virtual uint32_t read(uint32_t offset, void* buffer, uint32_t length) = 0;
  virtual uint32_t write(uint32_t offset, const void* bytes, uint32_t length) = 0;
  virtual IPartition& partition() = 0;
  virtual uint32_t index() const = 0;
  virtual uint32_t offset() const = 0;
  virtual BlockHeader header() const = 0;

  // Reads the record into a buffer of kVerifiedReadBufferSize bytes, moves its data to the buffer's
  // start and checks length and CRC; faults are reported on the console.
  bool readVerified(uint8_t* buffer);
};

class IReverseBlock {
 public:
  virtual ~IReverseBlock() = default;
  virtual uint32_t top() const = 0;
  virtual BlockHeader header() const = 0;
  virtual uint32_t index() const = 0;
  virtual std::vector<uint8_t> data() = 0;
  virtual void setTop(uint32_t offset) = 0;
  virtual uint32_t read(uint32_t offset, void* buffer, uint32_t length) = 0;
  virtual uint32_t write(uint32_t offset, const void* bytes, uint32_t length) = 0;
  virtual void append(const std::vector<uint8_t>& bytes) = 0;
  virtual bool update(const std::vector<uint8_t>& bytes) = 0;
  virtual uint32_t updateCrc() = 0;
  virtual uint32_t crc() = 0;
  virtual std::string tag() const = 0;
};

using BlockList = std::vector<std::unique_ptr<IBlock>>;
using ReverseBlockList = std::vector<std::unique_ptr<IReverseBlock>>;

class IPartition {
 public:
  virtual ~IPartition() = default;
  virtual uint32_t initBlocks() = 0;
  virtual uint32_t read(uint32_t offset, void* buffer, uint32_t length) = 0;
  virtual uint32_t write(uint32_t offset, const void* bytes, uint32_t length) = 0;
  virtual bool format() = 0;
  virtual bool writeEndMarker(uint32_t offset) = 0;
  virtual bool insertBlock(uint32_t position, const void* record, uint32_t length) = 0;
  virtual bool insertBlockAndRelocateNextBlocks(uint32_t position, const void* record, uint32_t length) = 0;
  virtual bool appendReverseBlock(const std::string& tag, const std::vector<uint8_t>& data) = 0;
  virtual ReverseBlockList& reverseBlocks() = 0;
  virtual IStorage& storage() = 0;
  virtual uint8_t index() const = 0;
  virtual uint32_t start() const = 0;
  virtual uint32_t size() const = 0;
  virtual uint32_t freeSpace() = 0;
  virtual BlockList& blocks() = 0;
  virtual bool eraseReverseBlocks() = 0;
};

using PartitionList = std::vector<std::unique_ptr<IPartition>>;

class IStorage {
 public:
  virtual ~IStorage() = default;
  virtual uint32_t read(uint32_t address, void* buffer, uint32_t length) const = 0;
  virtual uint32_t write(uint32_t address, const void* bytes, uint32_t length) = 0;
  virtual PartitionList& initPartitions(bool skipBlockScan) = 0;
  virtual PartitionList& createPartitions(std::vector<uint32_t> sizes) = 0;
  virtual bool resizePartition(uint8_t index, uint32_t size) = 0;
  virtual bool addPartition(uint8_t index, uint32_t size) = 0;
  virtual bool removePartition(uint8_t index) = 0;
  virtual uint32_t capacity() const = 0;
  virtual uint32_t partitionSpace() const = 0;
  virtual PartitionList& partitions() = 0;
  virtual uint32_t queryZero() const = 0;
  virtual const std::string& name() const = 0;
  virtual bool isCode410(uint32_t value) const = 0;
  virtual bool isValidPartitionCount(uint32_t count) const = 0;
  virtual bool checkPartitionSizes(uint32_t count, std::vector<uint32_t> sizes) const = 0;
  virtual bool sizesFillStorage(uint32_t count, std::vector<uint32_t> sizes) const = 0;
};

class OutOfFreeSpace : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class WriteFailed : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The tag of value blocks and of every reverse block, as stored bytes.
constexpr char kValueBlockTag[] = "qrdm";
// The only storage that keeps reverse blocks.
constexpr char kControlEepromName[] = "ctrlEE";

uint32_t tagFromText(const char* text);

}  // namespace cal
