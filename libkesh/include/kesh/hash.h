// SHA-256 as the library names things: fingerprints that identify items and keys, and the
// "SHA256-" base64 text of a digest that manifests and logs carry.
#pragma once

#include <mbedtls/pk.h>
#include <mbedtls/sha256.h>

#include <string>

#include "kesh/span.h"

namespace kesh {

// The base64 text of a SHA-256 digest, with the "SHA256-" prefix when qualified.
std::string sha256_text(const unsigned char digest[32], bool qualified = true);
// The qualified text of the SHA-256 of data.
std::string sha256_text_of(kesh_gsl::span<unsigned char const> data);

class fingerprint {
 public:
  static constexpr unsigned kSize = 32;

  fingerprint();
  fingerprint(const fingerprint& other);
  fingerprint& operator=(const fingerprint& other);
  ~fingerprint();

  void set(const unsigned char* data, unsigned size);
  void compute(const unsigned char* data, unsigned size);
  void from_pubkey(const mbedtls_pk_context* key);
  void start();
  void update(const unsigned char* begin, const unsigned char* end);
  void finish();

  std::string as_hex() const;
  std::string short_hex() const;
  std::string as_base64(bool qualified) const;
  bool is_null() const;
  const unsigned char* data() const { return m_bytes; }

  friend bool operator<(const fingerprint& a, const fingerprint& b);
  friend bool operator==(const fingerprint& a, const fingerprint& b);
  friend bool operator!=(const fingerprint& a, const fingerprint& b) { return !(a == b); }

 private:
  unsigned char m_bytes[kSize];
  // Live only between start and finish; a copy made in between carries on its own hash.
  mbedtls_sha256_context m_ctx;
  bool m_active = false;
};

}  // namespace kesh
