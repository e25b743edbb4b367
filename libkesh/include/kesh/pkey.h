// Private keys: Diffie-Hellman agreement, signing, and issuing certificates from requests.
#pragma once

#include <mbedtls/ecp.h>
#include <mbedtls/pk.h>

#include <memory>
#include <string>
#include <vector>

#include "kesh/certificate.h"
#include "kesh/storable.h"

namespace kesh {

class srequest;

class pkeyif {
 public:
  virtual ~pkeyif();
  virtual std::vector<unsigned char> ecdh(const mbedtls_ecp_point& peer) const = 0;
  virtual mbedtls_ecp_keypair* ec_keypair() const = 0;
  virtual mbedtls_pk_context* pk_context() const = 0;

  // validity < 0: no end; otherwise the fixed end of issued certificates.
  certificate sign(srequest& request, certificate::profile profile, const certificate& issuer, int validity,
                   const std::string& policy);
  certificate self_sign(srequest& request, int validity, certificate::profile profile);
};

class pkey : public pkeyif, public storable {
 public:
  struct mbedtls_pk_context_wrapper {
    mbedtls_pk_context ctx;
    mbedtls_pk_context_wrapper();
    ~mbedtls_pk_context_wrapper();
    mbedtls_pk_context_wrapper(const mbedtls_pk_context_wrapper&) = delete;
    mbedtls_pk_context_wrapper& operator=(const mbedtls_pk_context_wrapper&) = delete;
  };

  pkey();
  pkey(const unsigned char* data, unsigned len);
  ~pkey() override;

  static pkey* generate(bool p384);

  std::vector<unsigned char> ecdh(const mbedtls_ecp_point& peer) const override;
  mbedtls_ecp_keypair* ec_keypair() const override;
  mbedtls_pk_context* pk_context() const override;

  std::vector<unsigned char> pubkey() const;
  kesh_gsl::span<unsigned char const> as_bin() const override;
  // The secret key in PEM, for storing it; never for a log.
  std::string as_string() const override;
  // A printable name that shows no secret: the public key's short fingerprint.
  const char* c_str() override;
  st_item_type type() const override;
  virtual fingerprint pubkey_fp() const;

 private:
  std::shared_ptr<mbedtls_pk_context_wrapper> m_pk;
  mutable std::vector<unsigned char> m_der;
};

}  // namespace kesh
