/*
 * Computes, holds and compares SHA-256 digests, either in one go or piecewise through start,
 * update and finish. The flag m_active is true exactly while m_ctx is initialised, and copying,
 * assignment and destruction rely on it. The digest bytes are separate from the running state and
 * receive its result at finish.
 */
#include "kesh/hash.h"

#include <mbedtls/base64.h>
#include <mbedtls/md.h>

#include <cstring>
#include <vector>

#include "kesh/error.h"
#include "kesh/util.h"

namespace kesh {

fingerprint::fingerprint() { std::memset(m_bytes, 0, sizeof m_bytes); }

fingerprint::fingerprint(const fingerprint& other) : m_active(other.m_active) {
  std::memcpy(m_bytes, other.m_bytes, sizeof m_bytes);
  if (m_active) {
    // A running hash is cloned, so both objects can go on from the same point independently.
    mbedtls_sha256_init(&m_ctx);
    mbedtls_sha256_clone(&m_ctx, &other.m_ctx);
  }
}

fingerprint& fingerprint::operator=(const fingerprint& other) {
  // Without this test, self-assignment would free the context and then clone from it.
  if (this == &other) return *this;
  if (m_active) mbedtls_sha256_free(&m_ctx);
  std::memcpy(m_bytes, other.m_bytes, sizeof m_bytes);
  m_active = other.m_active;
  if (m_active) {
    mbedtls_sha256_init(&m_ctx);
    mbedtls_sha256_clone(&m_ctx, &other.m_ctx);
  }
  return *this;
}

fingerprint::~fingerprint() {
  if (m_active) mbedtls_sha256_free(&m_ctx);
}

void fingerprint::set(const unsigned char* data, unsigned size) {
  if (size != kSize || !data) KESH_FAIL("Wrong size: expected %u bytes, got %u bytes", kSize, size);
  std::memcpy(m_bytes, data, kSize);
}

// Null data gives the digest of empty input, which is not all zeros, so is_null is false
// afterwards.
void fingerprint::compute(const unsigned char* data, unsigned size) {
  if (!data) {
    KESH_LOG(LOG_WARNING, "Computing fingerprint of empty data");
    size = 0;
  }
  KESH_MBEDTLS(mbedtls_sha256_ret(data, size, m_bytes, 0));
}

void fingerprint::from_pubkey(const mbedtls_pk_context* key) {
  std::vector<unsigned char> der(4096);
  const int n = mbedtls_pk_write_pubkey_der(const_cast<mbedtls_pk_context*>(key), der.data(), der.size());
  if (n < 0) KESH_MBEDTLS(n);
  // mbedTLS writes DER at the end of the buffer. A P-256 key takes 91 bytes, so its data begins at
  // offset 4096 - 91 = 4005.
  compute(der.data() + der.size() - n, static_cast<unsigned>(n));
}

void fingerprint::start() {
  if (m_active) mbedtls_sha256_free(&m_ctx);
  mbedtls_sha256_init(&m_ctx);
  // Set before the call that can raise an error, so that the destructor still frees the context.
  m_active = true;
  KESH_MBEDTLS(mbedtls_sha256_starts_ret(&m_ctx, 0));
}

void fingerprint::update(const unsigned char* begin, const unsigned char* end) {
  if (!m_active) KESH_FAIL("fingerprint: update without start");
  KESH_MBEDTLS(mbedtls_sha256_update_ret(&m_ctx, begin, static_cast<size_t>(end - begin)));
}

void fingerprint::finish() {
  if (!m_active) KESH_FAIL("fingerprint: finish without start");
  const int rc = mbedtls_sha256_finish_ret(&m_ctx, m_bytes);
  // The context is released before rc is examined, so a failed finish also leaves the object
  // inactive and ready for a new start.
  mbedtls_sha256_free(&m_ctx);
  m_active = false;
  KESH_MBEDTLS(rc);
}

std::string fingerprint::as_hex() const { return to_hex(m_bytes, kSize); }

std::string fingerprint::short_hex() const { return to_hex(m_bytes, 6); }

std::string sha256_text(const unsigned char digest[32], bool qualified) {
  // 32 bytes become 44 characters, and the terminating zero makes 45, so 64 is enough.
  unsigned char text[64];
  size_t n = 0;
  KESH_MBEDTLS(mbedtls_base64_encode(text, sizeof text, &n, digest, 32));
  std::string out(reinterpret_cast<const char*>(text), n);
  return qualified ? "SHA256-" + out : out;
}

std::string fingerprint::as_base64(bool qualified) const { return sha256_text(m_bytes, qualified); }

bool fingerprint::is_null() const {
  unsigned char acc = 0;
  for (unsigned char b : m_bytes) acc |= b;
  return acc == 0;
}

bool operator<(const fingerprint& a, const fingerprint& b) { return std::memcmp(a.m_bytes, b.m_bytes, 32) < 0; }
bool operator==(const fingerprint& a, const fingerprint& b) { return std::memcmp(a.m_bytes, b.m_bytes, 32) == 0; }

std::string sha256_text_of(kesh_gsl::span<unsigned char const> data) {
  const mbedtls_md_info_t* info = mbedtls_md_info_from_type(MBEDTLS_MD_SHA256);
  unsigned char digest[32];
  KESH_MBEDTLS(mbedtls_md(info, data.data(), data.size(), digest));
  return sha256_text(digest);
}

}  // namespace kesh
