/*
 * Reads certificates, policies and raw blobs from the PKI_FIXTURES directory and implements the
 * fake keystore on top of them. The store owns its objects through unique_ptr and hands out raw
 * pointers, which stay valid while the store lives, even when its vectors grow. Its lookups are
 * linear scans, with roots searched before other certificates.
 */
#include "support.h"

#include <gtest/gtest.h>

namespace pki_test {

std::string fixture_path(const std::string& name) {
  return std::string(PKI_FIXTURES) + "/" + name;
}

bytes fixture(const std::string& name) {
  bytes b = kesh_test::read_host(fixture_path(name));
  // An empty file counts as missing too. The failure is recorded but does not stop the caller,
  // which goes on with an empty buffer.
  if (b.empty()) ADD_FAILURE() << "missing fixture " << name;
  return b;
}

bytes pem(const std::string& name) {
  bytes b = fixture(name + ".pem");
  b.push_back(0);
  return b;
}

kesh::certificate cert(const std::string& name) {
  const bytes b = fixture(name + ".der");
  return kesh::certificate(b.data(), static_cast<unsigned>(b.size()));
}

kesh::policy pol(const std::string& name) {
  const bytes b = fixture(name + ".pol");
  return kesh::policy(b.data(), static_cast<unsigned>(b.size()));
}

std::string openssl_fp(const std::string& name) {
  const bytes b = fixture(name + ".fp");
  return std::string(b.begin(), b.end());
}

fake_store& fake_store::root(const std::string& n) {
  m_roots.push_back(std::make_unique<kesh::certificate>(cert(n)));
  // The fixture name is kept by fingerprint, so name() also recognises another copy of the same
  // certificate.
  m_names[m_roots.back()->fp()] = n;
  return *this;
}

fake_store& fake_store::other(const std::string& n) {
  m_others.push_back(std::make_unique<kesh::certificate>(cert(n)));
  m_names[m_others.back()->fp()] = n;
  return *this;
}

fake_store& fake_store::stored_policy(const std::string& n) {
  m_policies.push_back(std::make_unique<kesh::policy>(pol(n)));
  return *this;
}

std::vector<const kesh::certificate*> fake_store::roots() {
  std::vector<const kesh::certificate*> out;
  for (const auto& c : m_roots) out.push_back(c.get());
  return out;
}

// Certificates added with other() do not count here, although issuer() and find_certificate()
// return them.
bool fake_store::is_trusted_root(kesh::fingerprint fp) {
  for (const auto& c : m_roots)
    if (c->fp() == fp) return true;
  return false;
}

std::vector<const kesh::policy*> fake_store::policies(const kesh::certificate* c) {
  std::vector<const kesh::policy*> out;
  for (const auto& p : m_policies)
    if (p->subject_fp() == c->fp()) out.push_back(p.get());
  return out;
}

std::vector<const kesh::policy*> fake_store::all_policies() {
  std::vector<const kesh::policy*> out;
  for (const auto& p : m_policies) out.push_back(p.get());
  return out;
}

// A matching name is not enough; the candidate must also have signed c. The name is compared
// first, so the signature is checked just for candidates whose name fits. A self-signed root in
// the store is its own issuer.
const kesh::certificate* fake_store::issuer(const kesh::certificate& c) {
  for (const auto* list : {&m_roots, &m_others})
    for (const auto& candidate : *list)
      if (candidate->subject_name() == c.issuer_name() && candidate->has_signed(c)) return candidate.get();
  return nullptr;
}

const kesh::certificate* fake_store::find_certificate(const kesh::fingerprint& fp) {
  for (const auto* list : {&m_roots, &m_others})
    for (const auto& c : *list)
      if (c->fp() == fp) return c.get();
  return nullptr;
}

// Certificates that were not added to the store, such as those from a blob, fall back to their
// short name.
std::string fake_store::name(const kesh::certificate* c) {
  const auto it = m_names.find(c->fp());
  return it != m_names.end() ? it->second : c->short_name();
}

}  // namespace pki_test
