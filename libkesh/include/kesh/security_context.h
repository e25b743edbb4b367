// What a verified signer may do: the capability names its credential grants hold.
#pragma once

#include <set>
#include <string>
#include <vector>

#include "kesh/certificate.h"
#include "kesh/span.h"
#include "kesh/trust_store.h"

namespace kesh {

// Letters a to z in upper case; every other byte unchanged.
std::string to_uppercase(const char* s);

class security_context {
 public:
  security_context();
  ~security_context();

  void load(trust_store& keystore, const certificate& signer, kesh_gsl::span<unsigned char const> credentials);
  // Stored grants are trusted as they stand: no signature is checked.
  void load_trusted(trust_store& keystore, const certificate& cert);
  bool has_capability(const char* name) const;
  std::vector<std::string> capabilities() const;
  unsigned long long created() const { return m_created; }

 private:
  void grant(const policy& p);

  unsigned long long m_created = 0;
  std::set<std::string> m_capabilities;
};

}  // namespace kesh
