/*
 * Divides one linear memory into partitions and rearranges them. A locator at address 0 holds a
 * 4-byte head and one little-endian start address per partition; sizes are not stored but follow
 * from the next start or the capacity. A move or resize keeps a fixed order: check the sizes, copy
 * blocks to RAM, write the locator, blank the partitions, rebuild the objects with
 * initPartitions(), insert the blocks again. Partition 1 takes whatever space the others leave, so
 * the partitions together fill the memory.
 */
#include "cal/storage/Storage.h"

#include <numeric>

#include "common/endian/LittleEndian.h"
#include "cal/storage/JournalPartition.h"
#include "cal/storage/Partition.h"

namespace cal {

namespace {

constexpr uint32_t kHeader = 12;
constexpr uint8_t kJournalIndex = 2;

uint64_t sum(const std::vector<uint32_t>& v, size_t count) {
  uint64_t s = 0;
  for (size_t i = 0; i < count && i < v.size(); ++i) s += v[i];
  return s;
}

}  // namespace

// The locator costs 4 bytes plus 4 per loaded partition: capacity 1024 with three partitions
// leaves 1008.
uint32_t Storage::partitionSpace() const { return capacity_ - 4 - 4 * uint32_t(partitions_.size()); }

std::vector<uint32_t> Storage::currentSizes() const {
  std::vector<uint32_t> sizes;
  for (const auto& p : partitions_) sizes.push_back(p->size());
  return sizes;
}

// Accepts sizes that fit, even with space left over; sizesFillStorage() demands the exact sum.
// Entries beyond count are ignored, and an empty vector fails even for count 0.
bool Storage::checkPartitionSizes(uint32_t count, std::vector<uint32_t> sizes) const {
  if (sizes.empty() || sizes.size() < count) return false;
  if (count == 0) return true;
  // Largest size possible when the other partitions have the minimum of 12 bytes: 4 + 4 * count
  // for the locator plus 12 * (count - 1) makes 16 * count - 8, so capacity - 40 for three. Signed
  // arithmetic lets a tiny capacity give a negative limit instead of wrapping.
  const int64_t largest = int64_t(capacity_) - 16 * int64_t(count) + 8;
  for (uint32_t i = 0; i < count; ++i)
    if (sizes[i] < kHeader || int64_t(sizes[i]) > largest) return false;
  return int64_t(sum(sizes, count)) <= int64_t(capacity_) - 4 - 4 * int64_t(count);
}

bool Storage::sizesFillStorage(uint32_t count, std::vector<uint32_t> sizes) const {
  if (sizes.empty() || sizes.size() < count) return false;
  return int64_t(sum(sizes, count)) == int64_t(capacity_) - 4 - 4 * int64_t(count);
}

// Lays the partitions end to end behind the locator: sizes {100, 708, 200} start at 16, 116 and
// 824 and end at 1024.
std::vector<uint32_t> Storage::sizesToStartAddresses(const std::vector<uint32_t>& sizes) const {
  std::vector<uint32_t> starts;
  uint32_t next = 4 + 4 * uint32_t(uint8_t(sizes.size()));
  for (uint32_t s : sizes) {
    starts.push_back(next);
    next += s;
  }
  return starts;
}

bool Storage::writePartLocator(const std::vector<uint32_t>& starts) {
  const uint8_t head[4] = {'P', 'L', uint8_t(starts.size()), 0};
  if (write(0, head, 4) != 4) return false;
  if (starts.empty()) return true;
  std::vector<uint8_t> raw(4 * starts.size());
  for (size_t i = 0; i < starts.size(); ++i) cc::le::put32(&raw[4 * i], starts[i]);
  return write(4, raw.data(), uint32_t(raw.size())) == raw.size();
}

// Gives partition 1, or a lone partition 0, all space the others leave; its passed value is
// ignored. With capacity 1024 and {100, 5, 200}, need is 300 + 12 + 4 = 316, so sizes[1] becomes
// 708. The result can be as small as 0, which is why callers run checkPartitionSizes() afterwards.
bool Storage::extendSizes(std::vector<uint32_t>& sizes) const {
  if (sizes.empty()) return false;
  const size_t target = sizes.size() >= 2 ? 1 : 0;
  const uint64_t need = sum(sizes, sizes.size()) - sizes[target] + 4 * uint64_t(sizes.size()) + 4;
  if (need > capacity_) return false;
  sizes[target] = uint32_t(capacity_ - need);
  return true;
}

// Partition 2 is erased in full, the others only in their first and last 12 bytes; what lies
// between keeps its old content. Needs size >= 12, which checkPartitionSizes() ensures, or the
// second write would begin below the partition.
void Storage::makeEmptyPartition(uint8_t index, uint32_t start, uint32_t size) {
  if (index == kJournalIndex) {
    std::vector<uint8_t> erased(size, 0xFF);
    write(start, erased.data(), size);
    return;
  }
  const std::vector<uint8_t> marker(kHeader, 0xFF);
  write(start, marker.data(), kHeader);
  write(start + size - kHeader, marker.data(), kHeader);
}

// Destroys the old partition objects before reading the locator, so references to them end here.
// An unreadable or rejected locator leaves the list empty.
PartitionList& Storage::initPartitions(bool skipBlockScan) {
  partitions_.clear();
  uint8_t head[4];
  if (read(0, head, 4) < 4 || head[0] != 'P' || head[1] != 'L' || head[2] == 0) return partitions_;
  const uint32_t n = head[2];
  std::vector<uint8_t> raw(4 * n);
  if (read(4, raw.data(), 4 * n) < 4 * n) return partitions_;
  std::vector<uint32_t> starts(n);
  for (uint32_t i = 0; i < n; ++i) starts[i] = cc::le::get32(&raw[4 * i]);
  // Starts must lie after the locator, rise strictly and leave every partition room for a
  // 12-byte header; anything else would give overlapping or wrapping partitions.
  for (uint32_t i = 0; i < n; ++i) {
    const uint64_t end = i + 1 < n ? starts[i + 1] : capacity_;
    // The 64-bit sum keeps start + 12 from wrapping. All starts pass this test before the first
    // object is built, so no size computed below is under 12.
    const bool bad = starts[i] > capacity_ || (i == 0 && starts[i] < 4 + 4 * n) || end < uint64_t(starts[i]) + kHeader;
    if (bad) {
      storageLog("initPartitions: PL start addresses exceed capacity or overlap");
      return partitions_;
    }
  }
  for (uint32_t i = 0; i < n; ++i) {
    const uint32_t size = (i + 1 < n ? starts[i + 1] : capacity_) - starts[i];
    if (i == kJournalIndex) {
      partitions_.push_back(std::make_unique<JournalPartition>(*this, uint8_t(i), starts[i], size));
    } else {
      auto p = std::make_unique<Partition>(*this, uint8_t(i), starts[i], size);
      if (!skipBlockScan) p->initBlocks();
      partitions_.push_back(std::move(p));
    }
  }
  return partitions_;
}

// Discards the old blocks. The sizes must be valid as passed, so a 0 for partition 1 is refused
// although extendSizes() would replace it. A refusal by the checks empties the list in RAM but
// leaves the stored locator as it was.
PartitionList& Storage::createPartitions(std::vector<uint32_t> sizes) {
  const auto fail = [this]() -> PartitionList& {
    partitions_.clear();
    return partitions_;
  };
  const uint32_t count = uint32_t(sizes.size());
  if (!isValidPartitionCount(count) || !checkPartitionSizes(count, sizes)) return fail();
  std::vector<uint32_t> extended = sizes;
  if (!extendSizes(extended) || !checkPartitionSizes(count, extended) || !sizesFillStorage(count, extended))
    return fail();
  const auto starts = sizesToStartAddresses(extended);
  if (!writePartLocator(starts)) return fail();
  // Blank first, because initPartitions(false) scans for blocks and would otherwise meet leftovers
  // of the former layout.
  for (uint32_t i = 0; i < count; ++i) makeEmptyPartition(uint8_t(i), starts[i], extended[i]);
  return initPartitions(false);
}

// Returns how many partitions were copied completely. Unknown indexes and partitions with an
// unreadable block are skipped, so callers compare the result with the number of indexes.
uint8_t Storage::createBlockDumps(const std::vector<uint8_t>& indexes, std::vector<BlockDump>& dumps) {
  uint8_t made = 0;
  for (uint8_t index : indexes) {
    if (index >= partitions_.size()) continue;
    IPartition& p = *partitions_[index];
    BlockDump dump;
    dump.partitionIndex = index;
    bool complete = true;
    for (const auto& b : p.blocks()) {
      const uint32_t n = b->header().length + kHeader;
      std::vector<uint8_t> record(n, 0);
      // A block that cannot be read whole would be restored as garbage: no dump at all.
      if (b->read(0, record.data(), n) != n) {
        complete = false;
        break;
      }
      dump.requiredSize += n;
      dump.forwardBlocks.push_back(std::move(record));
    }
    if (!complete) continue;
    // Room for the end marker. Forward blocks of length 100 and 50 need 112 + 62 + 12 = 186 bytes;
    // without forward blocks nothing is added.
    if (!dump.forwardBlocks.empty()) dump.requiredSize += kHeader;
    if (hasReverseBlocks(p)) {
      for (const auto& r : p.reverseBlocks()) {
        dump.reverseBlocks.emplace_back(r->tag(), r->data());
        dump.requiredSize += r->header().length + kHeader;
      }
      // The top marker or the terminator below the lowest block is always there.
      dump.requiredSize += kHeader;
    }
    dumps.push_back(std::move(dump));
    ++made;
  }
  return made;
}

// Runs after initPartitions(), when partitions_ describes the new layout with blank partitions.
// Indexes without a partition or dump are not counted.
uint8_t Storage::restoreBlockDumps(const std::vector<uint8_t>& indexes, const std::vector<BlockDump>& dumps) {
  uint8_t count = 0;
  for (uint8_t index : indexes) {
    if (index >= partitions_.size()) continue;
    const BlockDump* dump = nullptr;
    for (const auto& d : dumps)
      if (d.partitionIndex == index) {
        dump = &d;
        break;
      }
    if (!dump) continue;
    IPartition& p = *partitions_[index];
    bool ok = true;
    uint32_t position = 0;
    uint64_t written = 0;
    for (const auto& record : dump->forwardBlocks) {
      if (!p.insertBlock(position++, record.data(), uint32_t(record.size()))) {
        ok = false;
        break;
      }
      written += record.size();
    }
    if (!ok) continue;
    // written is the offset just behind the last inserted record, or 0 when there was none.
    p.writeEndMarker(uint32_t(written));
    if (hasReverseBlocks(p)) {
      for (const auto& [tag, data] : dump->reverseBlocks) p.appendReverseBlock(tag, data);
      for (auto& r : p.reverseBlocks()) r->updateCrc();
    }
    ++count;
  }
  return count;
}

// indexes names the partitions whose blocks are carried over; every partition is blanked, so one
// left out ends up empty. Partitions keep their index across the move, which is how each dump
// finds its place.
bool Storage::movePartitions(std::vector<uint32_t>& sizes, const std::vector<uint8_t>& indexes) {
  if (!extendSizes(sizes)) {
    storageLog("movePartitions: other size error (extendSizes() failed)");
    return false;
  }
  const uint32_t count = uint32_t(sizes.size());
  if (!isValidPartitionCount(count) || !checkPartitionSizes(count, sizes) || !sizesFillStorage(count, sizes)) {
    storageLog("movePartitions: partition count or size error");
    return false;
  }
  // Dump while the old partition objects still exist and nothing is written, so a failure here
  // leaves the memory untouched.
  std::vector<BlockDump> dumps;
  if (createBlockDumps(indexes, dumps) != indexes.size()) {
    storageLog("movePartitions: error dumping blocks of partitions");
    return false;
  }
  const auto starts = sizesToStartAddresses(sizes);
  if (!writePartLocator(starts)) {
    storageLog("movePartitions: writePartLocator() error");
    return false;
  }
  for (uint32_t i = 0; i < count; ++i) makeEmptyPartition(uint8_t(i), starts[i], sizes[i]);
  initPartitions(false);
  if (restoreBlockDumps(indexes, dumps) != indexes.size()) {
    storageLog("movePartitions: error restoring blocks");
    return false;
  }
  return true;
}

// Partition 1 absorbs the difference: at capacity 1024, resizing partition 2 of {100, 708, 200} to
// 300 gives {100, 608, 300} with starts 16, 116 and 724.
bool Storage::resizePartition(uint8_t index, uint32_t size) {
  const auto fail = [](const std::string& text) {
    storageLog("resizePartition" + text);
    return false;
  };
  if (index >= partitions_.size()) return fail(": partition does not exist");
  if (index == 1)
    return fail(": global partition cannot be directly resized, only indirectly by resizing some other partition");
  std::vector<uint32_t> sizes = currentSizes();
  if (sizes[index] == size) return fail(": resizing to current size");
  sizes[index] = size;
  if (!extendSizes(sizes)) return fail(": size error (extendSizes() failed)");
  const uint32_t count = uint32_t(sizes.size());
  if (!checkPartitionSizes(count, sizes) || !sizesFillStorage(count, sizes)) return fail(": invalid size");
  std::vector<uint8_t> affected;
  // Resizing partition 2 leaves partition 0 in place, so it is neither dumped nor blanked;
  // resizing partition 0 shifts everything behind it.
  for (uint32_t i = index == 0 ? 0 : 1; i < count; ++i) affected.push_back(uint8_t(i));
  std::vector<BlockDump> dumps;
  if (createBlockDumps(affected, dumps) < affected.size())
    return fail(": error dumping blocks of partitions to be resized/moved");
  // Last check before the first write: blocks that would not fit again stop the resize while the
  // old layout is intact.
  for (const auto& d : dumps)
    if (sizes[d.partitionIndex] < d.requiredSize)
      return fail(": new size of partition is too small to fit all existing blocks (new size = " +
                  std::to_string(sizes[d.partitionIndex]) + ", required = " + std::to_string(d.requiredSize) + ")");
  const auto starts = sizesToStartAddresses(sizes);
  if (!writePartLocator(starts)) {
    partitions_.clear();
    return fail(": writePartLocator() error");
  }
  for (uint8_t i : affected) makeEmptyPartition(i, starts[i], sizes[i]);
  initPartitions(false);
  if (restoreBlockDumps(affected, dumps) != affected.size())
    return fail(": error restoring blocks after resize operation");
  return true;
}

// Takes the space from partition 1. Only 0 and 1 are listed for movePartitions(), so the new
// partition starts out erased.
bool Storage::addPartition(uint8_t index, uint32_t size) {
  if (index != 2 || partitions_.size() != 2) {
    storageLog("addPartition: currently only supporting adding journal to local+global partitioned EEPROM");
    return false;
  }
  // The 4 extra bytes are the new start address in the locator, which also comes out of partition
  // 1.
  if (partitions_[1]->freeSpace() < uint64_t(size) + 4) {
    storageLog("addPartition: size of partition to add is too large");
    return false;
  }
  std::vector<uint32_t> sizes{partitions_[0]->size(), partitions_[1]->size(), size};
  if (!movePartitions(sizes, {0, 1})) {
    storageLog("addPartition: error while moving partition data");
    return false;
  }
  return true;
}

// Drops partition 2 with its content; extendSizes() hands its bytes and its 4 locator bytes to
// partition 1.
bool Storage::removePartition(uint8_t index) {
  if (index != 2 || partitions_.size() != 3) {
    storageLog("removePartition: currently only supporting removing journal partition");
    return false;
  }
  std::vector<uint32_t> sizes;
  std::vector<uint8_t> indexes;
  for (const auto& p : partitions_)
    if (p->index() != 2) {
      sizes.push_back(p->size());
      indexes.push_back(p->index());
    }
  if (!movePartitions(sizes, indexes)) {
    storageLog("removePartition: error while moving partition data");
    return false;
  }
  return true;
}

}  // namespace cal
