/*
 * Lets mbedTLS work with private keys that stay inside a crypto chip. A store opens and configures
 * the chip, writes and locks the authorisation key, and hands out key objects whose mbedTLS
 * context holds just the public point. A signing call lands in a callback that finds its store
 * through that context and has the chip sign. Key generation, ECDH and signing are each preceded
 * by authorize, so set_authkey must come first. Registered stores also feed one process-wide
 * entropy callback through a set guarded by a lock.
 */
#include "kesh/keystorage.h"

#include <mbedtls/asn1write.h>
#include <mbedtls/ecdsa.h>
#include <mbedtls/entropy.h>
#include <mbedtls/pk_internal.h>

#include <algorithm>
#include <cstring>
#include <exception>
#include <set>

#include "kesh/error.h"
#include "kesh/osa_process.h"
#include "kesh/random.h"
#include "kesh/util.h"

namespace kesh {

namespace {

constexpr uint32_t kMagic = 0xDECAFEDF;
constexpr int kGenKeyAttempts = 10;

}  // namespace

#define LE16(v) static_cast<unsigned char>((v)&0xFF), static_cast<unsigned char>((v) >> 8)
// Chip slots 0, 2, 4, 6 private keys; 1, 3, 5, 7 their ECDH results; 8 to 14 data; 15 the
// authorisation and I/O protection key.
const unsigned char keystorage::SLOT_CONFIGS[32] = {
    LE16(0x20CF), LE16(0x8FCF), LE16(0x20CF), LE16(0x8FCF), LE16(0x20CF), LE16(0x8FCF), LE16(0x20CF), LE16(0x8FCF),
    LE16(0x4FCF), LE16(0x4FCF), LE16(0x4FCF), LE16(0x4FCF), LE16(0x4FCF), LE16(0x4FCF), LE16(0x4FCF), LE16(0x8FCF)};
const unsigned char keystorage::KEY_CONFIGS[32] = {
    LE16(0x0FF3), LE16(0x003C), LE16(0x0FF3), LE16(0x003C), LE16(0x0FF3), LE16(0x003C), LE16(0x0FF3), LE16(0x003C),
    LE16(0x003C), LE16(0x003C), LE16(0x003C), LE16(0x003C), LE16(0x003C), LE16(0x003C), LE16(0x003C), LE16(0x001C)};
#undef LE16

namespace {

// The key context mbedTLS holds: an EC key pair with only the public point, so that the library's
// EC code (certificate requests, TLS) finds the public key where it expects it.
struct hw_context {
  mbedtls_ecp_keypair keypair;
  // Null from hw_alloc until the hwpkey constructor fills it in; checked refuses the context until
  // then.
  keystorage::hwpkey* owner;
  uint32_t magic;
};

// Called from C code, so a failed allocation is reported as null and not by an exception.
void* hw_alloc() {
  auto* ctx = new (std::nothrow) hw_context;
  if (!ctx) return nullptr;
  mbedtls_ecp_keypair_init(&ctx->keypair);
  ctx->owner = nullptr;
  ctx->magic = kMagic;
  return ctx;
}

void hw_free(void* p) {
  auto* ctx = static_cast<hw_context*>(p);
  mbedtls_ecp_keypair_free(&ctx->keypair);
  ctx->magic = 0;
  delete ctx;
}

// 0 until the group is loaded, then 256 for the P-256 group the hwpkey constructor picks.
size_t hw_bitlen(const void* p) {
  return static_cast<const hw_context*>(p)->keypair.grp.pbits;
}

int hw_can_do(mbedtls_pk_type_t type) {
  return type == MBEDTLS_PK_ECKEY || type == MBEDTLS_PK_ECKEY_DH || type == MBEDTLS_PK_ECDSA;
}

void hw_debug(const void* p, mbedtls_pk_debug_item* items) {
  items->type = MBEDTLS_PK_DEBUG_ECP;
  items->name = "eckey.Q";
  items->value = const_cast<mbedtls_ecp_point*>(&static_cast<const hw_context*>(p)->keypair.Q);
}

// The entries are positional, so the conditional ones must match the configuration mbedTLS was
// built with, or later callbacks would slide into the wrong fields. Signing goes to the chip,
// while verifying needs only the public point and runs in software. The null entries leave
// decryption, encryption and pair checking unsupported.
const mbedtls_pk_info_t kHwKeyInfo = {
    MBEDTLS_PK_ECKEY,
    "EC",
    hw_bitlen,
    hw_can_do,
    keystorage::hwpkey::hwpk_verify,
    keystorage::hwpkey::hwpk_sign,
#if defined(MBEDTLS_ECDSA_C) && defined(MBEDTLS_ECP_RESTARTABLE)
    nullptr,
    nullptr,
#endif
    nullptr,
    nullptr,
    nullptr,
    hw_alloc,
    hw_free,
#if defined(MBEDTLS_ECDSA_C) && defined(MBEDTLS_ECP_RESTARTABLE)
    nullptr,
    nullptr,
#endif
    hw_debug,
};

// Throws on a bad context, so callbacks entered from mbedTLS must call it inside their try block.
hw_context* checked(void* ctx) {
  auto* c = static_cast<hw_context*>(ctx);
  if (!c || c->magic != kMagic || !c->owner) KESH_FAIL("invalid hwpk magic");
  return c;
}

// SEQUENCE { INTEGER R, INTEGER S }, written back to front.
int der_signature(const unsigned char* rs, unsigned char* sig, size_t* sig_len) {
  mbedtls_mpi r, s;
  mbedtls_mpi_init(&r);
  mbedtls_mpi_init(&s);
  unsigned char der[MBEDTLS_ECDSA_MAX_LEN];
  // Each writer moves p down from the end of der, so S goes in before R and the sequence header
  // last. If R and S both have their top bit set, each INTEGER takes 35 bytes (tag, length, a zero
  // byte, 32 bytes). That makes 70, and 2 more for the header give 72, which sig must have room
  // for.
  unsigned char* p = der + sizeof der;
  size_t len = 0;
  int rc = mbedtls_mpi_read_binary(&r, rs, 32);
  if (rc == 0) rc = mbedtls_mpi_read_binary(&s, rs + 32, 32);
  // A negative count is an mbedTLS error: it lands in rc, and the remaining writes are skipped.
  auto add = [&](int n) {
    if (n < 0)
      rc = n;
    else
      len += static_cast<size_t>(n);
  };
  if (rc == 0) add(mbedtls_asn1_write_mpi(&p, der, &s));
  if (rc == 0) add(mbedtls_asn1_write_mpi(&p, der, &r));
  if (rc == 0) add(mbedtls_asn1_write_len(&p, der, len));
  if (rc == 0) add(mbedtls_asn1_write_tag(&p, der, MBEDTLS_ASN1_CONSTRUCTED | MBEDTLS_ASN1_SEQUENCE));
  mbedtls_mpi_free(&s);
  mbedtls_mpi_free(&r);
  if (rc != 0) return rc;
  std::memcpy(sig, p, len);
  *sig_len = len;
  return 0;
}

// Key stores whose chips feed the entropy source.
mutex g_registered_lock;
// Hold g_registered_lock for as long as the returned set is in use.
std::set<keystorage*>& registered() {
  static std::set<keystorage*> stores;
  return stores;
}

}  // namespace

// Entropy callback for mbedTLS. It XORs 32 random bytes from every registered chip and delivers no
// more than that: a request for 64 bytes gets 32, and olen says so. One failing chip fails the
// whole call. With no store registered it succeeds with zero bytes. Exceptions are turned into an
// error code because the caller is C.
int keystorage::entropy(void*, unsigned char* output, size_t len, size_t* olen) {
  *olen = 0;
  std::vector<keystorage*> stores;
  {
    lock_guard guard(g_registered_lock);
    stores.assign(registered().begin(), registered().end());
  }
  if (stores.empty()) return 0;
  unsigned char mixed[32] = {};
  try {
    for (keystorage* ks : stores) {
      unsigned char r[32];
      // A chip that gives no random number must not pass for a strong source.
      if (!ks->device().random(0, r)) {
        secure_wipe(mixed, sizeof mixed);
        return MBEDTLS_ERR_ENTROPY_SOURCE_FAILED;
      }
      for (unsigned i = 0; i < 32; ++i) mixed[i] ^= r[i];
      secure_wipe(r, sizeof r);
    }
  } catch (const std::exception& e) {
    KESH_LOG(LOG_ERROR, "chip entropy failed: %s", e.what());
    secure_wipe(mixed, sizeof mixed);
    return MBEDTLS_ERR_ENTROPY_SOURCE_FAILED;
  }
  *olen = std::min<size_t>(len, sizeof mixed);
  std::memcpy(output, mixed, *olen);
  secure_wipe(mixed, sizeof mixed);
  return 0;
}

keystorage::keystorage(osa_i2cbus* bus) : m_dev(bus, 0xC0) {}

// Leaves the entropy set first, so that later entropy calls no longer pick up this store. Pointers
// obtained from get_pkey become invalid here.
keystorage::~keystorage() {
  {
    lock_guard guard(g_registered_lock);
    registered().erase(this);
  }
  secure_wipe(m_authkey, sizeof m_authkey);
  for (auto& k : m_keys) k.reset();
}

void keystorage::open() {
  m_dev.open();
  m_open = true;
}

// The key must be sizeof m_authkey bytes long. It is copied, so the caller's buffer need not
// outlive the call.
void keystorage::set_authkey(const unsigned char* key) {
  std::memcpy(m_authkey, key, sizeof m_authkey);
  m_authkey_set = true;
}

void keystorage::configure() {
  m_dev.set_io_protection(AUTH_SLOT, 1, 1);
  m_dev.configure(SLOT_CONFIGS, KEY_CONFIGS);
}

// Needs set_authkey beforehand and refuses to run on a chip whose data zone is already locked.
void keystorage::personalize() {
  if (m_dev.data_locked()) KESH_FAIL("data already locked");
  if (!m_authkey_set) KESH_FAIL("authkey not set");
  KESH_LOG(LOG_INFO, "writing authkey...");
  // Locking without the key in place would shut the private keys away for good.
  if (!m_dev.write(atcadev::ZONE_DATA, atcadev::READ_32, AUTH_SLOT << 3, m_authkey, nullptr))
    KESH_FAIL("writing authkey failed");
  KESH_LOG(LOG_INFO, "locking data...");
  m_dev.lock(0x81, 0);
}

// False without any chip traffic while no key has been set.
bool keystorage::authorize() {
  return m_authkey_set && m_dev.authorize(m_authkey, AUTH_SLOT);
}

// Key k lives in chip slot 2k, so key 3 is slot 6. A failed command counts as no valid key.
bool keystorage::is_pkey_valid(unsigned char k) {
  if (k >= KEY_SLOTS) KESH_FAIL("invalid keyslot");
  unsigned char out[4] = {};
  return m_dev.info(1, static_cast<uint16_t>(2 * k), out) && out[0] != 0;
}

void keystorage::generate_pkey(unsigned char k) {
  if (k >= KEY_SLOTS) KESH_FAIL("invalid keyslot");
  const unsigned slot = 2u * k;
  // One bit per slot, set while the slot may still be changed. For k = 3, slot 6 is bit 6 (mask
  // 0x40) of byte 88.
  if (!(m_dev.config()[88 + slot / 8] & (1u << (slot % 8)))) KESH_FAIL("slot locked");
  KESH_LOG(LOG_DEBUG, "generating private key...");
  for (int attempt = 0; attempt < kGenKeyAttempts; ++attempt) {
    unsigned char x[32], y[32];
    if (authorize() && m_dev.genkey(4, static_cast<uint16_t>(slot), x, y)) {
      // The cached object holds the public point of the replaced key. Dropping it makes get_pkey
      // read the new one, and pointers handed out earlier for this key become invalid.
      m_keys[k].reset();
      return;
    }
    osa_sleep_ms(10);
  }
  KESH_FAIL("GenKey failing constantly");
}

// The store owns the returned object and creates it on first request. The chip is asked about
// validity on every call, even when the object is cached.
keystorage::hwpkey* keystorage::get_pkey(unsigned char k) {
  if (k >= KEY_SLOTS) KESH_FAIL("invalid keyslot");
  if (!is_pkey_valid(k)) KESH_FAIL("slot %u does not contain a valid EC private key", static_cast<unsigned>(k));
  if (!m_keys[k]) m_keys[k] = std::make_unique<hwpkey>(2u * k, *this);
  return m_keys[k].get();
}

void keystorage::register_random() {
  if (!random_usable()) {
    KESH_LOG(LOG_WARNING, "crypto chip not personalized, its random is not used");
    return;
  }
  // Being static, the callback is added once however many stores register; it walks the whole set
  // itself.
  static const int added = random::sysrand().add_entropy_source(entropy, nullptr, 0, true);
  KESH_MBEDTLS(added);
  {
    lock_guard guard(g_registered_lock);
    registered().insert(this);
  }
  // Comes after the insert, so that the new seed can already draw on this chip.
  KESH_MBEDTLS(random::sysrand().reseed());
}

// The chip is put to sleep whether the report succeeds or an exception passes through.
std::string keystorage::device_info(info_type t) {
  std::string text;
  try {
    open();
    text = fmt("Atmel %s at 0x%x", m_dev.kind_name(), m_dev.address());
    text += ": opened";
    if (m_dev.config_locked()) text += ", configured";
    if (m_dev.config_locked() && m_dev.data_locked()) text += ", personalized";
    if (t == INFO_CONFIG) text += atca_dump_config(m_dev.config(), true);
  } catch (...) {
    m_dev.sleep();
    throw;
  }
  m_dev.sleep();
  return text;
}

void keystorage::sleep() {
  m_dev.sleep();
}

keystorage::hwpkey::hwpkey(unsigned slot, keystorage& ks)
    : m_slot(static_cast<uint16_t>(slot)), m_ks(ks), m_pk(std::make_unique<mbedtls_pk_context>()) {
  mbedtls_pk_init(m_pk.get());
  try {
    // Bit 0 of the slot's two-byte key configuration marks an EC private key; for slot 2 that is
    // byte 100. The range test comes first, since it keeps the index within the table.
    if (slot >= 16 || !(ks.m_dev.config()[96 + 2 * slot] & 0x01)) KESH_FAIL("slot %u type is not EC key", slot);
    KESH_MBEDTLS(mbedtls_pk_setup(m_pk.get(), &kHwKeyInfo));
    auto* ctx = static_cast<hw_context*>(m_pk->pk_ctx);
    ctx->owner = this;
    KESH_MBEDTLS(mbedtls_ecp_group_load(&ctx->keypair.grp, MBEDTLS_ECP_DP_SECP256R1));
    KESH_LOG(LOG_DEBUG, "Reading public key");
    for (int attempt = 0; attempt < kGenKeyAttempts; ++attempt) {
      unsigned char x[32], y[32];
      // Mode 0 yields the public point of the existing key, whereas generate_pkey passes 4 to
      // create a new one.
      if (ks.authorize() && ks.m_dev.genkey(0, m_slot, x, y)) {
        KESH_MBEDTLS(mbedtls_mpi_read_binary(&ctx->keypair.Q.X, x, 32));
        KESH_MBEDTLS(mbedtls_mpi_read_binary(&ctx->keypair.Q.Y, y, 32));
        // Z = 1 marks X and Y as plain affine coordinates; with Z = 0 mbedTLS would take the point
        // for infinity.
        KESH_MBEDTLS(mbedtls_mpi_lset(&ctx->keypair.Q.Z, 1));
        return;
      }
      osa_sleep_ms(10);
    }
    KESH_FAIL("GenKey failing constantly");
  } catch (...) {
    // No destructor runs for a constructor that throws, so the context has to be released here.
    mbedtls_pk_free(m_pk.get());
    throw;
  }
}

keystorage::hwpkey::~hwpkey() {
  if (m_pk->pk_ctx) static_cast<hw_context*>(m_pk->pk_ctx)->magic = 0;
  mbedtls_pk_free(m_pk.get());
}

mbedtls_ecp_keypair* keystorage::hwpkey::ec_keypair() const {
  return &static_cast<hw_context*>(m_pk->pk_ctx)->keypair;
}

// The context stays owned by this object; callers must not free it.
mbedtls_pk_context* keystorage::hwpkey::pk_context() const {
  return m_pk.get();
}

// Returns the 32-byte shared secret for the peer's point q. Coordinates shorter than 32 bytes are
// padded with leading zeros by the binary writer, so a 31-byte X gets one.
std::vector<unsigned char> keystorage::hwpkey::ecdh(const mbedtls_ecp_point& q) const {
  const size_t xl = mbedtls_mpi_size(&q.X), yl = mbedtls_mpi_size(&q.Y);
  if (xl > 32 || yl > 32)
    KESH_FAIL("invalid EC public key, sizeof Q.X=%u, Q.Y=%u", static_cast<unsigned>(xl), static_cast<unsigned>(yl));
  unsigned char x[32], y[32];
  KESH_MBEDTLS(mbedtls_mpi_write_binary(&q.X, x, 32));
  KESH_MBEDTLS(mbedtls_mpi_write_binary(&q.Y, y, 32));
  if (!m_ks.authorize()) KESH_FAIL("authorization failed");
  std::vector<unsigned char> secret(32);
  const int where = m_ks.m_dev.ecdh(m_slot, x, y, secret.data(), m_ks.m_authkey);
  // A result of 1 means the chip kept the secret in the slot after the key, to be fetched by an
  // encrypted read. For key slot 2 that is slot 3, address 3 * 8 = 24.
  if (where == 1 && !m_ks.m_dev.read_enc(atcadev::ZONE_DATA, static_cast<uint16_t>((m_slot + 1) * 8), secret.data(),
                                         m_ks.m_authkey, AUTH_SLOT)) {
    secure_wipe(secret.data(), 32);
    KESH_FAIL("reading the ECDH result failed");
  }
  // A key derived from an absent secret would be a fixed key.
  if (where == 2) KESH_FAIL("ECDH failed");
  return secret;
}

int keystorage::hwpkey::hwpk_sign(void* ctx, mbedtls_md_type_t md_alg, const unsigned char* hash, size_t hash_len,
                                  unsigned char* sig, size_t* sig_len, int (*)(void*, unsigned char*, size_t), void*) {
  // mbedTLS calls this from C: failures are its error codes, never exceptions.
  bool arguments_ok = false;
  try {
    hw_context* c = checked(ctx);
    if (md_alg != MBEDTLS_MD_SHA256) KESH_FAIL("md algorithm is not SHA256: %d", static_cast<int>(md_alg));
    // A length of 0 is accepted as well, but 32 bytes are read from hash either way.
    if (hash_len != 0 && hash_len != 32) KESH_FAIL("invalid hash length");
    arguments_ok = true;
    hwpkey& key = *c->owner;
    atcadev& dev = key.m_ks.m_dev;
    if (!key.m_ks.authorize()) KESH_FAIL("authorization failed");
    unsigned char rs[64];
    // The nonce command loads the hash into the chip and the sign command then signs what was
    // loaded, so no other chip command may come between them.
    if (!dev.nonce(atcadev::NONCE_PASSTHROUGH, hash, 32, nullptr, 0) || !dev.sign(0x80, key.m_slot, rs, rs + 32))
      KESH_FAIL("signing failed");
    const int rc = der_signature(rs, sig, sig_len);
    secure_wipe(rs, sizeof rs);
    return rc;
  } catch (const error&) {
    // Failures before arguments_ok is set are the caller's and map to bad input; later ones are
    // the chip's.
    return arguments_ok ? MBEDTLS_ERR_PK_HW_ACCEL_FAILED : MBEDTLS_ERR_PK_BAD_INPUT_DATA;
  } catch (const std::exception& e) {
    KESH_LOG(LOG_ERROR, "chip signature failed: %s", e.what());
    return MBEDTLS_ERR_PK_HW_ACCEL_FAILED;
  }
}

int keystorage::hwpkey::hwpk_verify(void* ctx, mbedtls_md_type_t, const unsigned char* hash, size_t hash_len,
                                    const unsigned char* sig, size_t sig_len) {
  try {
    hw_context* c = checked(ctx);
    const int rc = mbedtls_ecdsa_read_signature(&c->keypair, hash, hash_len, sig, sig_len);
    // ECDSA reports a valid signature followed by extra bytes with its own code; callers of the pk
    // layer expect the pk one.
    return rc == MBEDTLS_ERR_ECP_SIG_LEN_MISMATCH ? MBEDTLS_ERR_PK_SIG_LEN_MISMATCH : rc;
  } catch (const std::exception&) {
    return MBEDTLS_ERR_PK_BAD_INPUT_DATA;
  }
}

}  // namespace kesh
