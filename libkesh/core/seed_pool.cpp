/*
 * Expands a fixed text into a pool of bytes and serves them to mbedTLS as an entropy source, each
 * byte at most once per process. All polls share one read position, guarded by the pool's lock.
 */
#include "kesh/seed_pool.h"

#include <mbedtls/sha256.h>

#include <algorithm>
#include <cstring>

#include "kesh/osa_process.h"

namespace kesh {
namespace {

// The library's fixed seed data is expanded from this text; one place to change it.
constexpr const char kSeedPoolText[] = "quarn kesh seed pool v1";

struct pool {
  unsigned char bytes[kSeedPoolSize];
  size_t left = kSeedPoolSize;
  mutex lock;

  pool() {
    unsigned char block[32];
    // Block k is the SHA-256 of the text, its closing zero and k in the machine's own size and
    // byte order. Block 0 fills bytes 0 to 31, block 1 starts at 32, and the last copy is cut to
    // what remains.
    for (size_t off = 0, counter = 0; off < kSeedPoolSize; off += sizeof block, ++counter) {
      unsigned char input[sizeof kSeedPoolText + sizeof counter];
      std::memcpy(input, kSeedPoolText, sizeof kSeedPoolText);
      std::memcpy(input + sizeof kSeedPoolText, &counter, sizeof counter);
      mbedtls_sha256_ret(input, sizeof input, block, 0);
      std::memcpy(bytes + off, block, std::min(sizeof block, kSeedPoolSize - off));
    }
  }
};

pool& the_pool() {
  static pool p;
  return p;
}

}  // namespace

int seed_pool_poll(void*, unsigned char* output, size_t length, size_t* olen) {
  pool& p = the_pool();
  lock_guard guard(p.lock);
  // Once the pool is used up n is 0, and the poll still reports success with no bytes.
  const size_t n = std::min(length, p.left);
  std::memcpy(output, p.bytes + (kSeedPoolSize - p.left), n);
  p.left -= n;
  *olen = n;
  return 0;
}

int add_seed_pool_source(mbedtls_entropy_context* entropy) {
  return mbedtls_entropy_add_source(entropy, seed_pool_poll, nullptr, 0, MBEDTLS_ENTROPY_SOURCE_STRONG);
}

}  // namespace kesh
