// Items of the keystore and the SHA-256 fingerprints that identify them.
#pragma once

#include <mbedtls/pk.h>
#include <mbedtls/sha256.h>

#include <string>

#include "kesh/span.h"

namespace kesh {

enum st_item_type : unsigned char {
  ST_CERTIFICATE = 0,
  ST_SIGNING_REQUEST = 1,
  ST_PRIVATE_KEY = 2,
  ST_POLICY = 3,
  ST_BLOB = 4,
  ST_SYMKEY = 5,
  ST_JOURNAL = 6,
  ST_SECMOD = 7,
  ST_NONE = 8,
  ST_UNTYPED = 9,  // default-constructed, no name
};

// The listing name of an item type; null for a value without one.
const char* st_item_type_name(st_item_type type);

// The base64 text of a SHA-256 digest, with the "SHA256-" prefix when qualified.
std::string sha256_text(const unsigned char digest[32], bool qualified = true);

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

class storable {
 public:
  explicit storable(st_item_type t);
  storable();
  virtual std::string as_string() const;
  virtual const char* c_str();
  virtual kesh_gsl::span<unsigned char const> as_bin() const;
  virtual fingerprint hash() const;
  virtual st_item_type type() const;
  virtual ~storable();

 protected:
  std::string text;
  st_item_type item_type;
};

}  // namespace kesh
