/*
 * Parses X.509 certificates with mbedTLS and answers questions about them: names, validity,
 * signatures, permitted use and the private policy extension. Raw bytes go through parse_data,
 * which keeps the parsed form behind a shared pointer, fingerprints it and then reads the names
 * and the extension. Copies of a certificate share that parsed object, so chain_append rebuilds it
 * before linking an issuer when it has other holders. Accessors reach it through crt or
 * mutable_crt, which refuse a placeholder built from a name alone. Both chain checks first switch
 * mbedTLS to the card's clock.
 */
#include "kesh/certificate.h"

#include <mbedtls/asn1.h>
#include <mbedtls/md.h>
#include <mbedtls/oid.h>
#include <mbedtls/pem.h>
#include <mbedtls/platform_time.h>

#include <cstring>

#include "kesh/datetime.h"
#include "kesh/error.h"
#include "kesh/private_oid.h"
#include "kesh/util.h"
#include "pki_internal.h"

namespace kesh {
namespace {

const char kPemHeader[] = "-----BEGIN CERTIFICATE-----";
const char kPemFooter[] = "-----END CERTIFICATE-----";

// mbedTLS refuses unknown critical extensions; ours is known here and read after the parse.
int accept_private_extension(void*, mbedtls_x509_crt const*, mbedtls_x509_buf const* oid, int, const unsigned char*,
                             const unsigned char*) {
  const bool ours = oid->len == kPrivateOidSize && std::memcmp(oid->p, kPrivateOid, kPrivateOidSize) == 0;
  return ours ? 0 : MBEDTLS_ERR_X509_INVALID_EXTENSIONS + MBEDTLS_ERR_ASN1_UNEXPECTED_TAG;
}

// Frees a whole chain: only for lists this file links itself.
struct owned_chain {
  mbedtls_x509_crt crt;
  owned_chain() { mbedtls_x509_crt_init(&crt); }
  ~owned_chain() { mbedtls_x509_crt_free(&crt); }
  owned_chain(const owned_chain&) = delete;
  owned_chain& operator=(const owned_chain&) = delete;
};

std::string dn_text(const mbedtls_x509_name* name) {
  char buf[1024];
  const int n = mbedtls_x509_dn_gets(buf, sizeof buf, name);
  if (n < 0) KESH_MBEDTLS(n);
  return buf;
}

long long to_ms(const mbedtls_x509_time& t) {
  return static_cast<long long>(datetime::time_from_utc(unsigned(t.year), unsigned(t.mon), unsigned(t.day),
                                                        unsigned(t.hour), unsigned(t.min), unsigned(t.sec)));
}

// Validity is judged by the card's clock, not by whatever the host's clock says.
mbedtls_time_t card_time(mbedtls_time_t* out) {
  // The card's clock counts milliseconds and mbedTLS wants seconds, so 1700000000999 becomes
  // 1700000000.
  const auto now = static_cast<mbedtls_time_t>(datetime::time_now() / 1000);
  if (out) *out = now;
  return now;
}

// Replaces the time source for every mbedTLS user in the process, not just for this call; the
// static local makes it happen once, even with several threads.
void use_card_clock() {
  static const int installed = mbedtls_platform_set_time(card_time);
  (void)installed;
}

std::string first_line(const char* text) {
  const char* nl = std::strchr(text, '\n');
  return nl ? std::string(text, nl) : std::string(text);
}

}  // namespace

namespace pki {

void parse_certificate_into(mbedtls_x509_crt* chain, const unsigned char* data, unsigned len) {
  // PEM needs a counted trailing NUL, which keeps strstr inside the buffer. PEM text passed
  // without it goes to the DER parser and fails there.
  const bool pem = len > 0 && data[len - 1] == '\0' && std::strstr(reinterpret_cast<const char*>(data), kPemHeader);
  if (!pem) {
    // The 1 asks mbedTLS to copy the DER, so the caller's buffer need not outlive the call; the
    // PEM branch relies on the same copy when it frees its context.
    KESH_MBEDTLS(mbedtls_x509_crt_parse_der_with_ext_cb(chain, data, len, 1, accept_private_extension, nullptr));
    return;
  }
  mbedtls_pem_context ctx;
  mbedtls_pem_init(&ctx);
  size_t used = 0;
  int rc = mbedtls_pem_read_buffer(&ctx, kPemHeader, kPemFooter, data, nullptr, 0, &used);
  if (rc == 0)
    rc = mbedtls_x509_crt_parse_der_with_ext_cb(chain, ctx.buf, ctx.buflen, 1, accept_private_extension, nullptr);
  // Freed before the code is checked, so that an error raised for rc does not leak the context.
  mbedtls_pem_free(&ctx);
  KESH_MBEDTLS(rc);
}

std::string pem_text(const char* header, const char* footer, kesh_gsl::span<unsigned char const> der, size_t size,
                     bool keep_nul) {
  std::vector<unsigned char> buf(size, 0);
  size_t n = 0;
  // size must hold the base64 text, both marker lines and the NUL, since mbedTLS reports a short
  // buffer as an error; n comes back without the NUL in some writers, hence the test below before
  // dropping it.
  KESH_MBEDTLS(mbedtls_pem_write_buffer(header, footer, der.data(), der.size(), buf.data(), buf.size(), &n));
  if (!keep_nul && n > 0 && buf[n - 1] == '\0') --n;
  return std::string(reinterpret_cast<const char*>(buf.data()), n);
}

}  // namespace pki

certificate::mbedtls_x509_crt_wrapper::mbedtls_x509_crt_wrapper() {
  mbedtls_x509_crt_init(&crt);
}

certificate::mbedtls_x509_crt_wrapper::~mbedtls_x509_crt_wrapper() {
  // mbedtls_x509_crt_free walks next and frees what it finds. Unless chain_append made the links
  // they are not this object's, so the list is cut after its first element.
  if (!owns_chain) crt.next = nullptr;
  mbedtls_x509_crt_free(&crt);
}

certificate::certificate()
    : storable(ST_CERTIFICATE),
      m_crt(std::make_shared<mbedtls_x509_crt_wrapper>()),
      m_policy(std::make_shared<policy>()) {}

certificate::certificate(const unsigned char* data, unsigned len) : certificate() {
  parse_data(data, len);
}

certificate::certificate(kesh_gsl::span<unsigned char const> data)
    : certificate(data.data(), static_cast<unsigned>(data.size())) {}

certificate::certificate(const mbedtls_x509_buf& raw) : certificate(raw.p, static_cast<unsigned>(raw.len)) {}

// Builds a placeholder: a subject name with no parsed certificate behind it, so crt and whatever
// relies on it fail.
certificate::certificate(const char* dn) : storable(ST_CERTIFICATE), m_subject(dn) {
  KESH_LOG(LOG_DEBUG, "Placeholder  %s", subject_name().c_str());
}

certificate::~certificate() = default;

void certificate::parse_data(const unsigned char* data, unsigned len) {
  if (!data || len == 0) KESH_FAIL("'<null>' is not a valid certificate presentation");
  // A fresh certificate each time: copies keep the one they share, and nothing is chained to it.
  auto fresh = std::make_shared<mbedtls_x509_crt_wrapper>();
  // Parsing into the fresh object first means that malformed input raises an error while the
  // certificate still has its old contents.
  pki::parse_certificate_into(&fresh->crt, data, len);
  m_crt = fresh;
  m_policy = std::make_shared<policy>();
  m_has_policy_ext = false;
  m_subject.clear();
  m_issuer.clear();
  m_placeholder = false;
  const mbedtls_x509_crt* c = &m_crt->crt;
  m_fp.compute(c->raw.p, static_cast<unsigned>(c->raw.len));
  m_subject.parse(&c->subject);
  m_issuer.parse(&c->issuer);
  scan_extensions();
}

// Walks the DER extension list by hand to find the private policy extension. Broken structure ends
// the scan quietly, but a policy extension that is not critical, or whose subject has no
// dnQualifier, is an error. The policy's value comes from that dnQualifier, not from the
// extension's own octets.
void certificate::scan_extensions() {
  const mbedtls_x509_crt* c = &m_crt->crt;
  if (c->version < 3 || c->v3_ext.p == nullptr || c->v3_ext.len == 0) {
    KESH_LOG(LOG_DEBUG, "No extensions");
    return;
  }
  unsigned char* p = c->v3_ext.p;
  const unsigned char* end = p + c->v3_ext.len;
  size_t len = 0;
  if (mbedtls_asn1_get_tag(&p, end, &len, MBEDTLS_ASN1_CONSTRUCTED | MBEDTLS_ASN1_SEQUENCE) != 0) return;
  end = p + len;
  while (p < end && !m_has_policy_ext) {
    if (mbedtls_asn1_get_tag(&p, end, &len, MBEDTLS_ASN1_CONSTRUCTED | MBEDTLS_ASN1_SEQUENCE) != 0) {
      KESH_LOG(LOG_DEBUG, "ASN.1 Construct/sequence expected? Quit parsing extensions");
      return;
    }
    const unsigned char* e = p + len;
    if (mbedtls_asn1_get_tag(&p, e, &len, MBEDTLS_ASN1_OID) != 0) {
      KESH_LOG(LOG_DEBUG, "Extension OID expected? Quit parsing extensions");
      return;
    }
    const bool ours = len == kPrivateOidSize && std::memcmp(p, kPrivateOid, kPrivateOidSize) == 0;
    if (ours) {
      m_policy = std::make_shared<policy>(policy::trust, this, this);
      m_has_policy_ext = true;
    }
    p += len;
    // The critical flag is optional. When the tag differs p stays where it was, so an extension
    // without the flag goes on to its octet string. For the private one only TRUE written as 0xFF
    // passes: 0x01 is refused.
    if (mbedtls_asn1_get_tag(&p, e, &len, MBEDTLS_ASN1_BOOLEAN) == 0) {
      if (ours && (len < 1 || p[0] != 0xFF)) KESH_FAIL("Policy extension is not critical (%d)", len ? int(p[0]) : 0);
      p += len;
    } else if (ours) {
      KESH_FAIL("Policy extension is not critical");
    }
    if (mbedtls_asn1_get_tag(&p, e, &len, MBEDTLS_ASN1_OCTET_STRING) != 0 || !ours) {
      p = const_cast<unsigned char*>(e);
      continue;
    }
    if (!m_subject.has("dnQualifier")) KESH_FAIL("'%s' has policy extension but not Subject DNQ", short_name().c_str());
    const std::string value = m_subject.get("dnQualifier");
    KESH_LOG(LOG_DEBUG, "'%s' has extension policy trust:%s", short_name().c_str(), value.c_str());
    m_policy->set_value(value);
    return;
  }
}

std::string certificate::as_string() const {
  return pki::pem_text(kPemHeader + std::string("\n"), kPemFooter, as_bin(), 4096, false);
}

kesh_gsl::span<unsigned char const> certificate::as_bin() const {
  const auto* c = crt();
  return {c->raw.p, c->raw.len};
}

st_item_type certificate::type() const {
  return ST_CERTIFICATE;
}

const mbedtls_x509_crt* certificate::crt() const {
  return mutable_crt();
}

// Copy on write: if m_crt has other holders, the linked certificates are parsed again into a
// private object, so those holders never see the new issuer. The issuer is copied in too, at the
// end of the list, where verification can use it as an intermediate.
void certificate::chain_append(const certificate& issuer) {
  const mbedtls_x509_crt* own = crt();
  if (m_crt.use_count() > 1) {
    auto fresh = std::make_shared<mbedtls_x509_crt_wrapper>();
    for (const mbedtls_x509_crt* c = own; c && c->raw.p; c = c->next) pki::parse_certificate_into(&fresh->crt, c->raw.p, unsigned(c->raw.len));
    fresh->owns_chain = true;
    m_crt = fresh;
  }
  const auto der = issuer.as_bin();
  pki::parse_certificate_into(&m_crt->crt, der.data(), unsigned(der.size()));
  m_crt->owns_chain = true;
}

mbedtls_x509_crt* certificate::mutable_crt() const {
  if (m_placeholder || !m_crt) KESH_FAIL("Certificate has not been initialized");
  return &m_crt->crt;
}

std::string certificate::subject_name() const {
  if (!m_placeholder) return dn_text(&crt()->subject);
  const auto it = m_subject.find("__all__");
  if (it == m_subject.end()) return "<empty>";
  KESH_LOG(LOG_DEBUG, "Got __all__ %s", it->second.c_str());
  return it->second;
}

std::string certificate::issuer_name() const {
  return dn_text(&crt()->issuer);
}

std::string certificate::short_name() const {
  if (m_placeholder) return "<empty>";
  if (m_subject.has("CN")) {
    const std::string cn = m_subject.get("CN");
    // A CN of "Tool/emailAddress=..." gives "Tool"; without the marker find returns npos and
    // substr keeps the whole name.
    return cn.substr(0, cn.find("/emailAddress="));
  }
  for (const char* key : {"E", "UID", "O", "OU"})
    if (m_subject.has(key)) return m_subject.get(key);
  return subject_name();
}

bool certificate::is_ca() const {
  return crt()->ca_istrue != 0;
}

// Compares names and the CA flag, no signature. Being a root is not the same as being trusted,
// which the resolver asks the key store separately.
bool certificate::is_root() const {
  return is_ca() && subject_name() == issuer_name();
}

long long certificate::not_before() const {
  return to_ms(crt()->valid_from);
}

long long certificate::not_after() const {
  return to_ms(crt()->valid_to);
}

bool certificate::has_signed(const certificate* other) const {
  return other && has_signed(*other);
}

// Lets mbedTLS verify other with this certificate as the trusted list, so the answer covers more
// than the signature: validity dates and this certificate's right to act as an issuer count as
// well. False is a normal outcome while the resolver tries candidates.
bool certificate::has_signed(const certificate& other) const {
  use_card_clock();
  uint32_t flags = 0;
  const int rc = mbedtls_x509_crt_verify(other.mutable_crt(), mutable_crt(), nullptr, nullptr, &flags,
                                         x509_crt_verify_hook, nullptr);
  if (rc == 0) {
    KESH_LOG(LOG_DEBUG, "Verified signature of '%s' by '%s'", other.short_name().c_str(), short_name().c_str());
    return true;
  }
  char info[512] = "";
  mbedtls_x509_crt_verify_info(info, sizeof info, "", flags);
  KESH_LOG(LOG_DEBUG, "mbedtls_x509_crt_verify error %s (%x)\n\t%s(%s)", first_line(info).c_str(),
           0u - static_cast<unsigned>(rc), short_name().c_str(), m_fp.short_hex().c_str());
  return false;
}

bool certificate::verify_signature(kesh_gsl::span<unsigned char const> data,
                                   kesh_gsl::span<unsigned char const> signature) const {
  mbedtls_pk_context* key = &mutable_crt()->pk;
  unsigned char hash[32];
  KESH_MBEDTLS(mbedtls_md(mbedtls_md_info_from_type(MBEDTLS_MD_SHA256), data.data(), data.size(), hash));
  // An empty signature has no bytes to hand over: mbedTLS would step from a null pointer.
  if (signature.empty()) return false;
  return mbedtls_pk_verify(key, MBEDTLS_MD_SHA256, hash, sizeof hash, signature.data(), signature.size()) == 0;
}

// mbedTLS passes both usage checks when the certificate lacks the extension in question. With key
// usage present, digitalSignature is enough for any item, while a CA holding just keyCertSign may
// sign grants but nothing else. Extended key usage, when present, must allow code signing in
// either case.
bool certificate::may_sign(signed_item item) const {
  mbedtls_x509_crt* c = mutable_crt();
  const bool usage = mbedtls_x509_crt_check_key_usage(c, MBEDTLS_X509_KU_DIGITAL_SIGNATURE) == 0 ||
                     (item == SIGNS_GRANT && is_ca() && mbedtls_x509_crt_check_key_usage(c, MBEDTLS_X509_KU_KEY_CERT_SIGN) == 0);
  return usage && mbedtls_x509_crt_check_extended_key_usage(c, MBEDTLS_OID_CODE_SIGNING,
                                                             MBEDTLS_OID_SIZE(MBEDTLS_OID_CODE_SIGNING)) == 0;
}

// Only the first element of chain is judged, and its intermediates must already be linked to it
// with chain_append. Empty input gives false and leaves msg untouched.
bool certificate::verify(const std::vector<certificate>& chain, const std::vector<certificate*>& roots,
                         std::string& msg) {
  if (chain.empty() || roots.empty()) return false;
  use_card_clock();
  // Private copies: the shared root objects are joined by other verifications in other orders.
  owned_chain trusted;
  for (const certificate* root : roots) {
    const auto der = root->as_bin();
    pki::parse_certificate_into(&trusted.crt, der.data(), static_cast<unsigned>(der.size()));
  }
  uint32_t flags = 0;
  const int rc =
      mbedtls_x509_crt_verify(chain.front().mutable_crt(), &trusted.crt, nullptr, nullptr, &flags, nullptr, nullptr);
  if (rc == 0) return true;
  char info[512] = "";
  const int n = mbedtls_x509_crt_verify_info(info, sizeof info, "", flags);
  if (n < 0) KESH_MBEDTLS(n);
  msg = first_line(info);
  KESH_LOG(LOG_WARNING, "mbedtls_x509_crt_verify error %s (%x)", msg.c_str(), 0u - static_cast<unsigned>(rc));
  return false;
}

int x509_crt_verify_hook(void*, mbedtls_x509_crt* crt, int depth, uint32_t* flags) {
  // Called from inside mbedTLS: nothing may throw out of here.
  char name[1024] = "";
  if (mbedtls_x509_dn_gets(name, sizeof name, &crt->subject) < 0) name[0] = '\0';
  KESH_LOG(LOG_DEBUG, "verifying %d:%s, flags = %04x", depth, name, unsigned(*flags));
  // Returning 0 leaves the flags as mbedTLS set them, so this hook logs and never changes a
  // verdict.
  return 0;
}

}  // namespace kesh
