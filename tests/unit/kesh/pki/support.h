// Fixture files of the trust tests and a keystore fake for the resolver.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "fixtures.h"
#include "kesh/certificate.h"
#include "kesh/policy.h"
#include "kesh/trust_store.h"

namespace pki_test {

using kesh_test::bytes;

std::string fixture_path(const std::string& name);
bytes fixture(const std::string& name);
// PEM text with its terminating NUL, as the parsers take it.
bytes pem(const std::string& name);
kesh::certificate cert(const std::string& name);
kesh::policy pol(const std::string& name);
std::string openssl_fp(const std::string& name);  // lower-case hex, from the fixture script

// The text of what f throws, or "<no error>".
template <typename F>
std::string error_of(F&& f) {
  try {
    f();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "<no error>";
}

// A keystore with trusted roots, other certificates and policies, all owned here.
class fake_store : public kesh::trust_store {
 public:
  fake_store& root(const std::string& name);
  fake_store& other(const std::string& name);
  fake_store& stored_policy(const std::string& name);

  std::vector<const kesh::certificate*> roots() override;
  bool is_trusted_root(kesh::fingerprint fp) override;
  void lock_cache(bool locked) override { locks += locked ? 1 : -1; }
  std::vector<const kesh::policy*> policies(const kesh::certificate* c) override;
  std::vector<const kesh::policy*> all_policies() override;
  const kesh::certificate* issuer(const kesh::certificate& c) override;
  const kesh::certificate* find_certificate(const kesh::fingerprint& fp) override;
  std::string name(const kesh::certificate* c) override;

  int locks = 0;

 private:
  std::vector<std::unique_ptr<kesh::certificate>> m_roots, m_others;
  std::vector<std::unique_ptr<kesh::policy>> m_policies;
  std::map<kesh::fingerprint, std::string> m_names;
};

}  // namespace pki_test
