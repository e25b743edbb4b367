// An EEPROM image from the fuzzer: locator, partitions, forward and reverse blocks, journal and
// value records are all read as start-up and the product information would read them.
#include <cstdio>

#include "support/mem_storage.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<uint8_t> image(16384, 0xFF);
  std::copy_n(data, std::min(size, image.size()), image.begin());
  cal_test::MemStorage storage(image);
  try {
    cal_test::walkImage(storage);
  } catch (const std::runtime_error&) {
    // Only a short device read may throw (the reverse-block scan); a RAM image never reads short.
    std::abort();
  }
  return 0;
}
