/*
 * Gathers the names of the capabilities that current credential policies confer, and answers
 * lookups in that set. Both loaders end in grant(), which stores each name in upper case, and
 * has_capability() folds its argument the same way, so lookups ignore ASCII case.
 */
#include "kesh/security_context.h"

#include "kesh/datetime.h"
#include "kesh/error.h"
#include "kesh/resolver.h"

namespace kesh {

std::string to_uppercase(const char* s) {
  std::string out = s ? s : "";
  // Only ASCII a to z is shifted, whatever the locale: 'a' (97) becomes 'A' (65), and other bytes
  // pass unchanged.
  for (char& c : out)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
  return out;
}

security_context::security_context() {
  KESH_LOG(LOG_DEBUG, "Empty security context");
}

security_context::~security_context() {
  KESH_LOG(LOG_DEBUG, "Delete security context");
}

void security_context::grant(const policy& p) {
  if (p.policy_type() != policy::cred || !p.is_current()) return;
  const std::string name = to_uppercase(p.value().c_str());
  KESH_LOG(LOG_DEBUG, "Has credential '%s'", name.c_str());
  m_capabilities.insert(name);
}

void security_context::load(trust_store& keystore, const certificate& signer,
                            kesh_gsl::span<unsigned char const> credentials) {
  resolver r(keystore);
  r.load(credentials, m_created);
  KESH_LOG(LOG_DEBUG, "Policy signed %s", datetime::time_to_string(m_created).c_str());
  for (const policy* p : r.policies_of(signer.fp())) {
    std::string msg;
    // A policy that is not current is dropped before verify() runs; msg is then still empty, so
    // nothing is logged for it.
    if (p->is_current() && r.verify(p, msg))
      grant(*p);
    else if (!msg.empty())
      KESH_LOG(LOG_DEBUG, "%s", msg.c_str());
  }
}

void security_context::load_trusted(trust_store& keystore, const certificate& cert) {
  for (const policy* p : keystore.policies(&cert)) grant(*p);
}

bool security_context::has_capability(const char* name) const {
  if (!name) return false;
  const std::string wanted = to_uppercase(name);
  KESH_LOG(LOG_DEBUG, "test cred '%s'", wanted.c_str());
  return m_capabilities.count(wanted) != 0;
}

std::vector<std::string> security_context::capabilities() const {
  return std::vector<std::string>(m_capabilities.begin(), m_capabilities.end());
}

}  // namespace kesh
