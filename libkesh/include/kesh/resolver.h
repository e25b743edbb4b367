// Decides whether signed policies are to be believed: through signatures, delegations and
// certificate chains down to a trusted root of the keystore.
#pragma once

#include <map>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "kesh/certificate.h"
#include "kesh/error.h"
#include "kesh/policy.h"
#include "kesh/span.h"
#include "kesh/trust_store.h"

namespace kesh {

// Appends printf-formatted text to s.
void iprintf(std::string& s, const char* fmt, ...) KESH_PRINTF(2, 3);

class resolver {
 public:
  // Longest issuer chain and deepest delegation that is followed; deeper input is refused.
  static constexpr unsigned kMaxDepth = 16;
  // Largest decoded credentials record.
  static constexpr unsigned long long kMaxCredentialsSize = 1u << 20;

  struct trustee {
    std::string name;
    const certificate* cert = nullptr;
    fingerprint issuer;
    const policy* pol = nullptr;
    bool computed = false;
  };

  explicit resolver(trust_store& ks);
  ~resolver();
  resolver(const resolver&) = delete;
  resolver& operator=(const resolver&) = delete;

  void load(kesh_gsl::span<unsigned char const> blob, unsigned long long& created);
  const certificate* get(fingerprint fp);
  const certificate* get_issuer(const certificate* cert);
  std::vector<const certificate*> trust_chain(const certificate& cert);
  std::vector<const policy*> policies_of(const fingerprint& fp);
  bool has_policy(const policy& wanted, const certificate* holder);
  bool verify(const policy* pol, std::string& msg);

  const std::map<fingerprint, trustee>& trustees() const { return m_trustees; }

 private:
  // Counts one level of delegation or recursion; past the limit the input is refused.
  class depth_guard {
   public:
    explicit depth_guard(unsigned& depth);
    ~depth_guard() { --m_depth; }
    depth_guard(const depth_guard&) = delete;
    depth_guard& operator=(const depth_guard&) = delete;

   private:
    unsigned& m_depth;
  };

  const certificate* find(const fingerprint& fp);
  bool has_policy_checked(const policy& wanted, const certificate* holder);
  bool verify_checked(const policy* pol, std::string& msg);
  bool try_candidate(const policy& wanted, const certificate* holder, const policy* candidate);
  std::string display_name(const fingerprint& fp) const;
  void add_trustee(const certificate* cert, const fingerprint& issuer, const policy* pol);

  trust_store& m_ks;
  std::map<fingerprint, std::unique_ptr<certificate>> m_certs;
  std::vector<std::unique_ptr<policy>> m_policies;
  std::set<fingerprint> m_policy_fps;
  std::map<fingerprint, trustee> m_trustees;
  // Keyed by fingerprint: a caller's certificate may be a temporary whose address comes back.
  std::map<fingerprint, const certificate*> m_issuers;
  // Questions being answered further up the stack: asking one again is circular.
  std::set<std::pair<const policy*, const certificate*>> m_open;
  unsigned m_depth = 0;
};

}  // namespace kesh
