#pragma once

#include <cstddef>
#include <cstdint>

namespace cal {

// CRC-32 of IEEE 802.3 (reflected 0xEDB88320, init and final XOR 0xFFFFFFFF); 0 bytes give 0.
uint32_t crc32(const void* data, size_t length);

}  // namespace cal
