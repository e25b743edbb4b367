/*
 * Looks up single values by id in those blocks of partition 0 that carry the tag kValueBlockTag,
 * and checks that these blocks verify. A block's data is a chain of records: a 4-byte
 * little-endian id, a type byte, a 16-bit size at offset 6 for sized types, and the value from
 * offset 8. CalEepromGetValueById() walks the blocks and findInBlock() the records in each.
 */
#include "cal/storage/EepromValues.h"

#include <cstdio>
#include <algorithm>
#include <cstring>
#include <vector>

#include "common/endian/LittleEndian.h"

// While this is null, each lookup returns 0.
cal::IStorage* calEepromStorage = nullptr;

namespace {

constexpr uint8_t kTypeText = 16;
constexpr uint8_t kTypeSized = 21;

// Value size of a fixed-size type; 0 for text, sized and invalid types.
uint32_t fixedSize(uint8_t type) {
  switch (type) {
    case 1: case 2: case 6: case 17: return 1;
    case 3: case 7: case 18: return 2;
    case 4: case 8: case 10: case 12: case 13: case 14: case 15: case 19: return 4;
    case 5: case 9: case 11: case 20: return 8;
    default: return 0;
  }
}

bool validType(uint8_t type) { return type >= 1 && type <= 21; }

// Abandon ends the search of one block only: the caller tests for Found and otherwise goes on to
// the next block.
enum class Lookup { Found, NotHere, Abandon };

// Searches one verified block's data; every step stays inside its length.
Lookup findInBlock(const uint8_t* data, uint32_t dataLength, uint32_t id, void* destination, uint32_t length) {
  uint64_t offset = 0;
  while (offset + 8 <= dataLength) {
    const uint8_t* rec = data + offset;
    const bool match = cc::le::get32(rec) == id;
    const uint8_t type = rec[4];
    const uint64_t value = offset + 8;
    if (match && !validType(type)) {
      std::puts("CAL ERROR: Data type not valid.");
      return Lookup::Abandon;
    }
    uint64_t size;
    if (type == kTypeText) {
      const void* nul = std::memchr(data + value, 0, dataLength - value);
      if (!nul) {
        if (!match) return Lookup::NotHere;
        std::puts("CAL ERROR: Null-terminator not found.");
        return Lookup::Abandon;
      }
      size = static_cast<const uint8_t*>(nul) - (data + value) + 1;
    } else if (type == kTypeSized || !validType(type)) {
      // A record of unknown type with another id is stepped over by its size field, so the records
      // behind it stay reachable.
      size = cc::le::get16(rec + 6);
    } else {
      size = fixedSize(type);
    }
    // A record cut off by the end of the data holds nothing that can be handed out.
    if (value + size > dataLength) return Lookup::NotHere;
    if (match) {
      if (type == kTypeText && length < size) {
        std::puts("CAL ERROR: Null-terminator not found.");
        return Lookup::Abandon;
      }
      // Never more than the record holds: the rest of the caller's bytes are zero.
      const uint32_t copied = uint32_t(std::min<uint64_t>(length, size));
      // A 4-byte value read into 8 bytes is followed by 4 zeros; an 8-byte value read into 4 gives
      // its first 4.
      std::memcpy(destination, data + value, copied);
      std::memset(static_cast<uint8_t*>(destination) + copied, 0, length - copied);
      return Lookup::Found;
    }
    // Records start at even offsets: a 3-byte value at 8 ends at 11, and the next record begins at
    // 12.
    offset = (value + size + 1) & ~uint64_t(1);
  }
  return Lookup::NotHere;
}

}  // namespace

// Returns 1 on success and 0 otherwise. Blocks that fail verification are skipped, and a
// std::exception becomes 0 so that it does not reach C callers.
extern "C" int CalEepromGetValueById(uint32_t id, void* destination, uint32_t length) {
  if (!calEepromStorage || !destination || calEepromStorage->partitions().empty()) return 0;
  const uint32_t qrdm = cal::tagFromText(cal::kValueBlockTag);
  try {
    for (const auto& block : calEepromStorage->partitions()[0]->blocks()) {
      if (block->header().tag != qrdm) continue;
      std::vector<uint8_t> buffer(cal::kVerifiedReadBufferSize, 0);
      if (!block->readVerified(buffer.data())) continue;
      const uint32_t dataLength = std::min(block->header().length, cal::kVerifiedReadBufferSize);
      if (findInBlock(buffer.data(), dataLength, id, destination, length) == Lookup::Found) return 1;
    }
  } catch (const std::exception&) {
  }
  return 0;
}

namespace cal {

// Unlike the lookup, one block that fails verification makes this false; having no block with the
// tag counts as valid.
bool eepromContentValid(IStorage& storage) {
  if (storage.partitions().empty()) return false;
  const uint32_t qrdm = tagFromText(kValueBlockTag);
  for (const auto& block : storage.partitions()[0]->blocks()) {
    if (block->header().tag != qrdm) continue;
    std::vector<uint8_t> buffer(kVerifiedReadBufferSize, 0);
    if (!block->readVerified(buffer.data())) return false;
  }
  return true;
}

}  // namespace cal
