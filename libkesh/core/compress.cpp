/*
 * Unpacks LZMA data that starts with a header of property bytes followed by the unpacked size as a
 * 64-bit little-endian number. The pointer form does the decoding and returns codes; the span and
 * vector forms call it and raise an error for any code but 0.
 */
#include "kesh/compress.h"

#include <cstdlib>

#include "common/endian/LittleEndian.h"
#include "core/lzma_alone.h"
#include "kesh/error.h"

namespace kesh {
namespace lzma {
namespace {

void* heap_alloc(void*, size_t size) { return std::malloc(size); }
void heap_free(void*, void* address) { std::free(address); }

}  // namespace

ISzAlloc g_alloc = {heap_alloc, heap_free};

}  // namespace lzma

namespace {

using lzma::g_alloc;
using lzma::kHeaderSize;
using lzma::kPropsSize;

}  // namespace

namespace compress {

int decompress(const unsigned char* in, size_t in_len, unsigned char* out, size_t* out_len) {
  // This length check also keeps the subtraction of kHeaderSize below from wrapping round.
  if (!in || in_len < kHeaderSize || !out || !out_len || *out_len == 0) {
    KESH_LOG(LOG_WARNING, "Invalid input, nothing to decompress, len = %u", unsigned(in_len));
    return -3;
  }
  const uint64_t size = cc::le::get64(in + kPropsSize);
  // The format's "size unknown" mark, all bits set, is turned down here too, because its upper
  // half is not zero.
  if ((size >> 32) || size > *out_len) return -1;
  SizeT dest_len = static_cast<SizeT>(size);
  SizeT src_len = in_len - kHeaderSize;
  ELzmaStatus status;
  const SRes res = LzmaDecode(out, &dest_len, in + kHeaderSize, &src_len, in, kPropsSize, LZMA_FINISH_END, &status, &g_alloc);
  if (res != SZ_OK) {
    KESH_LOG(LOG_WARNING, "LzmaDecode failed with code %d", int(res));
    return -2;
  }
  *out_len = dest_len;
  return 0;
}

size_t decompress(kesh_gsl::span<unsigned char const> in, kesh_gsl::span<unsigned char> out) {
  size_t out_len = out.size();
  const int rc = decompress(in.data(), in.size(), out.data(), &out_len);
  if (rc != 0) KESH_FAIL("decompression error, code: %d", rc);
  return out_len;
}

// A result of 0 can mean a header that is too short or a recorded size of 0. The number is read
// straight from the input and not checked against any limit.
uint64_t recorded_size(kesh_gsl::span<unsigned char const> in) {
  return in.size() < kHeaderSize ? 0 : cc::le::get64(in.data() + kPropsSize);
}

std::vector<unsigned char> decompress(kesh_gsl::span<unsigned char const> in) {
  if (in.size() <= 12) KESH_FAIL("Invalid input, nothing to decompress, len = %u", unsigned(in.size()));
  const uint64_t size = cc::le::get64(in.data() + kPropsSize);
  // The size comes from the input, so it is limited before memory is allocated for it. A recorded
  // size of 0 passes here, but the pointer form rejects an output length of 0 with -3, so the call
  // ends in an error.
  if (size > kMaxVectorSize)
    KESH_FAIL("LZMA stream size %llu is above the limit of %u bytes", static_cast<unsigned long long>(size),
              unsigned(kMaxVectorSize));
  KESH_LOG(LOG_DEBUG, "decompress to %u bytes", unsigned(size));
  std::vector<unsigned char> out(static_cast<size_t>(size));
  size_t out_len = out.size();
  const int rc = decompress(in.data(), in.size(), out.data(), &out_len);
  if (rc != 0) KESH_FAIL("decompression error, code: %d", rc);
  out.resize(out_len);
  return out;
}

}  // namespace compress
}  // namespace kesh
