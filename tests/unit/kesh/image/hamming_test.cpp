/*
 * Checks the error-correcting code that protects blocks of 4094 bytes with one 16-bit word each.
 * The first test compares the library's words with those a separate tool writes to a companion
 * file; the others flip chosen bits and check how checkHammingCode classes the damage and whether
 * invert_bit restores the block.
 */
#include <gtest/gtest.h>

#include "fixtures.h"
#include "kesh/hamming.h"

using namespace kesh_test;
using kesh::hamming::kBlockSize;

namespace {

bytes block_of(const bytes& file, size_t k) {
  // A short last block is filled up with zeros, because the code is defined only over full blocks.
  bytes b(kBlockSize, 0);
  for (size_t i = 0; i < kBlockSize && k * kBlockSize + i < file.size(); ++i) b[i] = file[k * kBlockSize + i];
  return b;
}

void flip(bytes& b, unsigned bit) { b[bit / 8] = static_cast<unsigned char>(b[bit / 8] ^ (1u << (bit % 8))); }

}  // namespace

TEST(KeshHamming, CodeWordsMatchTheCompanionWriter) {
  const std::string dir = temp_dir();
  for (size_t size : {size_t(4094), size_t(4095), size_t(3 * 4094 + 1000)}) {
    const bytes file = random_bytes(size, unsigned(size));
    write_host(dir + "/f", file);
    tool("vecc.py", "'" + dir + "/f' '" + dir + "/f.vecc' --name f");
    const bytes vecc = read_host(dir + "/f.vecc");
    // The words follow 4 bytes of magic, a 32-byte hash and the name "f" with its NUL.
    const size_t words = 4 + 32 + 2;
    // Rounded up: 4095 bytes need 2 words, 13282 bytes need 4.
    const size_t k = (size + kBlockSize - 1) / kBlockSize;
    ASSERT_EQ(vecc.size(), words + 2 * k);
    for (size_t i = 0; i < k; ++i) {
      const bytes b = block_of(file, i);
      // Words are stored low byte first.
      const unsigned stored = vecc[words + 2 * i] | vecc[words + 2 * i + 1] << 8;
      EXPECT_EQ(kesh::hamming::generateHammingCode(b.data(), kBlockSize), stored) << size << " block " << i;
      unsigned pos = 99;
      EXPECT_EQ(kesh::hamming::checkHammingCode(b.data(), kBlockSize, static_cast<kesh::hamming::HammingCode>(stored), pos), 0u);
    }
  }
  bytes big(4096);
  clear_log();
  EXPECT_THROW(kesh::hamming::generateHammingCode(big.data(), 4096), kesh::error);
  EXPECT_TRUE(logged(kesh::LOG_ERROR, "Input size 4096 is not 4094"));
}

TEST(KeshHamming, FlipClasses) {
  const bytes good = random_bytes(kBlockSize, 5);
  const auto code = kesh::hamming::generateHammingCode(good.data(), kBlockSize);
  // Result 0 means clean, 1 a flipped bit in the code word, 2 a flipped data bit, and 3 two flips,
  // which cannot be mended. Data bits run from 0 to 4094 * 8 - 1 = 32751; in the word, bits 0 to
  // 14 are check bits and bit 15 is parity.
  struct {
    const char* what;
    std::vector<unsigned> data_flips;
    std::vector<unsigned> code_flips;
    unsigned result;
    unsigned position;
  } cases[] = {
      {"clean", {}, {}, 0, 0},
      {"first data bit", {0}, {}, 2, 0},
      {"a middle data bit", {12345}, {}, 2, 12345},
      {"last data bit", {32751}, {}, 2, 32751},
      {"check bit 0", {}, {0}, 1, 0},
      {"check bit 14", {}, {14}, 1, 14},
      {"parity bit", {}, {15}, 1, 15},
      {"two data bits", {3, 40000 % 32752}, {}, 3, 0},
      {"data and check bit", {100}, {2}, 3, 0},
      {"two check bits", {}, {1, 5}, 3, 0},
      {"data and parity bit", {7}, {15}, 3, 0},
  };
  for (const auto& c : cases) {
    bytes b = good;
    for (unsigned bit : c.data_flips) flip(b, bit);
    unsigned stored = code;
    for (unsigned bit : c.code_flips) stored ^= 1u << bit;
    unsigned pos = 0;
    EXPECT_EQ(kesh::hamming::checkHammingCode(b.data(), kBlockSize, static_cast<kesh::hamming::HammingCode>(stored), pos), c.result)
        << c.what;
    // A position has meaning only for a single flip, so the 0 in the other rows is not compared.
    if (c.result == 1 || c.result == 2) {
      EXPECT_EQ(pos, c.position) << c.what;
    }
    if (c.result == 2) {
      EXPECT_EQ(kesh::hamming::invert_bit({b.data(), b.size()}, pos), good) << c.what;
    }
  }
}

TEST(KeshHamming, InvertBit) {
  const bytes data = {0x00, 0x80};
  // Bits count from the lowest of each byte: 15 is bit 7 of byte 1, which turns 0x80 into 0x00.
  // The input stays as it was and the change is in the returned copy.
  EXPECT_EQ(kesh::hamming::invert_bit({data.data(), 2}, 15), (bytes{0x00, 0x00}));
  EXPECT_EQ(kesh::hamming::invert_bit({data.data(), 2}, 0), (bytes{0x01, 0x80}));
  // Two bytes hold bits 0 to 15, so 16 is the first one out of range.
  EXPECT_THROW(kesh::hamming::invert_bit({data.data(), 2}, 16), kesh::error);
}
