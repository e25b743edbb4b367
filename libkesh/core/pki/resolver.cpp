/*
 * Decides whether a policy may be relied on by tracing the authority behind it back to a trusted
 * root. load fills the resolver with certificates and policies, which are consulted together with
 * those in the key store. verify checks the policy's own signature and asks has_policy whether the
 * signer holds it; has_policy and try_candidate work up the delegation chain and record the
 * certificates they accept as trustees. verify_checked builds on those records, then walks the
 * signer's issuers to the root. One depth counter and one set of open questions bound both
 * recursions.
 */
#include "kesh/resolver.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "credentials_generated.h"
#include "kesh/compress.h"
#include "kesh/datetime.h"
#include "kesh/private_oid.h"
#include "kesh/util.h"

namespace kesh {
namespace {

constexpr unsigned kVerifierDepth = 64;
constexpr unsigned kVerifierTables = 1000000;
}  // namespace

// Appends to s. Text of up to 1023 bytes fits the stack buffer; at 1024 the NUL no longer fits and
// the text is formatted again on the heap. A formatting error in the first pass leaves s as it
// was.
void iprintf(std::string& s, const char* fmt, ...) {
  char buf[1024];
  va_list ap;
  va_start(ap, fmt);
  const int n = std::vsnprintf(buf, sizeof buf, fmt, ap);
  va_end(ap);
  if (n < 0) return;
  if (static_cast<size_t>(n) < sizeof buf) {
    s.append(buf, static_cast<size_t>(n));
    return;
  }
  std::vector<char> big(static_cast<size_t>(n) + 1);
  // The first vsnprintf used up ap, so it has to be started again.
  va_start(ap, fmt);
  std::vsnprintf(big.data(), big.size(), fmt, ap);
  va_end(ap);
  s.append(big.data(), static_cast<size_t>(n));
}

resolver::depth_guard::depth_guard(unsigned& depth) : m_depth(depth) {
  // Checked before the increment: a constructor that throws gets no destructor call, so a count
  // raised first would stay raised.
  if (m_depth >= kMaxDepth) KESH_FAIL("Trust chain deeper than %u levels", kMaxDepth);
  ++m_depth;
}

resolver::resolver(trust_store& ks) : m_ks(ks) {
  KESH_LOG(LOG_DEBUG, "Resolver created");
  m_ks.lock_cache(true);
  try {
    for (const certificate* root : m_ks.roots()) {
      KESH_LOG(LOG_DEBUG, "Load root certificate %s: '%s'", root->fp().short_hex().c_str(), root->short_name().c_str());
      m_certs[root->fp()] = std::make_unique<certificate>(*root);
    }
  } catch (...) {
    // No destructor runs for an object whose constructor throws, so the lock has to be released
    // here.
    m_ks.lock_cache(false);
    throw;
  }
}

resolver::~resolver() {
  try {
    m_ks.lock_cache(false);
  } catch (const std::exception& e) {
    KESH_LOG(LOG_ERROR, "Unlocking the keystore failed: %s", e.what());
  }
  KESH_LOG(LOG_DEBUG, "Resolver erased");
}

// Expects the private OID bytes, then compressed data that unpacks to a FlatBuffers record. An
// error part way leaves the items read so far in the resolver, and created is set before the first
// item is read.
void resolver::load(kesh_gsl::span<unsigned char const> blob, unsigned long long& created) {
  KESH_LOG(LOG_DEBUG, "Loading binary credentials, %u bytes", unsigned(blob.size()));
  if (blob.size() < kPrivateOidSize || std::memcmp(blob.data(), kPrivateOid, kPrivateOidSize) != 0)
    KESH_FAIL("Only compressed credentials supported");
  const auto packed = blob.subspan(kPrivateOidSize);
  // The recorded size is checked first, so an oversized record is refused before it is unpacked.
  const unsigned long long size = compress::recorded_size(packed);
  if (size > kMaxCredentialsSize)
    KESH_FAIL("Credentials of %llu bytes are above the limit of %llu bytes", size, kMaxCredentialsSize);
  const std::vector<unsigned char> record = compress::decompress(packed);
  // The record must pass the verifier before its accessors are used, since they follow offsets
  // inside it without checking them.
  flatbuffers::Verifier verifier(record.data(), record.size(), kVerifierDepth, kVerifierTables, true);
  if (!verifier.VerifyBuffer<fb::Credentials>(nullptr)) KESH_FAIL("Broken credentials");
  const auto* creds = flatbuffers::GetRoot<fb::Credentials>(record.data());
  created = creds->created();
  KESH_LOG(LOG_DEBUG, "Credentials created %s", datetime::time_to_string(created).c_str());
  if (!creds->items()) return;
  for (const auto* item : *creds->items()) {
    const auto* data = item->data();
    KESH_LOG(LOG_DEBUG, "%s at %p of len %u", item->type() == 1 ? "certificate" : "policy",
             static_cast<const void*>(data->data()), unsigned(data->size()));
    if (item->type() == 1) {
      auto cert = std::make_unique<certificate>(data->data(), data->size());
      KESH_LOG(LOG_DEBUG, "%s", cert->short_name().c_str());
      if (cert->is_root()) KESH_FAIL("Credentials cannot include a root certificate (%s)", cert->short_name().c_str());
      const fingerprint fp = cert->fp();
      // The first certificate with a given fingerprint stays, because m_issuers and m_trustees
      // keep raw pointers to what m_certs owns.
      if (!m_certs.count(fp)) m_certs[fp] = std::move(cert);
    } else if (item->type() == 2) {
      auto pol = std::make_unique<policy>(data->data(), data->size());
      const fingerprint fp = pol->fp();
      if (m_policy_fps.count(fp)) {
        KESH_LOG(LOG_DEBUG, "Filtered duplicate policy %s", pol->tag().c_str());
        continue;
      }
      KESH_LOG(LOG_DEBUG, "Added %s", pol->tag().c_str());
      m_policy_fps.insert(fp);
      m_policies.push_back(std::move(pol));
    }
  }
}

const certificate* resolver::find(const fingerprint& fp) {
  const auto it = m_certs.find(fp);
  return it != m_certs.end() ? it->second.get() : m_ks.find_certificate(fp);
}

const certificate* resolver::get(fingerprint fp) {
  const certificate* c = find(fp);
  if (!c) KESH_FAIL("Cannot find certificate '%s'", fp.as_hex().c_str());
  return c;
}

// Finds the certificate that signed cert, looking at the resolver's own certificates before the
// key store. Names are compared first, so the costlier signature check runs only on plausible
// issuers. Null means not found; misses are not cached, so a later load can still supply the
// issuer.
const certificate* resolver::get_issuer(const certificate* cert) {
  if (!cert) return nullptr;
  const auto cached = m_issuers.find(cert->fp());
  if (cached != m_issuers.end()) return cached->second;
  KESH_LOG(LOG_DEBUG, "Get issuer of '%s'", cert->short_name().c_str());
  const std::string wanted = cert->issuer_name();
  const certificate* found = nullptr;
  for (const auto& entry : m_certs) {
    if (entry.second->subject_name() == wanted && entry.second->has_signed(*cert)) {
      found = entry.second.get();
      break;
    }
  }
  if (!found) found = m_ks.issuer(*cert);
  if (found) m_issuers[cert->fp()] = found;
  return found;
}

// Returns the intermediates alone, highest first: for a leaf issued by A, A by B and B by a root,
// A goes in, then B in front of it, giving B, A. A missing issuer simply ends the list, so a chain
// need not reach a root.
std::vector<const certificate*> resolver::trust_chain(const certificate& cert) {
  std::vector<const certificate*> chain;
  std::set<fingerprint> seen{cert.fp()};
  for (const certificate* issuer = get_issuer(&cert); issuer && !issuer->is_root(); issuer = get_issuer(issuer)) {
    if (!seen.insert(issuer->fp()).second) KESH_FAIL("Certificate chain of '%s' loops", cert.short_name().c_str());
    if (chain.size() >= kMaxDepth)
      KESH_FAIL("Certificate chain of '%s' is longer than %u", cert.short_name().c_str(), kMaxDepth);
    KESH_LOG(LOG_DEBUG, "add issuer %s", issuer->short_name().c_str());
    chain.insert(chain.begin(), issuer);
  }
  return chain;
}

// A null fingerprint asks for leaf policies. Among the loaded ones these are policies whose
// subject is not a certificate in m_certs; from the store, those with a null subject.
std::vector<const policy*> resolver::policies_of(const fingerprint& fp) {
  const bool leaf = fp.is_null();
  KESH_LOG(LOG_DEBUG, "Picking %s policies", leaf ? "leaf" : "related");
  std::vector<const policy*> out;
  for (const policy* p : m_ks.all_policies())
    if (p->subject_fp() == fp) out.push_back(p);
  for (const auto& p : m_policies) {
    const bool pick = leaf ? m_certs.count(p->subject_fp()) == 0 : p->subject_fp() == fp;
    if (pick) out.push_back(p.get());
  }
  KESH_LOG(LOG_DEBUG, "Found %u matching policies", unsigned(out.size()));
  return out;
}

void resolver::add_trustee(const certificate* cert, const fingerprint& issuer, const policy* pol) {
  trustee t;
  t.name = m_ks.name(cert);
  t.cert = cert;
  t.issuer = issuer;
  t.pol = pol;
  t.computed = true;
  m_trustees[cert->fp()] = t;
}

// Asks whether holder may exercise wanted, and stops cycles. Say P is granted to B and signed by
// A, while Q is granted to A and signed by B. Asking about B tries P and asks for P at A, which
// tries Q and asks for Q at B, which tries P and asks for P at A again; that question is still in
// m_open, so the answer is false.
bool resolver::has_policy(const policy& wanted, const certificate* holder) {
  if (!holder) KESH_FAIL("Cannot evaluate non-existent certificate");
  depth_guard guard(m_depth);
  const auto question = std::make_pair(&wanted, holder);
  if (!m_open.insert(question).second) {
    KESH_LOG(LOG_WARNING, "Circular delegation of %s to '%s'", wanted.tag().c_str(), holder->short_name().c_str());
    return false;
  }
  try {
    const bool yes = has_policy_checked(wanted, holder);
    // Erased on both ways out, or the same question asked later would look circular.
    m_open.erase(question);
    return yes;
  } catch (...) {
    m_open.erase(question);
    throw;
  }
}

bool resolver::has_policy_checked(const policy& wanted, const certificate* holder) {
  KESH_LOG(LOG_DEBUG, "Testing if cert '%s' has policy %s", holder->short_name().c_str(), wanted.tag().c_str());
  if (holder->is_root()) {
    KESH_LOG(LOG_DEBUG, "Yes it does, it is root");
    if (!m_trustees.count(holder->fp())) {
      add_trustee(holder, holder->fp(), nullptr);
      KESH_LOG(LOG_DEBUG, "Add root certificate '%s' as %s to trustees", holder->short_name().c_str(),
               m_trustees[holder->fp()].name.c_str());
    }
    return true;
  }
  const auto known = m_trustees.find(holder->fp());
  // An unsigned grant has no fingerprint and so never matches a recorded one.
  if (known != m_trustees.end() && known->second.computed && known->second.pol && wanted.is_signed() &&
      known->second.pol->fp() == wanted.fp()) {
    KESH_LOG(LOG_DEBUG, "Yes, this was computed earlier");
    return true;
  }
  // An extension policy decides alone: for such a holder, grants in the store or the credentials
  // are not looked at.
  if (holder->has_policy_ext()) {
    const policy* p = holder->ext_policy();
    KESH_LOG(LOG_DEBUG, "'%s' has extension policy %s", holder->short_name().c_str(), p->tag().c_str());
    if (!p->allows(wanted)) {
      KESH_LOG(LOG_DEBUG, "Not added as a trustee, unsuited extension policy '%s'", holder->short_name().c_str());
      return false;
    }
    const certificate* issuer = get_issuer(holder);
    if (!issuer) {
      KESH_LOG(LOG_WARNING, "Unknown issuer '%s'", holder->issuer_name().c_str());
      return false;
    }
    // The issuer is asked for p, not for wanted: it must itself hold the policy that its
    // certificate passes on.
    if (!has_policy(*p, issuer)) {
      KESH_LOG(LOG_WARNING, "Parent '%s' does not have policy %s", holder->issuer_name().c_str(), p->tag().c_str());
      return false;
    }
    if (!m_trustees.count(holder->fp())) {
      add_trustee(holder, issuer->fp(), nullptr);
      KESH_LOG(LOG_DEBUG, "Add to trustees certificate '%s' as %s with extension policy %s and issuer %s",
               holder->short_name().c_str(), m_trustees[holder->fp()].name.c_str(), p->tag().c_str(),
               issuer->short_name().c_str());
    }
    return true;
  }
  std::vector<const policy*> candidates = m_ks.policies(holder);
  for (const auto& p : m_policies)
    if (p->subject_fp() == holder->fp()) candidates.push_back(p.get());
  for (const policy* candidate : candidates)
    if (try_candidate(wanted, holder, candidate)) return true;
  return false;
}

// Tests one grant to holder: it must cover wanted, carry a valid signature from a known signer
// allowed to sign grants, and that signer must itself hold it. Rejections return false so that the
// next candidate is tried, but a missing issuer for holder raises an error.
bool resolver::try_candidate(const policy& wanted, const certificate* holder, const policy* candidate) {
  const certificate* signer = find(candidate->signer_fp());
  if (!signer) {
    KESH_LOG(LOG_DEBUG, "Skip %s: signer <%s> is unknown", candidate->tag().c_str(),
             candidate->signer_fp().short_hex().c_str());
    return false;
  }
  if (!candidate->allows(wanted)) return false;
  // A candidate counts only with its own signature: a forged record must not ride on its signer's standing.
  if (!candidate->is_signed() || !signer->verify_signature(candidate->body(), candidate->signature())) {
    KESH_LOG(LOG_WARNING, "Skip %s: no valid signature by '%s'", candidate->tag().c_str(),
             signer->short_name().c_str());
    return false;
  }
  if (!signer->may_sign(certificate::SIGNS_GRANT)) {
    KESH_LOG(LOG_WARNING, "Skip %s: '%s' may not sign it", candidate->tag().c_str(), signer->short_name().c_str());
    return false;
  }
  if (!has_policy(*candidate, signer)) return false;
  const certificate* issuer = get_issuer(holder);
  if (!issuer)
    KESH_FAIL("Cannot get issuer '%s' of policy signer certificate '%s'", holder->issuer_name().c_str(),
              holder->subject_name().c_str());
  // Looked up after the recursion, which may have recorded holder already. A recorded grant is
  // kept, so the first one that held remains; a record without a grant is completed.
  const auto known = m_trustees.find(holder->fp());
  if (known == m_trustees.end()) {
    add_trustee(holder, issuer->fp(), candidate);
    KESH_LOG(LOG_DEBUG, "Add to trustees certificate '%s' as '%s' with policy '%s' and issuer '%s'",
             holder->short_name().c_str(), m_trustees[holder->fp()].name.c_str(), candidate->tag().c_str(),
             issuer->short_name().c_str());
  } else if (!known->second.pol) {
    KESH_LOG(LOG_DEBUG, "Add policy to '%s'", holder->short_name().c_str());
    known->second.pol = candidate;
  }
  return true;
}

std::string resolver::display_name(const fingerprint& fp) const {
  const auto c = m_certs.find(fp);
  if (c != m_certs.end()) return c->second->short_name();
  const auto t = m_trustees.find(fp);
  if (t != m_trustees.end() && t->second.cert) return t->second.cert->short_name();
  return fp.short_hex();
}

bool resolver::verify(const policy* pol, std::string& msg) {
  if (!pol) {
    msg = "invalid parameter";
    return false;
  }
  // The null holder keeps these questions apart from those of has_policy, which refuses a null
  // holder.
  const auto question = std::make_pair(pol, static_cast<const certificate*>(nullptr));
  bool asked = false;
  try {
    depth_guard guard(m_depth);
    if (!m_open.insert(question).second) {
      msg.clear();
      iprintf(msg, "Circular delegation of %s", pol->tag().c_str());
      return false;
    }
    // Set once this call has inserted the question. An error from depth_guard comes earlier, and
    // erasing then could remove an entry that an outer verify still needs.
    asked = true;
    const bool yes = verify_checked(pol, msg);
    m_open.erase(question);
    return yes;
  } catch (const std::exception& e) {
    if (asked) m_open.erase(question);
    msg = e.what();
    return false;
  }
}

bool resolver::verify_checked(const policy* pol, std::string& msg) {
  KESH_LOG(LOG_DEBUG, "Verify '%s'", pol->descr().c_str());
  msg.clear();
  const certificate* signer = get(pol->signer_fp());
  if (!signer) {
    iprintf(msg, "Unknown policy issuer '%s'", pol->signer_fp().short_hex().c_str());
    return false;
  }
  if (!signer->verify_signature(pol->body(), pol->signature())) {
    iprintf(msg, "Invalid signature by '%s'", signer->short_name().c_str());
    return false;
  }
  if (!signer->may_sign(certificate::SIGNS_GRANT)) {
    iprintf(msg, "'%s' may not sign policy %s: its key usage does not allow it", signer->short_name().c_str(),
            pol->tag().c_str());
    return false;
  }
  KESH_LOG(LOG_DEBUG, "Verified signature of policy '%s' by '%s'", pol->tag().c_str(), signer->short_name().c_str());
  // Besides answering, has_policy leaves the signer recorded as a trustee when it succeeds; the
  // lookup below depends on that.
  if (!has_policy(*pol, signer)) {
    iprintf(msg, "'%s' is not authorized to issue policy %s", signer->short_name().c_str(), pol->tag().c_str());
    return false;
  }
  const auto found = m_trustees.find(signer->fp());
  if (found == m_trustees.end()) {
    iprintf(msg, "'%s' authority to issue policy %s could not be verified", signer->short_name().c_str(),
            pol->tag().c_str());
    KESH_LOG(LOG_DEBUG, "%s", msg.c_str());
    return false;
  }
  trustee& t = found->second;
  if (t.pol) {
    std::string m;
    // The grant behind the signer's authority goes through the full verification too. The outcome
    // stays in the record, and after a false one has_policy_checked no longer takes its shortcut.
    t.computed = verify(t.pol, m);
    KESH_LOG(LOG_DEBUG, "%s is %s", m.c_str(), t.computed ? "trusted" : "NOT trusted");
  } else if (t.cert->has_policy_ext()) {
    std::string m;
    iprintf(m, "'%s' has %s by extension", t.cert->short_name().c_str(), t.cert->ext_policy()->tag().c_str());
    KESH_LOG(LOG_DEBUG, "%s", m.c_str());
  } else if (t.cert->is_root() && m_ks.is_trusted_root(t.cert->fp())) {
    KESH_LOG(LOG_DEBUG, "'%s' is trusted root", t.cert->short_name().c_str());
  } else {
    KESH_LOG(LOG_DEBUG, "No policy found for '%s'", t.cert->short_name().c_str());
    t.computed = false;
  }
  if (!t.computed) {
    iprintf(msg, "'%s' is not authorized to delegate policy %s", t.cert->short_name().c_str(), pol->tag().c_str());
    KESH_LOG(LOG_DEBUG, "%s", msg.c_str());
    return false;
  }

  // Climbs from the signer until a root is met or no issuer is found, recording trustees on the
  // way. current ends on the root or on the last certificate reached, which is what the two tests
  // after the loop look at.
  const certificate* current = signer;
  std::set<fingerprint> seen{signer->fp()};
  for (const certificate* issuer = get_issuer(signer); issuer;) {
    if (!m_trustees.count(current->fp())) {
      add_trustee(current, issuer->fp(), nullptr);
      KESH_LOG(LOG_DEBUG, "Add to trustees certificate '%s' as %s and issuer '%s'", current->short_name().c_str(),
               m_trustees[current->fp()].name.c_str(), issuer->short_name().c_str());
    }
    if (issuer->is_root()) {
      KESH_LOG(LOG_DEBUG, "Reached root '%s'", issuer->short_name().c_str());
      current = issuer;
      break;
    }
    if (!seen.insert(issuer->fp()).second) KESH_FAIL("Certificate chain of '%s' loops", signer->short_name().c_str());
    if (seen.size() > kMaxDepth)
      KESH_FAIL("Certificate chain of '%s' is longer than %u", signer->short_name().c_str(), kMaxDepth);
    current = issuer;
    issuer = get_issuer(current);
  }
  if (!current->is_root()) {
    iprintf(msg, "Could not verify certificate '%s'", current->short_name().c_str());
    KESH_LOG(LOG_DEBUG, "%s", msg.c_str());
    return false;
  }
  if (!m_ks.is_trusted_root(current->fp())) {
    iprintf(msg, "'%s' is not trusted root", current->short_name().c_str());
    KESH_LOG(LOG_DEBUG, "%s", msg.c_str());
    return false;
  }
  KESH_LOG(LOG_DEBUG, "'%s' is trusted root", current->short_name().c_str());
  // Each link above is signed by its parent; the chain as a whole must hold as well (every issuer a
  // certificate authority, every path length constraint kept).
  certificate leaf(signer->as_bin());
  // For a signer issued by A and A by the root, only A is appended: the root goes to verify
  // separately, as the trusted list. leaf was parsed afresh, so the links do not touch the
  // signer's shared object.
  for (const certificate* c = get_issuer(signer); c && c != current; c = get_issuer(c)) leaf.chain_append(*c);
  std::string why;
  if (!certificate::verify({leaf}, {const_cast<certificate*>(current)}, why)) {
    iprintf(msg, "Certificate chain of '%s' does not hold (%s)", signer->short_name().c_str(), why.c_str());
    KESH_LOG(LOG_DEBUG, "%s", msg.c_str());
    return false;
  }
  KESH_LOG(LOG_DEBUG, "Policy verified");
  // msg is still empty here, as the failures above that write to it return. The dates shape just
  // the wording: an expired or not yet started policy gives true as well, with the text saying
  // which.
  iprintf(msg, "'%s' has %s ", display_name(pol->subject_fp()).c_str(), pol->tag().c_str());
  const auto now = datetime::time_now();
  const auto start = static_cast<unsigned long long>(pol->not_before());
  const auto end = static_cast<unsigned long long>(pol->not_after());
  if (pol->is_current()) {
    if (pol->not_after() == policy::kAlways)
      iprintf(msg, "permanently");
    else
      iprintf(msg, "until %s", datetime::time_to_string(end).c_str());
  } else if (now < start) {
    iprintf(msg, "starting %s", datetime::time_to_string(start).c_str());
  } else {
    iprintf(msg, "expired %s", datetime::time_to_string(end).c_str());
  }
  return true;
}

}  // namespace kesh
