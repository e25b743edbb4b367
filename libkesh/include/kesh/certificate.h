// X.509 certificates: a parsed certificate shared between copies, its fingerprint, its names and
// the trust grant of the private extension.
#pragma once

#include <mbedtls/x509_crt.h>

#include <memory>
#include <string>
#include <vector>

#include "kesh/dist_name.h"
#include "kesh/policy.h"
#include "kesh/storable.h"

namespace kesh {

class certificate : public storable {
 public:
  // Profiles of issued certificates.
  enum type : int {
    CA_PATHLEN5 = 0,
    CA = 1,
    SIGNER = 2,
    ENDPOINT = 3,
    ENDPOINT_4 = 4,
    ENDPOINT_5 = 5,
    NO_KEY_USAGE = 6,
  };
  using profile = enum type;

  struct mbedtls_x509_crt_wrapper {
    mbedtls_x509_crt crt;
    bool owns_chain = false;  // the certificates after the first were parsed into this chain
    mbedtls_x509_crt_wrapper();
    ~mbedtls_x509_crt_wrapper();
    mbedtls_x509_crt_wrapper(const mbedtls_x509_crt_wrapper&) = delete;
    mbedtls_x509_crt_wrapper& operator=(const mbedtls_x509_crt_wrapper&) = delete;
  };

  certificate();
  certificate(const unsigned char* data, unsigned len);
  explicit certificate(kesh_gsl::span<unsigned char const> data);
  explicit certificate(const mbedtls_x509_buf& raw);
  // A placeholder that only carries a subject name.
  explicit certificate(const char* dn);
  certificate(const certificate&) = default;
  certificate& operator=(const certificate&) = default;
  ~certificate() override;

  void parse_data(const unsigned char* data, unsigned len);

  std::string as_string() const override;
  kesh_gsl::span<unsigned char const> as_bin() const override;
  st_item_type type() const override;

  const mbedtls_x509_crt* crt() const;
  fingerprint fp() const { return m_fp; }
  bool is_placeholder() const { return m_placeholder; }
  bool has_policy_ext() const { return m_has_policy_ext; }
  const policy* ext_policy() const { return m_policy.get(); }
  const dist_name& subject() const { return m_subject; }
  const dist_name& issuer() const { return m_issuer; }

  std::string subject_name() const;
  std::string issuer_name() const;
  std::string short_name() const;
  bool is_ca() const;
  bool is_root() const;
  long long not_before() const;
  long long not_after() const;
  bool has_signed(const certificate& other) const;
  bool has_signed(const certificate* other) const;
  // Appends the issuer to the chain this certificate presents to the TLS library. The certificate
  // gets a chain of its own first, so copies that share its parsed form are not changed.
  void chain_append(const certificate& issuer);
  bool verify_signature(kesh_gsl::span<unsigned char const> data, kesh_gsl::span<unsigned char const> signature) const;
  // What a signer signs: a boot set's manifest, or a grant of capabilities to a certificate.
  enum signed_item { SIGNS_MANIFEST, SIGNS_GRANT };
  // Whether the key usages this certificate names, if any, let its key sign the item: the key usage
  // must hold digitalSignature (for a grant keyCertSign on a CA will do: it vouches for the holder),
  // the extended key usage code signing or any purpose.
  bool may_sign(signed_item item) const;

  // The first of chain against the roots, in their order; the roots themselves are not touched.
  static bool verify(const std::vector<certificate>& chain, const std::vector<certificate*>& roots, std::string& msg);

 private:
  mbedtls_x509_crt* mutable_crt() const;
  void scan_extensions();

  std::shared_ptr<mbedtls_x509_crt_wrapper> m_crt;
  std::shared_ptr<policy> m_policy;
  bool m_has_policy_ext = false;
  fingerprint m_fp;
  dist_name m_subject;
  dist_name m_issuer;
  bool m_placeholder = true;
};

int x509_crt_verify_hook(void* ctx, mbedtls_x509_crt* crt, int depth, uint32_t* flags);

}  // namespace kesh
