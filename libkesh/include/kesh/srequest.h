// PKCS#10 certificate signing requests, and the request extensions that issuing copies.
#pragma once

#include <mbedtls/x509_crt.h>
#include <mbedtls/x509_csr.h>

#include <string>
#include <utility>
#include <vector>

#include "kesh/storable.h"

namespace kesh {

// Wraps an mbedTLS signing request together with the extension settings that go with it. A request
// is made from a subject and a key or read from bytes; alternative names and the key usage flag
// are kept as separate members, and the add functions write extensions into a certificate being
// issued.
class pkey;

class srequest : public storable {
 public:
  using san_entry = std::pair<int, std::vector<unsigned char>>;  // context tag, value bytes

  srequest(const std::string& subject, const pkey* key);
  srequest(const unsigned char* data, unsigned len);
  // The mbedTLS structure holds raw pointers to heap data, so a memberwise copy would leave two
  // owners freeing the same memory.
  srequest(const srequest&) = delete;
  srequest& operator=(const srequest&) = delete;
  ~srequest() override;

  void init(const std::string& subject, const std::string& policy, const pkey* key);

  std::string as_string() const override;
  kesh_gsl::span<unsigned char const> as_bin() const override;
  st_item_type type() const override;

  const mbedtls_x509_csr& csr() const { return m_csr; }
  // Points into m_csr: valid only while this request lives, and not the caller's to free.
  mbedtls_pk_context* public_key() { return &m_csr.pk; }
  const std::string& subject() const { return m_subject; }
  const std::string& subject_alt_names() const { return m_subject_alt_names; }
  // Replaces the stored text only; m_csr is left as it was.
  void set_subject_alt_names(const std::string& text) { m_subject_alt_names = text; }
  bool ext_key_usage() const { return m_ext_key_usage; }
  void set_ext_key_usage(bool on) { m_ext_key_usage = on; }

  void addSubjectAltName(const std::string& text, mbedtls_x509write_cert& crt) const;
  // Being static, it cannot see m_ext_key_usage: the caller consults that flag and chooses server
  // and client.
  static void addExtendedKeyUsage(mbedtls_x509write_cert& crt, bool server, bool client);
  static std::vector<san_entry> subjectAltNameParse(const std::string& text);
  static unsigned parseSubjectAltNameToBuffer(const std::string& text, std::vector<unsigned char>& out);

 private:
  mbedtls_x509_csr m_csr;
  std::string m_subject;
  std::string m_subject_alt_names;
  bool m_ext_key_usage = false;
};

}  // namespace kesh
