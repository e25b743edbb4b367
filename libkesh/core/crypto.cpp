/*
 * Encrypts and decrypts byte buffers with AES-256-CBC and PKCS#7 padding, authenticates data with
 * HMAC-SHA-256, and derives keys from passwords. An encrypted buffer is a random 16-byte vector
 * followed by the cipher blocks, and enc and dec both go through crypt, which checks the key
 * length first. The offset MACs bind data to its position, and eq_hmac_off accepts a MAC made with
 * either width of that position. The mbedTLS contexts live in small owner types, so they are
 * released when an error is thrown midway.
 */
#include "kesh/crypto.h"

#include <mbedtls/pkcs5.h>

#include <cstring>

#include "kesh/error.h"
#include "kesh/random.h"

namespace kesh::crypto {
namespace {

constexpr unsigned kBlock = 16;

void check_key(const std::vector<unsigned char>& key) {
  if (key.size() != 32) KESH_FAIL("AES-256 needs a 32-byte key, got %u bytes", unsigned(key.size()));
}

void crypt(std::vector<unsigned char>& key, mbedtls_operation_t op, const unsigned char* iv, const unsigned char* in,
           unsigned in_len, unsigned char* out, unsigned* out_len) {
  check_key(key);
  cipher_context ctx;
  KESH_MBEDTLS(mbedtls_cipher_setkey(ctx.get(), key.data(), int(8 * key.size()), op));
  // The cipher copies even an empty input, so it must not be a null pointer.
  static const unsigned char nothing = 0;
  size_t n = 0;
  // This single call sets the vector, runs all blocks and finishes, so padding is added or
  // stripped here and n is the total written.
  KESH_MBEDTLS(mbedtls_cipher_crypt(ctx.get(), iv, kBlock, in_len ? in : &nothing, in_len, out, &n));
  *out_len = static_cast<unsigned>(n);
}

// The position is hashed after the data, so equal data at another offset gives another MAC. The
// digest goes straight into the caller's vector, which therefore has to be sized beforehand.
void hmac_off(std::vector<unsigned char>& key, const unsigned char* position, unsigned position_len,
              std::vector<unsigned char>& data, std::vector<unsigned char>& out, const char* failure) {
  if (out.size() < kMacSize) KESH_FAIL("%s", failure);
  md_context ctx;
  if (mbedtls_md_hmac_starts(ctx.get(), key.data(), key.size()) != 0 ||
      mbedtls_md_hmac_update(ctx.get(), data.data(), data.size()) != 0 ||
      mbedtls_md_hmac_update(ctx.get(), position, position_len) != 0 ||
      mbedtls_md_hmac_finish(ctx.get(), out.data()) != 0)
    KESH_FAIL("%s", failure);
}

}  // namespace

cipher_context::cipher_context() {
  mbedtls_cipher_init(&m_ctx);
  if (mbedtls_cipher_setup(&m_ctx, mbedtls_cipher_info_from_type(MBEDTLS_CIPHER_AES_256_CBC)) != 0 ||
      mbedtls_cipher_set_padding_mode(&m_ctx, MBEDTLS_PADDING_PKCS7) != 0) {
    // A constructor that throws gets no destructor call, so the context has to be freed here.
    mbedtls_cipher_free(&m_ctx);
    KESH_FAIL("mbedtls_cipher_setup failed");
  }
}

cipher_context::~cipher_context() { mbedtls_cipher_free(&m_ctx); }

md_context::md_context() {
  mbedtls_md_init(&m_ctx);
  // The last argument asks for the HMAC buffers; without them mbedtls_md_hmac_starts would refuse
  // the context.
  if (mbedtls_md_setup(&m_ctx, mbedtls_md_info_from_type(MBEDTLS_MD_SHA256), 1) != 0) {
    mbedtls_md_free(&m_ctx);
    KESH_FAIL("md_context: HMAC error");
  }
}

md_context::~md_context() { mbedtls_md_free(&m_ctx); }

// Size of the cipher blocks for n plain bytes. Padding is at least one byte, so a full block gains
// another: 15 gives 16, 16 gives 32. The vector that enc puts in front is not counted.
unsigned enc_size(unsigned n) { return (n & ~15u) + 16; }

// The output buffer must hold the vector as well as the padded blocks: 20 bytes of input become 16
// + 32 = 48, and out_len reports 48.
void enc(std::vector<unsigned char>& key, const unsigned char* in, unsigned in_len, unsigned char* out,
         unsigned* out_len) {
  unsigned char iv[kBlock];
  random::sysrand().fill(iv, kBlock);
  std::memcpy(out, iv, kBlock);
  crypt(key, MBEDTLS_ENCRYPT, iv, in, in_len, out + kBlock, out_len);
  *out_len += kBlock;
}

// Reverses enc: of 48 bytes the first 16 are the vector, the other 32 are decrypted, and out_len
// receives what is left once the padding is gone, for instance 20.
void dec(std::vector<unsigned char>& key, const unsigned char* in, unsigned in_len, unsigned char* out,
         unsigned* out_len) {
  // The vector and at least one whole block; a padding failure is thrown by the cipher call.
  if (in_len < 2 * kBlock || (in_len - kBlock) % kBlock != 0)
    KESH_FAIL("crypto::dec: %u bytes are no encrypted block", in_len);
  unsigned char iv[kBlock];
  std::memcpy(iv, in, kBlock);
  crypt(key, MBEDTLS_DECRYPT, iv, in + kBlock, in_len - kBlock, out, out_len);
}

void hmac_off_32(std::vector<unsigned char>& key, long offset, std::vector<unsigned char>& data,
                 std::vector<unsigned char>& out) {
  const uint32_t v = static_cast<uint32_t>(offset);
  // The bytes are laid out by shifts, lowest first, so the MAC does not depend on the machine's
  // byte order: 0x01020304 is hashed as 04 03 02 01.
  const unsigned char position[4] = {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)};
  hmac_off(key, position, sizeof position, data, out, "crypto::hmac_off_32: HMAC error");
}

void hmac_off_64(std::vector<unsigned char>& key, long long offset, std::vector<unsigned char>& data,
                 std::vector<unsigned char>& out) {
  const uint64_t v = static_cast<uint64_t>(offset);
  unsigned char position[8];
  // Lowest byte first, as in the narrow form; an offset of -1 becomes eight 0xff bytes.
  for (unsigned i = 0; i < 8; ++i) position[i] = uint8_t(v >> (8 * i));
  hmac_off(key, position, sizeof position, data, out, "crypto::hmac_off_64: HMAC error");
}

std::vector<unsigned char> pbkdf2(const unsigned char* password, size_t password_len, const unsigned char* salt,
                                  size_t salt_len, unsigned iterations) {
  md_context md;
  std::vector<unsigned char> out(32);
  // The result is 32 bytes long, which is the length check_key demands, so it can serve directly
  // as a key for enc and dec.
  KESH_MBEDTLS(mbedtls_pkcs5_pbkdf2_hmac(md.get(), password, password_len, salt, salt_len, iterations, 32, out.data()));
  return out;
}

std::vector<unsigned char> hmac(const std::vector<unsigned char>& key, const void* data, size_t len) {
  std::vector<unsigned char> out(32);
  KESH_MBEDTLS(mbedtls_md_hmac(mbedtls_md_info_from_type(MBEDTLS_MD_SHA256), key.data(), key.size(),
                               static_cast<const unsigned char*>(data), len, out.data()));
  return out;
}

// Differences are gathered over the full length with no early exit, so the running time does not
// tell where the first mismatch lies. A length of 0 compares as equal, so callers have to rule
// that out.
bool equal_const_time(const unsigned char* a, const unsigned char* b, unsigned length) {
  unsigned char acc = 0;
  for (unsigned i = 0; i < length; ++i) acc |= static_cast<unsigned char>(a[i] ^ b[i]);
  return acc == 0;
}

bool eq_hmac_off(std::vector<unsigned char>& key, long offset, std::vector<unsigned char>& mac,
                 std::vector<unsigned char>& data) {
  std::vector<unsigned char> narrow(kMacSize), wide(kMacSize);
  // The position is a signed 32-bit value in the narrow form, sign-extended in the wide one.
  hmac_off_32(key, offset, data, narrow);
  hmac_off_64(key, static_cast<long long>(static_cast<int32_t>(offset)), data, wide);
  const unsigned len = static_cast<unsigned>(mac.size());
  // Only these two lengths are compared; a short MAC is matched against the leading bytes of the
  // full one. Without this test an empty mac would pass as equal.
  if (len != kMacSize && len != kShortMacSize) return false;
  const bool a = equal_const_time(narrow.data(), mac.data(), len);
  const bool b = equal_const_time(wide.data(), mac.data(), len);
  return a | b;
}

}  // namespace kesh::crypto
