/*
 * Keeps 32-byte keys at fixed memory addresses, each paired with a stored SHA-256. A key counts as
 * present only while its digest matches the stored one, so storing writes both and erasing wipes
 * both.
 */
#include "kesh/key_area.h"

#include <mbedtls/sha256.h>

#include <cstring>

#include "core/key_area.h"
#include "kesh/crypto.h"
#include "kesh/error.h"
#include "kesh/util.h"

namespace kesh {
namespace {

bool key_matches(uintptr_t key, uintptr_t hash) {
  unsigned char digest[32];
  mbedtls_sha256_ret(key_area_at(key), 32, digest, 0);
  const bool same = crypto::equal_const_time(digest, key_area_at(hash), 32);
  secure_wipe(digest, sizeof digest);
  return same;
}

}  // namespace

unsigned char* key_area_at(uintptr_t at) {
  auto* p = reinterpret_cast<unsigned char*>(at);
  // The empty asm claims to modify p, so the optimiser forgets the constant address and draws no
  // conclusions about bounds from it.
  __asm__("" : "+r"(p));
  return p;
}

void store_key(uintptr_t key, uintptr_t hash, const unsigned char* value) {
  std::memcpy(key_area_at(key), value, 32);
  // Hashes the copy in the area, not value, so the digest describes what was really stored.
  mbedtls_sha256_ret(key_area_at(key), 32, key_area_at(hash), 0);
}

bool has_premaster_key() {
  const bool yes = key_matches(kPremasterKey, kPremasterKeyHash);
  KESH_LOG(LOG_DEBUG, "%s @%08x %s", "has_premaster_key", unsigned(kKeyArea), yes ? "true" : "false");
  return yes;
}

bool has_master_key() {
  const bool yes = key_matches(kMasterKey, kMasterKeyHash);
  KESH_LOG(LOG_DEBUG, "%s %s", "has_master_key", yes ? "true" : "false");
  return yes;
}

void erase_master_key() {
  KESH_LOG(LOG_INFO, "erase_master_key");
  secure_wipe(key_area_at(kPremasterKey), 32);
  secure_wipe(key_area_at(kPremasterKeyHash), 32);
  secure_wipe(key_area_at(kMasterKey), 32);
  secure_wipe(key_area_at(kMasterKeyHash), 32);
}

}  // namespace kesh
