// One-shot LZMA decompression of data held in memory (credentials, the version manifest).
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "kesh/span.h"

namespace kesh {
namespace compress {

// The largest recorded size the vector form decodes into.
constexpr uint32_t kMaxVectorSize = 16u << 20;

// Core step: 0, or -1 (output too small or size too large), -2 (decoder error), -3 (bad arguments).
int decompress(const unsigned char* in, size_t in_len, unsigned char* out, size_t* out_len);
size_t decompress(kesh_gsl::span<unsigned char const> in, kesh_gsl::span<unsigned char> out);
std::vector<unsigned char> decompress(kesh_gsl::span<unsigned char const> in);
// The size recorded in an LZMA-alone header; 0 for input shorter than the header.
uint64_t recorded_size(kesh_gsl::span<unsigned char const> in);

}  // namespace compress
}  // namespace kesh
