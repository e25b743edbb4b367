/*
 * Wraps mbedTLS's CTR_DRBG and its entropy context, and gives no output until real noise has come
 * in. feed(), or a strong source followed by a successful reseed, sets m_fed, which fill() checks;
 * mix() stirs data in without setting it. C callers reach the same path through rng().
 */
#include "kesh/random.h"

#include <algorithm>

#include "kesh/error.h"
#include "kesh/seed_pool.h"

namespace kesh {

random::random() {
  KESH_LOG(LOG_DEBUG, "Init random");
  mbedtls_entropy_init(&m_entropy);
  mbedtls_ctr_drbg_init(&m_drbg);
  try {
    // Seeding polls the sources registered by then, so the pool goes in first.
    KESH_MBEDTLS(add_seed_pool_source(&m_entropy));
    // mbedTLS hands out output after a failed seeding, so the failure must stop here.
    KESH_MBEDTLS(mbedtls_ctr_drbg_seed(&m_drbg, mbedtls_entropy_func, &m_entropy, nullptr, 0));
  } catch (...) {
    // No destructor runs for an object whose constructor throws.
    mbedtls_ctr_drbg_free(&m_drbg);
    mbedtls_entropy_free(&m_entropy);
    throw;
  }
}

random::~random() {
  mbedtls_ctr_drbg_free(&m_drbg);
  mbedtls_entropy_free(&m_entropy);
}

random& random::sysrand() {
  static random generator;
  return generator;
}

void random::fill(void* buffer, unsigned length) {
  if (!m_fed) KESH_FAIL("random: no real entropy source has fed the generator yet");
  auto* out = static_cast<unsigned char*>(buffer);
  while (length > 0) {
    // mbedTLS refuses larger requests: with a limit of 1024, 2500 bytes go out as 1024, 1024 and
    // 452.
    const unsigned piece = std::min<unsigned>(length, MBEDTLS_CTR_DRBG_MAX_REQUEST);
    const int rc = mbedtls_ctr_drbg_random(&m_drbg, out, piece);
    if (rc < 0) KESH_MBEDTLS(rc);
    out += piece;
    length -= piece;
  }
}

void random::fill(std::vector<unsigned char>& buffer) { fill(buffer.data(), static_cast<unsigned>(buffer.size())); }

int random::add_entropy_source(mbedtls_entropy_f_source_ptr source, void* context, size_t threshold, bool strong) {
  KESH_LOG(LOG_DEBUG, "Register %s entropy source", strong ? "strong" : "weak");
  const int rc = mbedtls_entropy_add_source(&m_entropy, source, context, threshold,
                                            strong ? MBEDTLS_ENTROPY_SOURCE_STRONG : MBEDTLS_ENTROPY_SOURCE_WEAK);
  // A weak source is registered but does not open fill().
  if (rc != 0 || !strong) return rc;
  const int reseeded = reseed();
  if (reseeded == 0) m_fed = true;
  return reseeded;
}

int random::reseed() { return mbedtls_ctr_drbg_reseed(&m_drbg, nullptr, 0); }

void random::feed(const void* noise, unsigned length) {
  if (!noise || length == 0) return;
  // mix() throws when the reseed fails, which leaves m_fed as it was.
  mix(noise, length);
  m_fed = true;
}

void random::mix(const void* data, unsigned length) {
  if (!data || length == 0) return;
  KESH_MBEDTLS(mbedtls_ctr_drbg_reseed(&m_drbg, static_cast<const unsigned char*>(data), length));
}

int random::rng(void* generator, unsigned char* output, size_t length) {
  // An exception must not cross mbedTLS's C frames, so it becomes a negative code; 0 would mean
  // success.
  try {
    static_cast<random*>(generator)->fill(output, static_cast<unsigned>(length));
    return 0;
  } catch (const error& e) {
    return e.code() < 0 ? e.code() : MBEDTLS_ERR_CTR_DRBG_ENTROPY_SOURCE_FAILED;
  }
}

}  // namespace kesh
