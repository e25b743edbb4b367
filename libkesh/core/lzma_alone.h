// The LZMA-alone layout that the one-shot decoder and the streaming decompressor both read (the
// decoder's properties, the unpacked size in 64 bits little-endian, the data), and the decoder's heap.
#pragma once

#include <lzma/LzmaDec.h>

namespace kesh::lzma {

constexpr unsigned kPropsSize = LZMA_PROPS_SIZE;
constexpr unsigned kHeaderSize = kPropsSize + 8;

// The decoder's allocations, from the runtime heap.
extern ISzAlloc g_alloc;

}  // namespace kesh::lzma
