/*
 * Feeds damaged storage images to the storage code and checks that a full walk over each finishes,
 * returns 0 and requests no oversized piece of memory. The replaced global operator new records
 * the largest request; walk resets that record and compares it with a fixed limit afterwards. One
 * test uses hand-made damage, the other fills whole images with random bytes behind a readable
 * locator. Printed output is captured and dropped around each walk.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <random>

#include "support/storage_fixture.h"
#include "cal/storage/EepromValues.h"

using cal_test::MemStorage;

// The largest single allocation since the last reset: a damaged length must never turn into an
// allocation beyond the device's size.
static std::atomic<size_t> largestAllocation{0};

// The replacements allocate with malloc and free with free, consistently.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

void* operator new(size_t n) {
  size_t seen = largestAllocation.load();
  // A failed exchange reloads seen, so the loop ends once n is stored or another thread has
  // recorded at least as much.
  while (n > seen && !largestAllocation.compare_exchange_weak(seen, n)) {
  }
  // malloc(0) may return null, which would look like exhausted memory here, so a zero-size request
  // asks for one byte.
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }

namespace {

void walk(const std::vector<uint8_t>& image) {
  MemStorage s(image);
  // Reset only after the storage is built, so that its own allocations are not counted. The limit
  // of 32768 bytes below holds for each single request, not for their sum.
  largestAllocation = 0;
  EXPECT_EQ(cal_test::walkImage(s), 0);
  EXPECT_LE(largestAllocation.load(), 2u * 16384);
}

TEST(DamagedImages, NothingHangsCrashesOrOverAllocates) {
  const std::string mac = R"({"id": 273226729, "type": 16, "text": "00:0a:35:00:01:22"})";
  // The block's closing brace is left off so that a case can add a wrong crc or length before
  // closing it.
  const std::string good = R"({"tag": "qrdm", "values": [)" + mac + "]";
  const struct {
    const char* name;
    std::string image;
  } cases[] = {
      {"bad crc", R"({"partitions": [{"size": 500, "blocks": [)" + good + R"(, "crc": 1}]}, {}]})"},
      {"huge length", R"({"partitions": [{"size": 500, "blocks": [)" + good + R"(, "length": 4294967280}]}, {}]})"},
      {"length past the partition", R"({"partitions": [{"size": 500, "blocks": [)" + good + R"(, "length": 600}]}, {}]})"},
      {"overlapping starts", R"({"partitions": [{"size": 500, "blocks": [)" + good + R"(}]}, {}], "locator": [12, 8]})"},
      {"equal starts", R"({"partitions": [{"size": 500, "blocks": [)" + good + R"(}]}, {}], "locator": [12, 12]})"},
      {"truncated record", R"({"partitions": [{"size": 500, "blocks": [{"tag": "qrdm", "hex": "e91b491010"}]}, {}]})"},
      {"text without NUL", R"({"partitions": [{"size": 500, "blocks": [{"tag": "qrdm", "hex": "e91b49101000000041424344"}]}, {}]})"},
      {"huge reverse size", R"({"partitions": [{"size": 500, "reverse": [{"tag": "qrdm", "hex": "01", "length": 4294967295}]}, {}]})"},
      {"journal with a broken record",
       R"({"partitions": [{"size": 500}, {"size": 500}, {"journal": [{"seq": 1, "offset": 0, "data": "abcd"},
           {"seq": 2, "offset": 16, "data": "ef", "crc": 3}, {"seq": 3, "offset": 40, "data": "x", "length": 99999}]}]})"},
      {"255 partitions", R"({"patches": [{"address": 0, "hex": "504cff00"}]})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::internal::CaptureStdout();
    walk(cal_test::image(c.image));
    testing::internal::GetCapturedStdout();
  }
}

TEST(DamagedImages, RandomBytesBehindAValidLocator) {
  // The fixed seed gives the same images in every run, so a failing round can be repeated.
  std::mt19937 random(20261226);
  for (int round = 0; round < 200; ++round) {
    SCOPED_TRACE(round);
    std::vector<uint8_t> image(16384);
    for (auto& b : image) b = uint8_t(random());
    // Three partitions most of the time, so the scans really run.
    const uint32_t starts[] = {16, uint32_t(16 + random() % 4000), uint32_t(8000 + random() % 8000)};
    // Written over the random bytes, so magic and count are valid here. The second start can still
    // equal the first, 16, when its remainder is 0; such a locator is refused.
    image[0] = 'P', image[1] = 'L', image[2] = 3, image[3] = 0;
    for (int i = 0; i < 3; ++i) std::memcpy(&image[4 + 4 * i], &starts[i], 4);
    // Some rounds plant plausible headers: "qrdm" blocks and journal records with random lengths.
    for (int k = 0; k < 20; ++k) std::memcpy(&image[random() % 16000], k % 2 ? "qrdm" : "j123", 4);
    testing::internal::CaptureStdout();
    walk(image);
    testing::internal::GetCapturedStdout();
  }
}

}  // namespace
