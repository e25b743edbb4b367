/*
 * Converts signed grants between their binary record and plain fields, and answers questions about
 * them. A record is an envelope with a signer fingerprint, a signature and a nested body;
 * deserialize checks and unpacks both layers. The exact bytes stay in m_record, which as_bin,
 * as_string and fp work from, so these fail on a policy built from two certificates until it has a
 * record. allows compares two grants by type and value, while is_current looks at the dates alone.
 */
#include "kesh/policy.h"

#include <mbedtls/base64.h>

#include "kesh/certificate.h"
#include "kesh/datetime.h"
#include "kesh/error.h"
#include "kesh/util.h"
#include "policy_generated.h"

namespace kesh {
namespace {

constexpr unsigned kMaxDepth = 64;
constexpr unsigned kMaxTables = 1000000;

// Must pass before GetRoot is used on the bytes, since FlatBuffers accessors follow stored offsets
// without checking them. The nullptr means no file identifier is required, and the final true
// turns on the alignment check.
template <typename T>
bool verify_root(const std::vector<unsigned char>& bytes) {
  flatbuffers::Verifier verifier(bytes.data(), bytes.size(), kMaxDepth, kMaxTables, true);
  return verifier.VerifyBuffer<T>(nullptr);
}

void set_fp(fingerprint& fp, const flatbuffers::Vector<uint8_t>* v) {
  if (v)
    fp.set(v->data(), v->size());
  else
    fp.set(nullptr, 0);
}

std::vector<unsigned char> to_vector(const flatbuffers::Vector<uint8_t>* v) {
  return v ? std::vector<unsigned char>(v->begin(), v->end()) : std::vector<unsigned char>();
}

}  // namespace

policy::policy() : storable(ST_POLICY) {}

policy::policy(const unsigned char* data, unsigned len) : policy() {
  deserialize(data, len);
}

// Both certificates must be non-null. The result has no record or signature yet, and its value
// stays empty until set_value is called.
policy::policy(pol_type t, const certificate* subject, const certificate* issuer) : policy() {
  m_type = t;
  m_subject = subject->fp();
  m_signer = issuer->fp();
  m_amount = 1;
  auto lo = static_cast<unsigned long long>(subject->not_before());
  auto hi = static_cast<unsigned long long>(subject->not_after());
  const auto ilo = static_cast<unsigned long long>(issuer->not_before());
  const auto ihi = static_cast<unsigned long long>(issuer->not_after());
  // Both ends are clamped into the issuer's validity. With an issuer valid 100 to 200, a subject
  // of 50 to 250 gives 100 to 200, and a subject of 250 to 300 collapses to 200 to 200.
  if (lo < ilo) lo = ilo;
  if (lo > ihi) lo = ihi;
  if (hi < ilo) hi = ilo;
  if (hi > ihi) hi = ihi;
  m_not_before = static_cast<long long>(lo);
  m_not_after = static_cast<long long>(hi);
}

policy::~policy() = default;

void policy::deserialize(const unsigned char* data, unsigned len) {
  // Null or empty input is no error here: the fields keep the values they had.
  if (!data || len == 0) return;
  m_record.assign(data, data + len);
  if (!verify_root<fb::SignedPolicy>(m_record)) KESH_FAIL("Broken policy");
  const auto* envelope = flatbuffers::GetRoot<fb::SignedPolicy>(m_record.data());
  // Copying the body gives it its own allocation, so the alignment check does not depend on where
  // the body lay inside the envelope.
  m_body = to_vector(envelope->body());
  set_fp(m_signer, envelope->signer());
  m_signature = to_vector(envelope->signature());
  // The body is a buffer of its own: none of its fields is read before it passes the verifier.
  if (!verify_root<fb::PolicyBody>(m_body)) KESH_FAIL("Broken policy");
  const auto* body = flatbuffers::GetRoot<fb::PolicyBody>(m_body.data());
  m_type = static_cast<pol_type>(static_cast<unsigned char>(body->type()));
  set_fp(m_subject, body->subject());
  m_value = body->value()->str();
  // Bounds are compared as unsigned times: a negative one would make a grant without end.
  if (body->not_before() < 0 || body->not_after() < 0) KESH_FAIL("Broken policy: negative validity bound");
  m_not_before = body->not_before();
  m_not_after = body->not_after();
  m_amount = body->amount();
}

void policy::set_value(const std::string& v) {
  m_value = v;
}

std::string policy::as_string() const {
  const auto bin = as_bin();
  // The encoder needs room for four characters per started group of three bytes, plus a NUL. The
  // largest record that fits is therefore 24573 bytes (32764 characters); a longer one makes it
  // return an error.
  std::vector<unsigned char> text(32768);
  size_t n = 0;
  KESH_MBEDTLS(mbedtls_base64_encode(text.data(), text.size(), &n, bin.data(), bin.size()));
  std::string out = "-----BEGIN POLICY-----\n";
  // Cuts the text into lines of 64: for n = 100 the first line takes 64 characters and the second
  // the remaining 36.
  for (size_t i = 0; i < n; i += 64) {
    out.append(reinterpret_cast<const char*>(text.data()) + i, n - i < 64 ? n - i : 64);
    out += '\n';
  }
  return out + "-----END POLICY-----";
}

// The span points into m_record, so it is valid only while this policy lives and its record is
// unchanged.
kesh_gsl::span<unsigned char const> policy::as_bin() const {
  if (m_record.empty()) KESH_FAIL("Policy is not yet signed, cannot serialize");
  return {m_record.data(), m_record.size()};
}

st_item_type policy::type() const {
  return ST_POLICY;
}

std::string policy::type_name() const {
  // Indexed by the numeric type. The null at 1 and numbers from 4 up fall back to text such as
  // "type 1".
  static const char* const names[] = {"trust", nullptr, "cred", "group"};
  const char* name = m_type < sizeof names / sizeof names[0] ? names[m_type] : nullptr;
  return name ? name : fmt("type %u", unsigned(m_type));
}

std::string policy::tag() const {
  return type_name() + ":" + m_value;
}

std::string policy::when() const {
  return "from " + datetime::time_to_string(static_cast<unsigned long long>(m_not_before)) + " to " +
         datetime::time_to_string(static_cast<unsigned long long>(m_not_after));
}

std::string policy::descr() const {
  // Both bounds must be open for "always"; a policy with only one open bound is printed with its
  // dates.
  const bool always = m_not_before == 0 && m_not_after == kAlways;
  return fmt("%s:%s(%lu) to <%s> for %s by <%s>", type_name().c_str(), m_value.c_str(),
             static_cast<unsigned long>(m_amount), m_subject.short_hex().c_str(), always ? "always" : when().c_str(),
             m_signer.short_hex().c_str());
}

// Both bounds are inclusive: a policy of 100 to 200 is current at 100 and at 200, but not at 201.
bool policy::is_current() const {
  const unsigned long long now = datetime::time_now();
  return static_cast<unsigned long long>(m_not_before) <= now && now <= static_cast<unsigned long long>(m_not_after);
}

bool policy::allows(const policy& other) const {
  KESH_LOG(LOG_DEBUG, "Testing if policy %s:%s allows %s:%s", type_name().c_str(), m_value.c_str(),
           other.type_name().c_str(), other.m_value.c_str());
  // A trust policy can spawn any type, a cred policy only group, and other types nothing, so a
  // cred cannot pass on another cred. Amount and dates take no part in the decision.
  const bool spawns = m_type == trust || (m_type == cred && other.m_type == group);
  if (!spawns) {
    KESH_LOG(LOG_DEBUG, "Policy of type %s cannot spawn policy of type %s", type_name().c_str(),
             other.type_name().c_str());
    return false;
  }
  if (wildcard_match(m_value.c_str(), other.m_value.c_str())) {
    KESH_LOG(LOG_DEBUG, "Yes, it does");
    return true;
  }
  KESH_LOG(LOG_DEBUG, "No, it does not");
  return false;
}

// Hashes the whole record, signature included, so the same body under two different signatures has
// two fingerprints.
fingerprint policy::fp() const {
  const auto bin = as_bin();
  fingerprint f;
  f.compute(bin.data(), static_cast<unsigned>(bin.size()));
  return f;
}

}  // namespace kesh
