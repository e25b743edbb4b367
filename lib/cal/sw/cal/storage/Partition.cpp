/*
 * Manages an EEPROM region that fills from both ends: forward records are header then data,
 * chained upwards from the start, while reverse records have their header on top and grow
 * downwards from the end. A 0xFF marker closes either chain, and the free space lies between them.
 * initBlocks walks the chains and rebuilds the block lists from which the inserting, appending and
 * space methods compute their offsets, so run it before them. Listing, appending and erasing
 * reverse blocks throws on storages other than the control EEPROM.
 */
#include "cal/storage/Partition.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "cal/storage/Crc32.h"
#include "common/endian/LittleEndian.h"

namespace cal {

namespace {

constexpr uint32_t kHeader = 12;

BlockHeader parseHeader(const uint8_t* p) { return BlockHeader{cc::le::get32(p), cc::le::get32(p + 4), cc::le::get32(p + 8)}; }

void encodeHeader(uint8_t* p, const BlockHeader& h) {
  cc::le::put32(p, h.tag);
  cc::le::put32(p + 4, h.crc);
  cc::le::put32(p + 8, h.length);
}

std::string hexBytes(const uint8_t* p, uint32_t n) {
  static const char digits[] = "0123456789ABCDEF";
  std::string out;
  for (uint32_t i = 0; i < n; ++i) {
    out += digits[p[i] >> 4];
    out += digits[p[i] & 0xF];
  }
  return out;
}

}  // namespace

// Packs up to four characters little-endian, padding shorter text with zero bytes, so that put32
// stores them in reading order: "qrdm" becomes 0x6D647271.
uint32_t tagFromText(const char* text) {
  uint8_t b[4] = {};
  for (int i = 0; i < 4 && text[i]; ++i) b[i] = uint8_t(text[i]);
  return cc::le::get32(b);
}

// ---------------------------------------------------------------- blocks

bool IBlock::readVerified(uint8_t* buffer) {
  const BlockHeader h = header();
  const uint64_t record = uint64_t(h.length) + kHeader;
  // A record larger than the buffer is cut here, so got differs from record below and a length
  // mismatch is reported.
  const uint32_t want = uint32_t(std::min<uint64_t>(record, kVerifiedReadBufferSize));
  const uint32_t got = read(0, buffer, want);
  if (got >= kHeader && got == record) {
    std::memmove(buffer, buffer + kHeader, h.length);
    // A stored CRC of 0xFFFFFFFF counts as not recorded, so the data is accepted whatever its
    // checksum.
    if (h.crc == crc32(buffer, h.length) || h.crc == 0xFFFFFFFFu) return true;
    std::puts("CAL: Eeprom header CRC32 missmatch");
    return false;
  }
  std::puts("CAL: Eeprom Length missmatch");
  return false;
}

// Limits a request to header plus data: with 20 data bytes the record is 32 long, so 8 bytes at
// offset 30 become 2. It goes by the header kept from the scan, which writing through the block
// does not refresh.
uint32_t Block::clampToRecord(uint32_t offset, uint32_t length) const {
  const uint64_t record = uint64_t(header_.length) + kHeader;
  if (offset >= record) return 0;
  return uint32_t(std::min<uint64_t>(length, record - offset));
}

uint32_t Block::read(uint32_t offset, void* buffer, uint32_t length) {
  const uint32_t n = clampToRecord(offset, length);
  if (n == 0) return 0;
  return partition_.read(offset_ + offset, buffer, n);
}

uint32_t Block::write(uint32_t offset, const void* bytes, uint32_t length) {
  const uint32_t n = clampToRecord(offset, length);
  if (n == 0) return 0;
  return partition_.write(offset_ + offset, bytes, n);
}

// ---------------------------------------------------------------- partition

Partition::Partition(IStorage& storage, uint8_t index, uint32_t start, uint32_t size)
    : storage_(storage), index_(index), start_(start), size_(size), endOffset_(size) {
  endMarker_.fill(0xFF);
}

uint32_t Partition::read(uint32_t offset, void* buffer, uint32_t length) {
  if (offset >= size_) return 0;
  return storage_.read(start_ + offset, buffer, std::min(length, size_ - offset));
}

uint32_t Partition::write(uint32_t offset, const void* bytes, uint32_t length) {
  if (offset >= size_) return 0;
  return storage_.write(start_ + offset, bytes, std::min(length, size_ - offset));
}

uint32_t Partition::initBlocks() {
  blocks_.clear();
  endOffset_ = size_;
  uint64_t offset = 0;
  for (;;) {
    uint8_t raw[kHeader];
    if (read(uint32_t(offset), raw, kHeader) < kHeader) break;
    const BlockHeader h = parseHeader(raw);
    if (h.tag == 0xFFFFFFFFu && h.crc == 0xFFFFFFFFu) {
      endOffset_ = uint32_t(offset);
      break;
    }
    // A record that reaches or passes the partition's end stays listed, so that the content check
    // finds its length wrong; readers of it never take more than the partition holds.
    if (h.tag != 0) blocks_.push_back(std::make_unique<Block>(*this, uint32_t(blocks_.size()), uint32_t(offset), h));
    // A record with tag 0 is not listed but is still stepped over by its length. The 64-bit sum
    // keeps a huge length from wrapping back into the partition.
    const uint64_t next = offset + kHeader + h.length;
    if (next >= size_) break;
    offset = next;
    // A tail too short for a header ends the chain by itself: in a size of 100, a record with 80
    // data bytes at 0 ends at 92, leaving 8.
    if (size_ - offset < kHeader) {
      endOffset_ = uint32_t(offset);
      break;
    }
  }
  // Guarded by name because initReverseBlocks throws on other storages; on this one its read
  // errors pass on to the caller.
  if (storage_.name() == kControlEepromName) initReverseBlocks();
  return uint32_t(blocks_.size());
}

bool Partition::writeEndMarker(uint32_t offset) {
  if (offset > size_) return false;
  // Near the partition's end a shortened marker is enough, as initBlocks stops where fewer than 12
  // bytes remain.
  const uint32_t n = std::min<uint32_t>(kHeader, size_ - offset);
  if (n == 0) {
    endOffset_ = offset;
    return true;
  }
  if (write(offset, endMarker_.data(), n) != n) return false;
  endOffset_ = offset;
  return true;
}

bool Partition::format() {
  blocks_.clear();
  const bool forward = writeEndMarker(0);
  reverseBlocks_.clear();
  const bool reverse = size_ >= kHeader && write(size_ - kHeader, endMarker_.data(), kHeader) == kHeader;
  return forward && reverse;
}

// Lowest offset used by reverse blocks, summed from their lengths because they lie without gaps:
// with size 1000 and data of 20 and 8 bytes it is 1000 - 52 = 948. Without blocks it equals size_.
uint64_t Partition::reverseBottom() const {
  uint64_t used = 0;
  for (const auto& b : reverseBlocks_) used += uint64_t(b->header().length) + kHeader;
  return used > size_ ? 0 : size_ - used;
}

// Charges a marker just for the kinds of block present. Size 1000, forward blocks ending at 100
// and one reverse block with 28 data bytes give 1000 - 100 - 40 - 24 = 836; without the reverse
// block it is 888.
uint32_t Partition::freeSpace() {
  int64_t free = int64_t(size_) - int64_t(endOffset_);
  for (const auto& b : reverseBlocks_) free -= int64_t(b->header().length) + kHeader;
  if (!reverseBlocks_.empty()) free -= kHeader;
  if (!blocks_.empty()) free -= kHeader;
  return free > 0 ? uint32_t(free) : 0;
}

uint32_t Partition::room() const {
  // Forward end marker at endOffset, reverse terminator right below the lowest reverse block.
  const int64_t free = int64_t(reverseBottom()) - kHeader - (int64_t(endOffset_) + kHeader);
  return free > 0 ? uint32_t(free) : 0;
}

// Writes the record, whose length includes the 12-byte header, and ends the chain right behind it.
// The block formerly at that position and those after it drop out, which is why their space counts
// as room. Once writing has started, the list is rebuilt and earlier block pointers become
// invalid.
bool Partition::insertBlock(uint32_t position, const void* record, uint32_t length) {
  const uint32_t count = uint32_t(blocks_.size());
  if (position > count) return false;
  uint32_t place;
  uint32_t room = 0;
  if (position == 0) {
    place = 0;
    room = count ? endOffset_ : 0;
  } else if (position < count) {
    place = blocks_[position]->offset();
    room = endOffset_ - place;
  } else {
    place = endOffset_;
  }
  if (room < length && freeSpace() < length - room) return false;
  // The new end marker must stay clear of the reverse blocks.
  if (uint64_t(place) + length + kHeader > reverseBottom() - std::min<uint64_t>(reverseBottom(), kHeader)) return false;
  if (write(place, record, length) == length && writeEndMarker(place + length)) {
    initBlocks();
    return true;
  }
  // Cuts the chain at the unfinished record so that the scan does not take it for a block.
  writeEndMarker(place);
  initBlocks();
  return false;
}

bool Partition::insertBlockAndRelocateNextBlocks(uint32_t position, const void* record, uint32_t length) {
  const uint32_t count = uint32_t(blocks_.size());
  if (position > count) return false;
  if (position == count) {
    if (freeSpace() < length) return false;
  } else {
    const uint64_t old = uint64_t(blocks_[position]->header().length) + kHeader;
    if (length > old && freeSpace() < length - old) return false;
  }
  std::vector<std::vector<uint8_t>> records;
  const auto* bytes = static_cast<const uint8_t*>(record);
  records.emplace_back(bytes, bytes + length);
  // The followers go into RAM before the first insertBlock, because that call ends the chain
  // behind what it writes. The block now at position is among them and moves up one place.
  for (uint32_t i = position; i < count; ++i) {
    const uint64_t n = uint64_t(blocks_[i]->header().length) + kHeader;
    // A damaged record longer than what follows it in the partition is not read (nor allocated).
    if (blocks_[i]->offset() + n > size_) return false;
    std::vector<uint8_t> r(n);
    if (blocks_[i]->read(0, r.data(), n) != n) return false;
    records.push_back(std::move(r));
  }
  bool ok = false;
  for (size_t i = 0; i < records.size(); ++i) {
    ok = insertBlock(position + uint32_t(i), records[i].data(), uint32_t(records[i].size()));
    if (!ok) break;
  }
  return ok;
}

// ---------------------------------------------------------------- reverse blocks, partition side

void Partition::checkReverseBlocksSupported() const {
  if (storage_.name() != kControlEepromName)
    throw std::runtime_error("Operation not supported for " + storage_.name() + " EEPROM");
}

ReverseBlockList& Partition::reverseBlocks() {
  checkReverseBlocksSupported();
  return reverseBlocks_;
}

// Walks down from the partition's end, with top just past the current header. With size 1000 and
// 20 data bytes, the header is at 988, the data starts at 968 and the next header is read at 956.
// A tag other than "qrdm", such as the terminator's, ends the walk.
uint32_t Partition::initReverseBlocks() {
  checkReverseBlocksSupported();
  reverseBlocks_.clear();
  const uint32_t qrdm = tagFromText(kValueBlockTag);
  uint8_t raw[kHeader] = {};
  uint32_t n = size_ >= kHeader ? read(size_ - kHeader, raw, kHeader) : 0;
  if (n < kHeader)
    throw std::runtime_error("1st Read failed!, read " + std::to_string(n) + " bytes, expected 12 bytes. dbgdata: " +
                             hexBytes(raw, n));
  BlockHeader h = parseHeader(raw);
  uint64_t top = size_;
  while (h.tag == qrdm) {
    // Data that would lie below the partition start is damage: the scan stops there.
    if (top < uint64_t(h.length) + kHeader) break;
    reverseBlocks_.push_back(
        std::make_unique<ReverseBlock>(*this, h, uint32_t(top), uint32_t(reverseBlocks_.size())));
    const uint64_t bottom = top - kHeader - h.length;
    if (bottom < kHeader) break;
    n = read(uint32_t(bottom - kHeader), raw, kHeader);
    if (n < kHeader)
      throw std::runtime_error("2nd Read failed!, read " + std::to_string(n) +
                               " bytes, expected 12 bytes. Loop index is " +
                               std::to_string(reverseBlocks_.size() - 1) + " dbgdata: " + hexBytes(raw, n));
    h = parseHeader(raw);
    top = bottom;
  }
  return uint32_t(reverseBlocks_.size());
}

// Finds its place from the listed lengths, so a new block must be listed, or a changed size_
// stored, before the call.
bool Partition::writeReverseTerminator() {
  const uint64_t bottom = reverseBottom();
  if (bottom < kHeader) return false;
  return write(uint32_t(bottom - kHeader), endMarker_.data(), kHeader) == kHeader;
}

bool Partition::appendReverseBlock(const std::string& tag, const std::vector<uint8_t>& data) {
  checkReverseBlocksSupported();
  // The scan knows only this tag: a block under any other would vanish at the next scan.
  if (tag.size() < 4 || tag.compare(0, 4, kValueBlockTag) != 0)
    throw std::invalid_argument("Reverse block tag must be \"qrdm\", not \"" + tag + "\"");
  const uint32_t top = uint32_t(reverseBottom());
  // The CRC starts as the not-recorded value; updateCrc replaces it with the checksum of the
  // stored data.
  BlockHeader h{tagFromText(tag.c_str()), 0xFFFFFFFFu, uint32_t(data.size())};
  if (freeSpace() < uint64_t(h.length) + kHeader || room() < uint64_t(h.length) + kHeader)
    throw OutOfFreeSpace("Not enough space left on storage to create reverse block!");
  const uint32_t bottom = top - kHeader - h.length;
  // Data goes first: the old terminator sits where the new header will go and keeps the chain
  // closed if this write fails.
  if (!data.empty() && write(bottom, data.data(), h.length) != h.length) throw WriteFailed("Write did not succeed!");
  uint8_t raw[kHeader];
  encodeHeader(raw, h);
  if (write(top - kHeader, raw, kHeader) != kHeader) throw WriteFailed("Write did not succeed!");
  reverseBlocks_.push_back(std::make_unique<ReverseBlock>(*this, h, top, uint32_t(reverseBlocks_.size())));
  return writeReverseTerminator();
}

bool Partition::eraseReverseBlocks() {
  checkReverseBlocksSupported();
  reverseBlocks_.clear();
  return size_ >= kHeader && write(size_ - kHeader, endMarker_.data(), kHeader) == kHeader;
}

// ---------------------------------------------------------------- reverse blocks, block side

std::vector<uint8_t> ReverseBlock::data() {
  std::vector<uint8_t> out(size_, 0);
  if (size_) partition_.read(bottom(), out.data(), size_);
  return out;
}

uint32_t ReverseBlock::crc() {
  if (size_ == 0) return 0xFFFFFFFFu;
  const auto d = data();
  return crc32(d.data(), d.size());
}

std::string ReverseBlock::tag() const {
  uint8_t b[4];
  cc::le::put32(b, tag_);
  return std::string(reinterpret_cast<const char*>(b), 4);
}

// Here offset counts up from the lowest byte, so data comes first and the header last: with 20
// data bytes, the header is at 20 to 31.
uint32_t ReverseBlock::read(uint32_t offset, void* buffer, uint32_t length) {
  const uint64_t record = uint64_t(size_) + kHeader;
  if (offset >= record) return 0;
  return partition_.read(bottom() + offset, buffer, uint32_t(std::min<uint64_t>(length, record - offset)));
}

// With top 1000, offset 4 and length 4 fill 984 to 987, the last four data bytes; a length above
// offset would run into the header. The stored CRC is left as it was, so call updateCrc
// afterwards.
uint32_t ReverseBlock::write(uint32_t offset, const void* bytes, uint32_t length) {
  // offset counts down from the header; the bytes must land inside the data.
  if (length > offset || offset > size_) throw OutOfFreeSpace("Not enough space in block!");
  return partition_.write(top_ - kHeader - offset, bytes, length);
}

void ReverseBlock::writeOrThrow(uint32_t offset, const void* bytes, uint32_t length, const char* what) {
  if (partition_.write(offset, bytes, length) != length) throw WriteFailed(what);
}

// Returns the number of header bytes written, not the CRC.
uint32_t ReverseBlock::updateCrc() {
  crc_ = crc();
  uint8_t raw[kHeader];
  encodeHeader(raw, header());
  writeOrThrow(top_ - kHeader, raw, kHeader, "Write failed!");
  return kHeader;
}

// A positive distance moves the blocks below this one to lower offsets, a negative one to higher
// offsets. Returns false when there are none below. The terminator stays where it was, so callers
// rewrite it.
bool ReverseBlock::relocateNextBlocks(int16_t distance) {
  auto& list = partition_.reverseBlocks();
  const size_t first = index_ + 1;
  if (first >= list.size()) return false;
  // Moving down starts with the lowest block, moving up with the nearest, so nothing not yet
  // moved is overwritten.
  const bool down = distance > 0;
  for (size_t k = 0; k < list.size() - first; ++k) {
    auto& b = list[down ? list.size() - 1 - k : first + k];
    const uint32_t n = b->header().length + kHeader;
    std::vector<uint8_t> record(n);
    // Must come before setTop, since read finds the record through its top.
    b->read(0, record.data(), n);
    b->setTop(uint32_t(int64_t(b->top()) - distance));
    if (partition_.write(b->top() - n, record.data(), n) != n) throw WriteFailed("Relocating block failed!");
  }
  return true;
}

void ReverseBlock::append(const std::vector<uint8_t>& bytes) {
  if (bytes.empty()) return;
  const uint64_t n = bytes.size();
  if (n > 32767 || n > partition_.room())
    throw OutOfFreeSpace("Not enough space left on storage to append to reverse block!");
  // Old data then new bytes, in reading order: the whole data moves down by n.
  std::vector<uint8_t> all = data();
  all.insert(all.end(), bytes.begin(), bytes.end());
  // The header stays in place, so longer data grows down into the next block, which has to make
  // way first. With top 1000, adding 8 bytes to 20 moves the data start from 968 to 960.
  relocateNextBlocks(int16_t(n));
  writeOrThrow(top_ - kHeader - uint32_t(all.size()), all.data(), uint32_t(all.size()), "Append data failed!");
  size_ = uint32_t(all.size());
  crc_ = crc32(all.data(), all.size());
  uint8_t field[4];
  cc::le::put32(field, size_);
  writeOrThrow(top_ - 4, field, 4, "Write size failed!");
  cc::le::put32(field, crc_);
  writeOrThrow(top_ - 8, field, 4, "Write crc failed!");
  if (!partition_.writeReverseTerminator()) throw WriteFailed("Write terminator failed!");
}

// Replaces the whole data. It returns false before anything is written, when the size change is
// out of range or does not fit; a failure while writing throws WriteFailed.
bool ReverseBlock::update(const std::vector<uint8_t>& bytes) {
  const int64_t growth64 = int64_t(bytes.size()) - int64_t(size_);
  if (growth64 > 32767 || growth64 < -32767) return false;
  const auto growth = int16_t(growth64);
  const BlockHeader h{tag_, crc32(bytes.data(), bytes.size()), uint32_t(bytes.size())};
  std::vector<uint8_t> buffer(bytes);
  buffer.resize(bytes.size() + kHeader);
  encodeHeader(buffer.data() + bytes.size(), h);
  uint32_t writeLength = uint32_t(buffer.size());
  if (growth > 0) {
    if (partition_.room() < uint32_t(growth) || partition_.freeSpace() < uint32_t(growth)) return false;
    if (relocateNextBlocks(growth)) {
      uint8_t field[4];
      cc::le::put32(field, h.length);
      writeOrThrow(top_ - 4, field, 4, "Updating size failed!");
      // The length is already stored and is the buffer's last field, so the write below can stop
      // short of it.
      writeLength -= 4;
    }
  }
  writeOrThrow(top_ - kHeader - h.length, buffer.data(), writeLength, "Updating header and data failed!");
  // Shrinking moves the blocks after the write, since they take over the old low end of the data.
  // From 20 to 12 bytes with top 1000, the next block's top goes from 968 to 976.
  if (growth < 0) relocateNextBlocks(growth);
  crc_ = h.crc;
  size_ = h.length;
  if (growth == 0) return true;
  if (!partition_.writeReverseTerminator()) throw WriteFailed("Updating terminator failed!");
  return true;
}

}  // namespace cal
