// Partition 2: a circular journal, held whole in RAM; the newest record is found by sequence number.
#pragma once

#include "cal/storage/IStorage.h"

namespace cal {

// The listed blocks belong to records_ and refer back to this object; a parse destroys them, so
// fetch blocks() again after initBlocks, insertBlock or format.
class JournalPartition : public IPartition {
 public:
  JournalPartition(IStorage& storage, uint8_t index, uint32_t start, uint32_t size)
      : storage_(storage), index_(index), start_(start), size_(size) {}

  uint32_t initBlocks() override;
  uint32_t read(uint32_t offset, void* buffer, uint32_t length) override;
  uint32_t write(uint32_t offset, const void* bytes, uint32_t length) override;
  bool format() override;
  // Nothing is written: the scan recognises records by tag and CRC, so the ring needs no end
  // marker.
  bool writeEndMarker(uint32_t) override { return true; }
  bool insertBlock(uint32_t position, const void* record, uint32_t length) override;
  bool insertBlockAndRelocateNextBlocks(uint32_t, const void*, uint32_t) override { return false; }
  bool appendReverseBlock(const std::string&, const std::vector<uint8_t>&) override { return false; }
  ReverseBlockList& reverseBlocks() override { return noReverseBlocks_; }
  IStorage& storage() override { return storage_; }
  uint8_t index() const override { return index_; }
  uint32_t start() const override { return start_; }
  uint32_t size() const override { return size_; }
  // The whole size, since new records overwrite old ones.
  uint32_t freeSpace() override { return size_; }
  BlockList& blocks() override { return records_; }
  bool eraseReverseBlocks() override { return false; }

  uint32_t readMirror(uint32_t offset, void* destination, uint32_t length) const;
  void parseBufferBlocks();
  // Needs records_ in offset order, as parseBufferBlocks leaves it.
  void findNewest();

  bool loaded() const { return !mirror_.empty(); }
  uint32_t writePos() const { return writePos_; }
  uint16_t newestSeq() const { return newestSeq_; }
  uint16_t newestIndex() const { return newestIndex_; }

 private:
  void copyIntoMirror(uint32_t offset, const uint8_t* bytes, uint32_t length);
  bool startsRecordHeader(uint32_t offset) const;

  IStorage& storage_;
  uint8_t index_;
  uint32_t start_;
  uint32_t size_;
  // Offset just past the record written last, wrapped into the partition; 0 when there is none.
  uint32_t writePos_ = 0;
  BlockList records_;
  ReverseBlockList noReverseBlocks_;
  // Either empty, meaning not loaded, or exactly size_ bytes long.
  std::vector<uint8_t> mirror_;
  // 0xFFFF stands for no record; real sequence numbers run from 0 to 999.
  uint16_t newestSeq_ = 0xFFFF;
  // Meaningful only while records_ is not empty.
  uint16_t newestIndex_ = 0;
};

}  // namespace cal
