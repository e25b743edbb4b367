// An EEPROM image from the fuzzer: locator, partitions, forward and reverse blocks, journal and
// value records are all read as start-up and the product information would read them, then a
// record goes into the journal.
#include <cstdio>
#include <cstring>

#include "cal/storage/Crc32.h"
#include "cal/storage/JournalPartition.h"
#include "common/endian/LittleEndian.h"
#include "support/mem_storage.h"

namespace {

constexpr uint32_t kHeader = 12;

void fixCrc(std::vector<uint8_t>& image, uint64_t header, uint64_t data, uint32_t length) {
  if (data + length > image.size() || header + kHeader > image.size()) return;
  cc::le::put32(&image[header + 4], cal::crc32(&image[data], length));
}

// Makes the checksums of the image's records right again, so that mutated records reach their
// readers instead of stopping at a checksum: forward blocks from each partition's start, reverse
// blocks from its end, and in the journal partition every record header at an even offset that does
// not wrap.
void reseal(std::vector<uint8_t>& image) {
  const uint32_t capacity = uint32_t(image.size());
  if (image[0] != 'P' || image[1] != 'L' || image[2] == 0 || 4u + 4u * image[2] > capacity) return;
  const uint32_t n = image[2];
  for (uint32_t i = 0; i < n; ++i) {
    const uint64_t start = cc::le::get32(&image[4 + 4 * i]);
    const uint64_t end = i + 1 < n ? cc::le::get32(&image[4 + 4 * (i + 1)]) : capacity;
    if (start >= end || end > capacity || end - start < kHeader) return;
    if (i == 2) {
      for (uint64_t at = start; at + kHeader <= end; at += 2) {
        const uint32_t length = cc::le::get32(&image[at + 8]);
        if (image[at] == 'j' && at + kHeader + length <= end) fixCrc(image, at, at + kHeader, length);
      }
      continue;
    }
    for (uint64_t at = start; at + kHeader <= end;) {
      const uint32_t length = cc::le::get32(&image[at + 8]);
      if (cc::le::get32(&image[at]) == 0xFFFFFFFFu || at + kHeader + length > end) break;
      fixCrc(image, at, at + kHeader, length);
      at += kHeader + length;
    }
    for (uint64_t top = end; top >= start + kHeader;) {
      const uint64_t header = top - kHeader;
      const uint32_t length = cc::le::get32(&image[header + 8]);
      if (std::memcmp(&image[header], "qrdm", 4) != 0 || header < start + length) break;
      fixCrc(image, header, header - length, length);
      top = header - length;
    }
  }
}

}  // namespace

// The input is the image; odd-sized inputs get fresh checksums, and the last 16 bytes are also the
// data of a record written into the journal.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<uint8_t> image(16384, 0xFF);
  std::copy_n(data, std::min(size, image.size()), image.begin());
  if (size % 2) reseal(image);
  cal_test::MemStorage storage(image);
  try {
    cal_test::walkImage(storage);
  } catch (const std::runtime_error&) {
    // Only a short device read may throw (the reverse-block scan); a RAM image never reads short.
    std::abort();
  }
  if (storage.partitions().size() > 2 && size >= 16) {
    auto& journal = static_cast<cal::JournalPartition&>(*storage.partitions()[2]);
    std::vector<uint8_t> record(kHeader + 16);
    const unsigned seq = (journal.newestSeq() + 1u) % 1000u;
    record[0] = 'j', record[1] = uint8_t('0' + seq / 100), record[2] = uint8_t('0' + seq / 10 % 10);
    record[3] = uint8_t('0' + seq % 10);
    std::copy_n(data + size - 16, 16, record.begin() + kHeader);
    cc::le::put32(&record[4], cal::crc32(&record[kHeader], 16));
    cc::le::put32(&record[8], 16);
    journal.insertBlock(0, record.data(), uint32_t(record.size()));
  }
  return 0;
}
