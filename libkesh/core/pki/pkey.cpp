/*
 * Loads, generates and exports private keys, derives ECDH secrets and issues certificates. sign
 * fills an mbedTLS writer from the request, settles the policy grant, adds extensions and issuer
 * name, then encodes the result and parses it back into a certificate. self_sign goes the same way
 * with a placeholder issuer made from the request's subject. Small holder types free the mbedTLS
 * structures when a step fails, and temporary buffers with exported key material are wiped before
 * errors are raised.
 */
#include "kesh/pkey.h"

#include <mbedtls/asn1write.h>
#include <mbedtls/bignum.h>
#include <mbedtls/ecdh.h>
#include <mbedtls/oid.h>
#include <mbedtls/platform.h>
#include <mbedtls/x509_crt.h>

#include <cstring>

#include "kesh/error.h"
#include "kesh/private_oid.h"
#include "kesh/random.h"
#include "kesh/srequest.h"
#include "kesh/util.h"

namespace kesh {
namespace {

constexpr size_t kDerSize = 4096;
constexpr size_t kPemSize = 8252;
// Content of the private extension. It carries no policy text, since readers take that from the
// subject's dnQualifier.
const unsigned char kAsn1Null[] = {0x05, 0x00};

struct mpi_holder {
  mbedtls_mpi v;
  mpi_holder() { mbedtls_mpi_init(&v); }
  ~mpi_holder() { mbedtls_mpi_free(&v); }
};

// Also frees the subject, issuer and extension lists hung on the writer, so sign can fail at any
// step without leaking them.
struct writer_holder {
  mbedtls_x509write_cert w;
  writer_holder() { mbedtls_x509write_crt_init(&w); }
  ~writer_holder() { mbedtls_x509write_crt_free(&w); }
};

// Prepends copies of a parsed name's attributes, string types kept. The writer emits its list
// back to front, so prepending in source order keeps the source order in the DER.
void copy_name(mbedtls_asn1_named_data** head, const mbedtls_asn1_named_data* src) {
  for (; src; src = src->next) {
    // The writer releases its lists with mbedTLS's own free function, so the nodes must come from
    // mbedtls_calloc.
    auto* node = static_cast<mbedtls_asn1_named_data*>(mbedtls_calloc(1, sizeof(mbedtls_asn1_named_data)));
    if (!node) KESH_MBEDTLS(MBEDTLS_ERR_ASN1_ALLOC_FAILED);
    // The node is linked before it is filled, so the writer's cleanup reaches it if a later
    // allocation fails.
    node->next = *head;
    *head = node;
    node->oid.tag = src->oid.tag;
    node->val.tag = src->val.tag;
    // Asking for at least one byte makes a null result mean out of memory, even for an empty
    // value.
    node->oid.p = static_cast<unsigned char*>(mbedtls_calloc(1, src->oid.len ? src->oid.len : 1));
    node->val.p = static_cast<unsigned char*>(mbedtls_calloc(1, src->val.len ? src->val.len : 1));
    if (!node->oid.p || !node->val.p) KESH_MBEDTLS(MBEDTLS_ERR_ASN1_ALLOC_FAILED);
    std::memcpy(node->oid.p, src->oid.p, src->oid.len);
    node->oid.len = src->oid.len;
    std::memcpy(node->val.p, src->val.p, src->val.len);
    node->val.len = src->val.len;
  }
}

bool is_dn_qualifier(const mbedtls_asn1_named_data* n) {
  return n->oid.len == MBEDTLS_OID_SIZE(MBEDTLS_OID_AT_DN_QUALIFIER) &&
         std::memcmp(n->oid.p, MBEDTLS_OID_AT_DN_QUALIFIER, n->oid.len) == 0;
}

std::string dn_text(const mbedtls_x509_name* name, size_t size) {
  std::vector<char> buf(size, 0);
  const int n = mbedtls_x509_dn_gets(buf.data(), buf.size(), name);
  if (n < 0) KESH_MBEDTLS(n);
  return buf.data();
}

struct profile_rule {
  bool ca;
  // For a CA, -1 tells mbedTLS to write no path length limit.
  int max_path;
  unsigned usage;  // 0: no key-usage extension
};

// Maps a profile to its constraints and key usage. Profiles not named in the switch get the
// endpoint usage and are not CAs.
profile_rule rule_of(certificate::profile profile) {
  const unsigned endpoint = MBEDTLS_X509_KU_DIGITAL_SIGNATURE | MBEDTLS_X509_KU_NON_REPUDIATION |
                            MBEDTLS_X509_KU_KEY_ENCIPHERMENT | MBEDTLS_X509_KU_DATA_ENCIPHERMENT |
                            MBEDTLS_X509_KU_KEY_AGREEMENT;
  switch (profile) {
    case certificate::CA_PATHLEN5:
      return {true, 5, MBEDTLS_X509_KU_KEY_CERT_SIGN | MBEDTLS_X509_KU_CRL_SIGN};
    case certificate::CA:
      return {true, -1, MBEDTLS_X509_KU_KEY_CERT_SIGN | MBEDTLS_X509_KU_CRL_SIGN};
    case certificate::SIGNER:
      return {false, 0, MBEDTLS_X509_KU_DIGITAL_SIGNATURE | MBEDTLS_X509_KU_NON_REPUDIATION};
    case certificate::NO_KEY_USAGE:
      return {false, 0, 0};
    default:
      return {false, 0, endpoint};
  }
}

}  // namespace

pkeyif::~pkeyif() = default;

pkey::mbedtls_pk_context_wrapper::mbedtls_pk_context_wrapper() {
  mbedtls_pk_init(&ctx);
}
pkey::mbedtls_pk_context_wrapper::~mbedtls_pk_context_wrapper() {
  mbedtls_pk_free(&ctx);
}

pkey::pkey() : m_pk(std::make_shared<mbedtls_pk_context_wrapper>()) {}

// Null data or at most 64 bytes leaves an empty key context and raises no error. For PEM input,
// mbedTLS needs the length to include the terminating zero.
pkey::pkey(const unsigned char* data, unsigned len) : pkey() {
  if (data && len > 64) KESH_MBEDTLS(mbedtls_pk_parse_key(&m_pk->ctx, data, len, nullptr, 0));
}

pkey::~pkey() {
  // The cached DER holds the private key, so it is wiped before the vector releases its memory.
  if (!m_der.empty()) secure_wipe(m_der.data(), static_cast<unsigned>(m_der.size()));
}

// The caller owns the returned key. Until release, the unique_ptr frees it if a step fails.
pkey* pkey::generate(bool p384) {
  std::unique_ptr<pkey> key(new pkey());
  mbedtls_pk_context* ctx = &key->m_pk->ctx;
  // Setup allocates the EC key pair inside the context, so it must come before mbedtls_pk_ec hands
  // it to the generator.
  KESH_MBEDTLS(mbedtls_pk_setup(ctx, mbedtls_pk_info_from_type(MBEDTLS_PK_ECKEY)));
  KESH_MBEDTLS(mbedtls_ecp_gen_key(p384 ? MBEDTLS_ECP_DP_SECP384R1 : MBEDTLS_ECP_DP_SECP256R1, mbedtls_pk_ec(*ctx),
                                   random::rng, &random::sysrand()));
  return key.release();
}

mbedtls_pk_context* pkey::pk_context() const {
  return &m_pk->ctx;
}

mbedtls_ecp_keypair* pkey::ec_keypair() const {
  // Only the plain EC key type passes; RSA keys and mbedTLS's separate ECDSA and ECDH types are
  // refused.
  if (mbedtls_pk_get_type(&m_pk->ctx) != MBEDTLS_PK_ECKEY) KESH_FAIL("Private key is not an EC key");
  return mbedtls_pk_ec(m_pk->ctx);
}

// Works on a freshly loaded copy of the key's curve, so the shared key's own group isn't touched.
// Each step runs only if the last succeeded, and the group is freed before the result is checked.
std::vector<unsigned char> pkey::ecdh(const mbedtls_ecp_point& peer) const {
  const mbedtls_ecp_keypair* kp = ec_keypair();
  mbedtls_ecp_group grp;
  mbedtls_ecp_group_init(&grp);
  mpi_holder z;
  int rc = mbedtls_ecp_group_load(&grp, kp->grp.id);
  if (rc == 0) rc = mbedtls_ecdh_compute_shared(&grp, &z.v, &peer, &kp->d, nullptr, nullptr);
  // The secret is as wide as the curve's field, 32 bytes for 256 bits and 48 for 384. Leading
  // zeros are kept, so the length doesn't vary with the value.
  std::vector<unsigned char> secret((grp.pbits + 7) / 8);
  if (rc == 0) rc = mbedtls_mpi_write_binary(&z.v, secret.data(), secret.size());
  mbedtls_ecp_group_free(&grp);
  KESH_MBEDTLS(rc);
  return secret;
}

std::vector<unsigned char> pkey::pubkey() const {
  std::vector<unsigned char> buf(kDerSize);
  const int n = mbedtls_pk_write_pubkey_der(&m_pk->ctx, buf.data(), buf.size());
  if (n < 0) KESH_MBEDTLS(n);
  // mbedTLS writes DER backwards from the end of the buffer, so the result is its last n bytes: a
  // 91-byte key sits at offsets 4005 to 4095.
  return std::vector<unsigned char>(buf.end() - n, buf.end());
}

fingerprint pkey::pubkey_fp() const {
  const auto der = pubkey();
  fingerprint fp;
  fp.compute(der.data(), static_cast<unsigned>(der.size()));
  return fp;
}

// The DER is encoded once and cached in m_der; the span points into that cache. After a failure
// the cache stays empty, and the next call tries again.
kesh_gsl::span<unsigned char const> pkey::as_bin() const {
  if (m_der.empty()) {
    std::vector<unsigned char> buf(kDerSize);
    const int n = mbedtls_pk_write_key_der(&m_pk->ctx, buf.data(), buf.size());
    if (n > 0) m_der.assign(buf.end() - n, buf.end());
    secure_wipe(buf.data(), static_cast<unsigned>(buf.size()));
    // A length of zero would pass as success in KESH_MBEDTLS, so it is turned into an error code.
    if (n <= 0) KESH_MBEDTLS(n ? n : MBEDTLS_ERR_PK_BAD_INPUT_DATA);
  }
  return {m_der.data(), m_der.size()};
}

std::string pkey::as_string() const {
  std::vector<unsigned char> buf(kPemSize, 0);
  const int rc = mbedtls_pk_write_key_pem(&m_pk->ctx, buf.data(), buf.size());
  std::string text;
  if (rc == 0) {
    size_t n = std::strlen(reinterpret_cast<const char*>(buf.data()));
    while (n > 0 && std::strchr(" \t\r\n\f\v", buf[n - 1])) --n;
    text.assign(reinterpret_cast<const char*>(buf.data()), n);
  }
  // Runs on success and failure alike, because a failed export may have left key bytes behind.
  secure_wipe(buf.data(), static_cast<unsigned>(buf.size()));
  KESH_MBEDTLS(rc);
  return text;
}

// Names the key by the fingerprint of its public half. The pointer refers to the text member, so
// the next call may invalidate it.
const char* pkey::c_str() {
  text = "private key " + pubkey_fp().short_hex();
  return text.c_str();
}

st_item_type pkey::type() const {
  return ST_PRIVATE_KEY;
}

certificate pkeyif::sign(srequest& request, certificate::profile profile, const certificate& issuer, int validity,
                         const std::string& policy) {
  KESH_LOG(LOG_DEBUG, "Signing certificate request");
  writer_holder wh;
  mbedtls_x509write_cert& w = wh.w;
  mbedtls_x509write_crt_set_version(&w, MBEDTLS_X509_CRT_VERSION_3);

  // Twelve random bytes stay within the 20 octets X.509 allows for a serial number.
  unsigned char serial_bytes[12];
  random::sysrand().fill(serial_bytes, sizeof serial_bytes);
  mpi_holder serial;
  KESH_MBEDTLS(mbedtls_mpi_read_binary(&serial.v, serial_bytes, sizeof serial_bytes));
  KESH_MBEDTLS(mbedtls_x509write_crt_set_serial(&w, &serial.v));
  mbedtls_x509write_crt_set_md_alg(&w, MBEDTLS_MD_SHA256);
  mbedtls_x509write_crt_set_subject_key(&w, request.public_key());

  const char* not_before = "20200110000000";
  const char* not_after = "99991231235959";
  // Only the sign of validity matters: zero and above choose the nearer end date, a negative value
  // the far one. The amount is not used as a duration.
  if (validity >= 0) {
    KESH_LOG(LOG_DEBUG, "No reliable clock in UCOS yet, set validity till 2025");
    not_after = "20251231235959";
  }
  KESH_LOG(LOG_DEBUG, "Valid from %s to %s", not_before, not_after);
  KESH_MBEDTLS(mbedtls_x509write_crt_set_validity(&w, not_before, not_after));

  const mbedtls_x509_name* req_subject = &request.csr().subject;
  std::string subject_text = dn_text(req_subject, 4096);
  KESH_LOG(LOG_DEBUG, "Subject name '%s'", subject_text.c_str());

  // The grant is judged on the subject's dnQualifier attributes themselves: the printed text cannot
  // tell an attribute from a value that only looks like one.
  bool found = false;
  for (const auto* n = req_subject; n; n = n->next) {
    if (!n->oid.p || !is_dn_qualifier(n)) continue;
    found = true;
    const std::string value(reinterpret_cast<const char*>(n->val.p), n->val.len);
    // With an empty policy, as self_sign passes, a request whose subject already has a dnQualifier
    // is refused.
    if (policy.empty()) KESH_FAIL("Must give policy to match '%s'", ("dnQualifier=" + value).c_str());
    // A prefix match: policy "ab" accepts "ab" and "abc" but refuses "a". Every dnQualifier in the
    // subject has to pass.
    if (value.compare(0, policy.size(), policy) != 0)
      KESH_FAIL("dnQualifer '%s' doesn't match given policy '%s'", value.c_str(), policy.c_str());
  }
  copy_name(&w.subject, req_subject);
  // A dnQualifier with an empty policy has already failed above, so a grant here always comes with
  // a non-empty policy.
  const bool grant = found || !policy.empty();
  if (!found && !policy.empty()) {
    const std::string added = (subject_text.empty() ? "" : ", ") + std::string("dnQualifier=") + policy;
    if (subject_text.size() + added.size() + 1 > 4096) KESH_FAIL("Certificate subject name overflow");
    subject_text += added;
    // With no dnQualifier in the list yet, mbedTLS puts a new node at its head. Since the writer
    // emits the list back to front, the attribute ends up last in the subject.
    mbedtls_asn1_named_data* node = mbedtls_asn1_store_named_data(
        &w.subject, MBEDTLS_OID_AT_DN_QUALIFIER, MBEDTLS_OID_SIZE(MBEDTLS_OID_AT_DN_QUALIFIER),
        reinterpret_cast<const unsigned char*>(policy.data()), policy.size());
    if (!node) KESH_MBEDTLS(MBEDTLS_ERR_ASN1_ALLOC_FAILED);
    // mbedTLS leaves the string type of a new node at zero, but the writer encodes it as the
    // value's tag. PrintableString is among the types dist_name::parse accepts.
    node->val.tag = MBEDTLS_ASN1_PRINTABLE_STRING;
  }
  // The extension is marked critical and goes together with a dnQualifier; scan_extensions refuses
  // it otherwise, and the parse at the end of sign would fail.
  if (grant)
    KESH_MBEDTLS(mbedtls_x509write_crt_set_extension(&w, reinterpret_cast<const char*>(kPrivateOid), kPrivateOidSize, 1,
                                                     kAsn1Null, sizeof kAsn1Null));
  request.addSubjectAltName(request.subject_alt_names(), w);
  if (request.ext_key_usage()) srequest::addExtendedKeyUsage(w, true, true);

  const profile_rule rule = rule_of(profile);
  KESH_MBEDTLS(mbedtls_x509write_crt_set_basic_constraints(&w, rule.ca ? 1 : 0, rule.ca ? rule.max_path : 0));
  if (rule.usage) KESH_MBEDTLS(mbedtls_x509write_crt_set_key_usage(&w, rule.usage));

  mbedtls_x509write_crt_set_issuer_key(&w, pk_context());
  // The placeholder test comes first because crt() fails on one. With a real issuer the attributes
  // are copied along with their string types, so its name isn't re-encoded from text.
  if (!issuer.is_placeholder() && issuer.crt()->subject_raw.p) {
    KESH_LOG(LOG_DEBUG, "Copy issuer name directly");
    KESH_LOG(LOG_DEBUG, "DER data at %p:%u", static_cast<const void*>(issuer.crt()->subject_raw.p),
             unsigned(issuer.crt()->subject_raw.len));
    copy_name(&w.issuer, &issuer.crt()->subject);
  } else {
    const std::string name = issuer.subject_name();
    if (name != "CN=null")
      KESH_LOG(LOG_WARNING, "Setting issuer '%s' from string, encoding might have changed", name.c_str());
    KESH_MBEDTLS(mbedtls_x509write_crt_set_issuer_name(&w, name.c_str()));
  }

  std::vector<unsigned char> buf(kDerSize);
  const int n = mbedtls_x509write_crt_der(&w, buf.data(), buf.size(), random::rng, &random::sysrand());
  KESH_LOG(LOG_DEBUG, "mbedtls_x509write_crt_der ret %d", n);
  if (n < 0) KESH_MBEDTLS(n);
  try {
    // Parsing the fresh DER also applies the policy checks of scan_extensions to it. The
    // certificate keeps its own copy, so buf may go out of scope.
    return certificate(buf.data() + buf.size() - n, static_cast<unsigned>(n));
  } catch (const std::exception& e) {
    KESH_FAIL("Signing by '%s' failed\n%s", issuer.subject_name().c_str(), e.what());
  }
}

// The issuer is a placeholder holding the request's printed subject, so sign sets the issuer name
// from text. The subject must fit in 1024 bytes here, not the 4096 that sign allows.
certificate pkeyif::self_sign(srequest& request, int validity, certificate::profile profile) {
  const std::string name = dn_text(&request.csr().subject, 1024);
  KESH_LOG(LOG_DEBUG, "Issuer name '%s'", name.c_str());
  const certificate placeholder(name.c_str());
  return sign(request, profile, placeholder, validity, "");
}

}  // namespace kesh
