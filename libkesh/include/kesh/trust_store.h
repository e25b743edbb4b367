// What the trust resolver asks of a keystore. The keystore implements it; tests use a fake.
#pragma once

#include <string>
#include <vector>

#include "kesh/certificate.h"
#include "kesh/policy.h"

namespace kesh {

class trust_store {
 public:
  virtual ~trust_store() = default;

  // Self-issued CA certificates, in item order; the objects live while the cache is locked.
  virtual std::vector<const certificate*> roots() = 0;
  virtual bool is_trusted_root(fingerprint fp) = 0;
  // While locked, handed-out item objects stay alive.
  virtual void lock_cache(bool locked) = 0;
  // Stored policies whose subject is c, in item order.
  virtual std::vector<const policy*> policies(const certificate* c) = 0;
  // Every stored policy, in item order.
  virtual std::vector<const policy*> all_policies() = 0;
  // The stored certificate that issued and signed c, or null.
  virtual const certificate* issuer(const certificate& c) = 0;
  // The stored certificate with fingerprint fp, or null.
  virtual const certificate* find_certificate(const fingerprint& fp) = 0;
  // The stored name of a certificate with c's fingerprint, else c's short name.
  virtual std::string name(const certificate* c) = 0;
};

}  // namespace kesh
