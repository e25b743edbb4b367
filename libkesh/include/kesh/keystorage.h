// The crypto chip as a key store: four P-256 private keys that never leave the chip, the
// authorisation key that unlocks them (also the 608's I/O protection key), the chip's
// configuration and personalisation, and its random generator as an entropy source.
#pragma once

#include <mbedtls/ecp.h>
#include <mbedtls/md.h>
#include <mbedtls/pk.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "kesh/atcadev.h"
#include "kesh/osa_process.h"
#include "kesh/pkey.h"

namespace kesh {

class keystorage {
 public:
  enum info_type { INFO_SUMMARY = 0, INFO_CONFIG = 1 };
  static constexpr unsigned KEY_SLOTS = 4;
  static constexpr uint16_t AUTH_SLOT = 15;
  // What configure writes: SlotConfig and KeyConfig of the 16 chip slots, little-endian.
  static const unsigned char SLOT_CONFIGS[32];
  static const unsigned char KEY_CONFIGS[32];

  // A private key in a chip slot, usable wherever mbedTLS takes a key.
  class hwpkey : public pkeyif {
   public:
    hwpkey(unsigned slot, keystorage& ks);
    ~hwpkey() override;
    hwpkey(const hwpkey&) = delete;
    hwpkey& operator=(const hwpkey&) = delete;

    std::vector<unsigned char> ecdh(const mbedtls_ecp_point& q) const override;
    mbedtls_ecp_keypair* ec_keypair() const override;
    mbedtls_pk_context* pk_context() const override;
    uint16_t slot() const { return m_slot; }

    static int hwpk_sign(void* ctx, mbedtls_md_type_t md_alg, const unsigned char* hash, size_t hash_len,
                         unsigned char* sig, size_t* sig_len, int (*f_rng)(void*, unsigned char*, size_t), void* p_rng);
    static int hwpk_verify(void* ctx, mbedtls_md_type_t md_alg, const unsigned char* hash, size_t hash_len,
                           const unsigned char* sig, size_t sig_len);

   private:
    uint16_t m_slot;
    keystorage& m_ks;
    std::unique_ptr<mbedtls_pk_context> m_pk;
  };

  // The chip at 0xC0 on the given bus, by default the library's.
  explicit keystorage(osa_i2cbus* bus = osa_i2c_get_bus());
  ~keystorage();
  keystorage(const keystorage&) = delete;
  keystorage& operator=(const keystorage&) = delete;

  void open();
  bool is_open() const { return m_open; }
  void set_authkey(const unsigned char* key);
  void configure();
  void personalize();
  bool is_pkey_valid(unsigned char k);
  void generate_pkey(unsigned char k);
  hwpkey* get_pkey(unsigned char k);
  void register_random();
  // Before the chip is personalised its Random is a fixed pattern, no entropy.
  bool random_usable() { return m_dev.config_locked() && m_dev.data_locked(); }
  std::string device_info(info_type t);
  void sleep();
  atcadev& device() { return m_dev; }

  // The entropy source over the registered key stores: the XOR of one Random of each chip.
  static int entropy(void* unused, unsigned char* output, size_t len, size_t* olen);

 private:
  bool authorize();

  bool m_open = false;
  unsigned char m_authkey[32] = {};
  bool m_authkey_set = false;
  std::unique_ptr<hwpkey> m_keys[KEY_SLOTS];
  atcadev m_dev;
};

}  // namespace kesh
