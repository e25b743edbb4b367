// AES-256-CBC blocks behind a fresh vector, and HMAC-SHA256 bound to a file position.
#pragma once

#include <mbedtls/cipher.h>
#include <mbedtls/md.h>

#include <vector>

namespace kesh::crypto {

class cipher_context {
 public:
  cipher_context();
  ~cipher_context();
  cipher_context(const cipher_context&) = delete;
  cipher_context& operator=(const cipher_context&) = delete;
  mbedtls_cipher_context_t* get() { return &m_ctx; }

 private:
  mbedtls_cipher_context_t m_ctx;
};

class md_context {
 public:
  md_context();
  ~md_context();
  md_context(const md_context&) = delete;
  md_context& operator=(const md_context&) = delete;
  mbedtls_md_context_t* get() { return &m_ctx; }

 private:
  mbedtls_md_context_t m_ctx;
};

// Stored MAC lengths that a check accepts: the whole value, or the cut form of item headers.
constexpr unsigned kMacSize = 32;
constexpr unsigned kShortMacSize = 8;

unsigned enc_size(unsigned n);
void enc(std::vector<unsigned char>& key, const unsigned char* in, unsigned in_len, unsigned char* out,
         unsigned* out_len);
void dec(std::vector<unsigned char>& key, const unsigned char* in, unsigned in_len, unsigned char* out,
         unsigned* out_len);
void hmac_off_32(std::vector<unsigned char>& key, long offset, std::vector<unsigned char>& data,
                 std::vector<unsigned char>& out);
void hmac_off_64(std::vector<unsigned char>& key, long long offset, std::vector<unsigned char>& data,
                 std::vector<unsigned char>& out);
bool eq_hmac_off(std::vector<unsigned char>& key, long offset, std::vector<unsigned char>& mac,
                 std::vector<unsigned char>& data);

// PBKDF2-HMAC-SHA256 of 32 bytes.
std::vector<unsigned char> pbkdf2(const unsigned char* password, size_t password_len, const unsigned char* salt,
                                  size_t salt_len, unsigned iterations);
// HMAC-SHA256.
std::vector<unsigned char> hmac(const std::vector<unsigned char>& key, const void* data, size_t len);

// Compares two byte ranges in time independent of their content.
bool equal_const_time(const unsigned char* a, const unsigned char* b, unsigned length);

}  // namespace kesh::crypto
