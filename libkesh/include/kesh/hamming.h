// Error-correction companions: one SEC-DED Hamming code word per 4094-byte block of a stored file.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "kesh/manifest.h"
#include "kesh/span.h"

namespace kesh::hamming {

using HammingCode = uint16_t;  // bits 0-14 syndrome, bit 15 overall parity

constexpr unsigned kBlockSize = 4094;
constexpr unsigned kDataBits = kBlockSize * 8;

enum check_result : unsigned { NO_ERROR = 0, CODE_ERROR = 1, DATA_ERROR = 2, UNCORRECTABLE = 3 };

HammingCode generateHammingCode(const unsigned char* block, unsigned size);
unsigned calculateParityBit(const unsigned char* block, unsigned size, const HammingCode& code);
unsigned checkHammingCode(const unsigned char* block, unsigned size, const HammingCode& stored, unsigned& position);
std::vector<unsigned char> invert_bit(kesh_gsl::span<unsigned char const> data, unsigned bit);
// The parts of a companion file, checked against its length.
struct companion {
  std::string name;             // of the protected file, as recorded
  std::string hash;             // recorded SHA-256 of the protected file, qualified
  size_t words_at = 0;          // offset of the first code word
  unsigned words = 0;           // number of code words
  HammingCode word(const std::vector<unsigned char>& file, unsigned k) const;
};
companion read_companion(const std::vector<unsigned char>& file, const std::string& path);

bool try_to_fix(const char* path, const char* name, const manifest& m, std::string report);

}  // namespace kesh::hamming
