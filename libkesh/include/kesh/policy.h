// Signed grants: a signer's word that a certificate is trusted for a value, holds a credential or
// belongs to a group, within a validity window.
#pragma once

#include <string>
#include <vector>

#include "kesh/storable.h"

namespace kesh {

// Carries one grant: a subject, a signer, a typed value and a validity window. An object is either
// rebuilt from stored bytes, or started from a subject and an issuer certificate and given its
// value through set_value. The decoded fields sit beside the byte vectors for body, signature and
// record, so the two forms have to stay in step.
class certificate;

class policy : public storable {
 public:
  // The value 1 has no enumerator, so these numbers cannot serve as a dense index or be looped
  // over.
  enum pol_type : unsigned char { trust = 0, cred = 2, group = 3 };

  // The window [0, kAlways] means "always".
  static constexpr long long kAlways = 7289654400000LL;

  policy();
  policy(const unsigned char* data, unsigned len);
  policy(pol_type t, const certificate* subject, const certificate* issuer);
  ~policy() override;

  void deserialize(const unsigned char* data, unsigned len);
  void set_value(const std::string& v);

  std::string as_string() const override;
  kesh_gsl::span<unsigned char const> as_bin() const override;
  st_item_type type() const override;
  pol_type policy_type() const { return m_type; }

  std::string type_name() const;
  std::string tag() const;
  std::string when() const;
  std::string descr() const;
  bool is_current() const;
  bool allows(const policy& other) const;

  fingerprint subject_fp() const { return m_subject; }
  fingerprint signer_fp() const { return m_signer; }
  std::string value() const { return m_value; }
  int amount() const { return m_amount; }
  long long not_before() const { return m_not_before; }
  long long not_after() const { return m_not_after; }
  const std::vector<unsigned char>& body() const { return m_body; }
  const std::vector<unsigned char>& signature() const { return m_signature; }
  // Looks only at whether m_record holds bytes; it neither reads m_signature nor verifies
  // anything, so true is no proof that the grant is genuine.
  bool is_signed() const { return !m_record.empty(); }
  fingerprint fp() const;

 private:
  pol_type m_type = trust;
  fingerprint m_subject;
  fingerprint m_signer;
  std::string m_value;
  long long m_not_before = 0;
  // Starts at 0, so an untouched window is [0, 0] and not the [0, kAlways] that stands for no
  // limit.
  long long m_not_after = 0;
  int m_amount = 0;
  std::vector<unsigned char> m_body;
  std::vector<unsigned char> m_signature;
  std::vector<unsigned char> m_record;
};

}  // namespace kesh
