/*
 * Appends records to a ring that fills a whole partition and works out, after a restart, which one
 * was written last. initBlocks copies the partition into RAM, parseBufferBlocks lists the intact
 * records there in offset order, findNewest picks the last one by sequence number, and the write
 * position follows its end. insertBlock writes to the device first and then parses the updated RAM
 * copy again, so block pointers obtained earlier are invalid after an insert.
 */
#include "cal/storage/JournalPartition.h"

#include <algorithm>
#include <cstring>

#include "cal/storage/Crc32.h"
#include "common/endian/LittleEndian.h"
#include "cal/storage/Partition.h"

namespace cal {

namespace {

constexpr uint32_t kHeader = 12;

bool isDigit(uint8_t c) { return c >= '0' && c <= '9'; }

// Turns the three digits after the 'j' into a number; the tag is little-endian, so the hundreds
// sit in its second-lowest byte. For "j042" the sum is 4800 + 520 + 50 = 5370, and taking off 111
// * 48 = 5328 leaves 42.
uint32_t sequenceOf(const BlockHeader& h) {
  const uint32_t tag = h.tag;
  return ((tag >> 8) & 0xFF) * 100 + ((tag >> 16) & 0xFF) * 10 + ((tag >> 24) & 0xFF) - 111 * '0';
}

}  // namespace

uint32_t JournalPartition::read(uint32_t offset, void* buffer, uint32_t length) {
  if (offset >= size_) return 0;
  const uint32_t n = std::min(length, size_);
  // Splits at the partition's end: with size 100, offset 90 and length 30, 10 bytes come from 90
  // and 20 from the start.
  const uint32_t first = std::min(n, size_ - offset);
  auto* out = static_cast<uint8_t*>(buffer);
  uint32_t got = storage_.read(start_ + offset, out, first);
  if (got == first && first < n) got += storage_.read(start_, out + first, n - first);
  return got;
}

uint32_t JournalPartition::write(uint32_t offset, const void* bytes, uint32_t length) {
  if (offset >= size_) return 0;
  const uint32_t n = std::min(length, size_);
  const uint32_t first = std::min(n, size_ - offset);
  const auto* in = static_cast<const uint8_t*>(bytes);
  uint32_t put = storage_.write(start_ + offset, in, first);
  if (put == first && first < n) put += storage_.write(start_, in + first, n - first);
  return put;
}

uint32_t JournalPartition::readMirror(uint32_t offset, void* destination, uint32_t length) const {
  if (offset >= size_ || mirror_.size() != size_) return 0;
  const uint32_t n = std::min(length, size_);
  const uint32_t first = std::min(n, size_ - offset);
  auto* out = static_cast<uint8_t*>(destination);
  std::memcpy(out, mirror_.data() + offset, first);
  std::memcpy(out + first, mirror_.data(), n - first);
  return n;
}

void JournalPartition::copyIntoMirror(uint32_t offset, const uint8_t* bytes, uint32_t length) {
  for (uint32_t i = 0; i < length; ++i) mirror_[(uint64_t(offset) + i) % size_] = bytes[i];
}

uint32_t JournalPartition::initBlocks() {
  writePos_ = 0;
  std::vector<uint8_t> fresh(size_, 0);
  if (read(0, fresh.data(), size_) < size_) return 0;
  mirror_ = std::move(fresh);
  parseBufferBlocks();
  findNewest();
  if (records_.empty()) return 0;
  const auto& newest = *records_[newestIndex_];
  writePos_ = uint32_t((uint64_t(newest.offset()) + newest.header().length + kHeader) % size_);
  return uint32_t(records_.size());
}

void JournalPartition::parseBufferBlocks() {
  records_.clear();
  if (size_ < kHeader || mirror_.size() != size_) return;
  std::vector<uint8_t> record;
  uint32_t position = 0;
  while (position < size_) {
    uint8_t raw[kHeader];
    readMirror(position, raw, kHeader);
    const BlockHeader h{cc::le::get32(raw), cc::le::get32(raw + 4), cc::le::get32(raw + 8)};
    // The length is bounded before it sizes the buffer, and being even it keeps the next record on
    // the 2-byte grid the search steps along.
    if (raw[0] == 'j' && isDigit(raw[1]) && isDigit(raw[2]) && isDigit(raw[3]) &&
        uint64_t(h.length) + kHeader <= size_ && h.length % 2 == 0) {
      record.resize(h.length + kHeader);
      readMirror(position, record.data(), uint32_t(record.size()));
      if (crc32(record.data() + kHeader, h.length) == h.crc) {
        records_.push_back(std::make_unique<Block>(*this, uint32_t(records_.size()), position, h));
        const uint32_t next = uint32_t((uint64_t(position) + h.length + kHeader) % size_);
        // The record reached or crossed the partition's end: at 90 with 20 data bytes in a size of
        // 100, next is 22, which was scanned before.
        if (next <= position) break;
        position = next;
        continue;
      }
    }
    position += 2;
  }
}

void JournalPartition::findNewest() {
  newestSeq_ = 0xFFFF;
  const size_t n = records_.size();
  for (size_t i = 0; i < n; ++i) {
    const uint32_t seq = sequenceOf(records_[i]->header());
    // Sequences 5, 6, 3, 4 break after 6, so 6 is the newest; 999 is followed by 0. A lone record
    // is compared with itself and so counts as newest.
    if (sequenceOf(records_[(i + 1) % n]->header()) != (seq + 1) % 1000) {
      newestSeq_ = uint16_t(seq);
      newestIndex_ = uint16_t(i);
      return;
    }
  }
  // A full cycle of sequence numbers has no gap: the record written last lies furthest on.
  if (n) {
    newestIndex_ = uint16_t(n - 1);
    newestSeq_ = uint16_t(sequenceOf(records_[n - 1]->header()));
  }
}

bool JournalPartition::startsRecordHeader(uint32_t offset) const {
  uint8_t tag[4];
  readMirror(offset, tag, 4);
  if (tag[0] != 'j' || !isDigit(tag[1]) || !isDigit(tag[2]) || !isDigit(tag[3])) return false;
  return std::any_of(records_.begin(), records_.end(), [&](const auto& r) { return r->offset() == offset; });
}

bool JournalPartition::insertBlock(uint32_t /*position*/, const void* record, uint32_t length) {
  if (length < kHeader || length % 2 != 0 || uint64_t(length) + 2 > size_) return false;
  if (!loaded()) initBlocks();
  if (!loaded()) return false;
  std::vector<uint8_t> bytes;
  // Two zero bytes shift the new record off the start of an old one and keep it on the even grid;
  // the size check above reserves them.
  if (startsRecordHeader(writePos_)) bytes.assign(2, 0);
  const auto* in = static_cast<const uint8_t*>(record);
  bytes.insert(bytes.end(), in, in + length);
  const uint32_t n = uint32_t(bytes.size());
  // A short write returns before the mirror and the write position change.
  if (write(writePos_, bytes.data(), n) < n) return false;
  copyIntoMirror(writePos_, bytes.data(), n);
  writePos_ = uint32_t((uint64_t(writePos_) + n) % size_);
  parseBufferBlocks();
  findNewest();
  return true;
}

bool JournalPartition::format() {
  if (size_ == 0) return false;
  std::vector<uint8_t> erased(size_, 0xFF);
  const bool whole = write(0, erased.data(), size_) == size_;
  // Reads the partition back, so success means that no record is found afterwards, not just that
  // the write was accepted.
  initBlocks();
  return whole && loaded() && records_.empty();
}

}  // namespace cal
