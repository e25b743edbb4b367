/*
 * Splits the input into data and companion, checks each data block against the companion's word
 * for it and flips the bit that a data error points to.
 */
#include <cstddef>
#include <cstdint>
#include <algorithm>
#include <vector>

#include "kesh/error.h"
#include "kesh/hamming.h"

// A companion followed by the data it protects: the first byte says how many blocks are data.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const size_t blocks = data[0] % 4;
  // A first byte of 6 asks for 2 blocks; a shorter input is all data and leaves the companion
  // empty.
  const size_t data_len = std::min(size - 1, blocks * kesh::hamming::kBlockSize);
  const std::vector<unsigned char> file(data + 1 + data_len, data + size);
  try {
    const kesh::hamming::companion c = kesh::hamming::read_companion(file, "fuzz.vecc");
    std::vector<unsigned char> block(kesh::hamming::kBlockSize, 0);
    for (unsigned k = 0; k < c.words && k * kesh::hamming::kBlockSize < data_len; ++k) {
      const size_t off = k * kesh::hamming::kBlockSize;
      const size_t n = std::min<size_t>(kesh::hamming::kBlockSize, data_len - off);
      std::copy(data + 1 + off, data + 1 + off + n, block.begin());
      // Zeros pad a short last block and clear what the block before it left there.
      std::fill(block.begin() + n, block.end(), 0);
      unsigned position = 0;
      const unsigned r = kesh::hamming::checkHammingCode(block.data(), kesh::hamming::kBlockSize, c.word(file, k), position);
      // A position in the padding is past the data, so nothing is flipped.
      if (r == kesh::hamming::DATA_ERROR && position / 8 < n) kesh::hamming::invert_bit({block.data(), block.size()}, position);
    }
  } catch (const kesh::error&) {
  }
  return 0;
}
