#include <mbedtls/md.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "kesh/error.h"
#include "kesh/stream.h"

namespace {

const unsigned char kKey[32] = {0x42, 0x42, 0x42, 0x42, 0x42, 0x42, 0x42, 0x42, 0x42, 0x42, 0x42,
                                0x42, 0x42, 0x42, 0x42, 0x42, 0x42, 0x42, 0x42, 0x42, 0x42, 0x42,
                                0x42, 0x42, 0x42, 0x42, 0x42, 0x42, 0x42, 0x42, 0x42, 0x42};

void mac(const unsigned char* data, size_t len, const unsigned char* tail, size_t tail_len, unsigned char out[32]) {
  mbedtls_md_context_t ctx;
  mbedtls_md_init(&ctx);
  mbedtls_md_setup(&ctx, mbedtls_md_info_from_type(MBEDTLS_MD_SHA256), 1);
  mbedtls_md_hmac_starts(&ctx, kKey, sizeof kKey);
  mbedtls_md_hmac_update(&ctx, data, len);
  if (tail_len) mbedtls_md_hmac_update(&ctx, tail, tail_len);
  mbedtls_md_hmac_finish(&ctx, out);
  mbedtls_md_free(&ctx);
}

}  // namespace

// The harness writes a file whose MACs hold, from fuzzed plain fields and ciphertext, so that the
// decryptor's piece loop is reached: flags (bit 0: a correct MAC after every piece, else the next 32
// input bytes; bit 1: the rest of the input is the file as it comes; bit 2: an algorithm the
// decryptor does not take), the plain size, the block size, the vector, then the ciphertext.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1 + 4 + 4 + 16) return 0;
  const kesh::enc_alg algorithm = data[0] & 4 ? kesh::ENC_NONE : kesh::ENC_AES_CBC;
  const bool good_pieces = data[0] & 1;
  std::vector<unsigned char> file = {'E', 'N', 'C', 'F', 1, 0, 1, 0};
  file.insert(file.end(), data + 1, data + 1 + 4 + 4 + 16);
  unsigned char m[32];
  mac(file.data(), 32, nullptr, 0, m);
  file.insert(file.end(), m, m + 32);
  uint32_t block;
  std::memcpy(&block, data + 5, 4);
  const size_t piece = block >= 16 && block <= 65536 ? block : 4096;
  size_t at = 1 + 4 + 4 + 16;
  for (uint32_t number = 1; at < size; ++number) {
    const size_t n = std::min(piece, size - at);
    file.insert(file.end(), data + at, data + at + n);
    if (good_pieces) {
      const unsigned char counter[4] = {uint8_t(number), uint8_t(number >> 8), uint8_t(number >> 16), uint8_t(number >> 24)};
      mac(data + at, n, counter, 4, m);
      file.insert(file.end(), m, m + 32);
      at += n;
    } else {
      at += n;
      const size_t k = std::min<size_t>(32, size - at);
      file.insert(file.end(), data + at, data + at + k);
      at += k;
    }
  }
  if (data[0] & 2) file.assign(data + 1, data + size);
  try {
    kesh::stream::memreader src({file.data(), file.size()});
    kesh::stream::decryptor d(&src, {kKey, sizeof kKey}, algorithm);
    (void)d.size();
    unsigned char buf[3000];
    while (d.read(buf, sizeof buf) > 0) {
    }
  } catch (const kesh::error&) {
  }
  return 0;
}
