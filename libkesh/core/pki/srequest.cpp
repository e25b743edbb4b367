/*
 * Produces certificate signing requests from a subject and a key, or reads them from supplied
 * bytes, and encodes name and key usage extensions for certificates being written. A request that
 * init() writes is parsed straight back into m_csr, so both constructors leave the same kind of
 * state for as_bin() and as_string(). Alternative names go from text to tagged entries, then to
 * DER, then into the certificate. The DER writers fill their buffers from the end towards the
 * front, so a finished encoding sits at the tail of its buffer.
 */
#include "kesh/srequest.h"

#include <mbedtls/asn1write.h>
#include <mbedtls/oid.h>
#include <mbedtls/x509_csr.h>

#include <algorithm>

#include "kesh/dist_name.h"
#include "kesh/error.h"
#include "kesh/pkey.h"
#include "kesh/private_oid.h"
#include "kesh/random.h"
#include "kesh/util.h"
#include "pki_internal.h"

namespace kesh {
namespace {

const unsigned char kAsn1Null[] = {0x05, 0x00};
constexpr size_t kSanBudget = 242;

// Ties the writer's memory to the scope, so that a failure thrown halfway through init() still
// releases the subject and extension lists.
struct csr_writer {
  mbedtls_x509write_csr w;
  csr_writer() { mbedtls_x509write_csr_init(&w); }
  ~csr_writer() { mbedtls_x509write_csr_free(&w); }
};

std::vector<unsigned char> to_bytes(const std::string& s) {
  return std::vector<unsigned char>(s.begin(), s.end());
}

// Dotted IPv4 text to four bytes; each part 1 to 3 decimal digits of at most 255.
std::vector<unsigned char> ip_bytes(const std::string& value) {
  const auto parts = split(value, '.');
  // The splitter drops a trailing empty piece, so a trailing "." is checked apart.
  if (parts.size() != 4 || value.back() == '.') KESH_FAIL("Invalid IP address format: %s", value.c_str());
  std::vector<unsigned char> out;
  for (const auto& part : parts) {
    const bool digits = !part.empty() && part.size() <= 3 &&
                        std::all_of(part.begin(), part.end(), [](char c) { return c >= '0' && c <= '9'; });
    // Anything but one to three digits becomes 256, so the single test below rejects "1a" and
    // "300" alike, and stoi never meets text it would throw on.
    const int octet = digits ? std::stoi(part) : 256;
    if (octet > 255) KESH_FAIL("Invalid IP address format: %s", value.c_str());
    out.push_back(static_cast<unsigned char>(octet));
  }
  return out;
}

}  // namespace

srequest::srequest(const std::string& subject, const pkey* key) {
  mbedtls_x509_csr_init(&m_csr);
  init(subject, "", key);
}

srequest::srequest(const unsigned char* data, unsigned len) : storable(ST_SIGNING_REQUEST) {
  mbedtls_x509_csr_init(&m_csr);
  if (!data || len == 0) KESH_FAIL("'<null>' is not a valid signing request");
  const int rc = mbedtls_x509_csr_parse(&m_csr, data, len);
  if (rc != 0) {
    // KESH_MBEDTLS throws here, and a constructor that throws gets no destructor call, so the
    // context is released first.
    mbedtls_x509_csr_free(&m_csr);
    KESH_MBEDTLS(rc);
  }
  dist_name name;
  name.parse(&m_csr.subject);
  m_subject = name.as_string();
}

srequest::~srequest() {
  mbedtls_x509_csr_free(&m_csr);
}

void srequest::init(const std::string& subject, const std::string& policy, const pkey* key) {
  KESH_LOG(LOG_DEBUG, "srequest for %s", subject.c_str());
  csr_writer cw;
  mbedtls_x509write_csr_set_md_alg(&cw.w, MBEDTLS_MD_SHA256);
  // The qualifier is reserved for the policy argument, so a subject holding that text anywhere is
  // refused. With subject "CN=a" and policy "p" the request carries "CN=a,dnQualifier=p", while
  // m_subject stays "CN=a".
  const size_t dnq = subject.find("dnQualifier");
  if (dnq != std::string::npos) KESH_FAIL("Should not give '%s' as part of subject name", subject.c_str() + dnq);
  std::string name = subject;
  if (!policy.empty()) name += fmt(",%s=%s", "dnQualifier", policy.c_str());
  KESH_MBEDTLS(mbedtls_x509write_csr_set_subject_name(&cw.w, name.c_str()));
  m_subject = subject;
  if (!key) KESH_FAIL("Signing request without key");
  // The writer keeps a pointer to the key context and signs with it later, so the key must live
  // until the DER has been written.
  mbedtls_x509write_csr_set_key(&cw.w, key->pk_context());
  if (!policy.empty())
    // The request writer's own setter cannot mark an extension critical.
    KESH_MBEDTLS(mbedtls_x509_set_extension(&cw.w.extensions, reinterpret_cast<const char*>(kPrivateOid),
                                            kPrivateOidSize, 1, kAsn1Null, sizeof kAsn1Null));
  std::vector<unsigned char> buf(4096);
  const int n = mbedtls_x509write_csr_der(&cw.w, buf.data(), buf.size(), random::rng, &random::sysrand());
  if (n < 0) KESH_MBEDTLS(n);
  KESH_LOG(LOG_DEBUG, "Written CSR: %u bytes", unsigned(n));
  // m_csr must already be initialised when init() is called; it is emptied here because the parser
  // below needs a fresh context. The parser makes its own copy of the DER, so buf may go out of
  // scope afterwards.
  mbedtls_x509_csr_free(&m_csr);
  mbedtls_x509_csr_init(&m_csr);
  KESH_MBEDTLS(mbedtls_x509_csr_parse_der(&m_csr, buf.data() + buf.size() - n, static_cast<size_t>(n)));
  KESH_LOG(LOG_DEBUG, "Parsed CSR");
}

std::string srequest::as_string() const {
  return pki::pem_text("-----BEGIN CERTIFICATE REQUEST-----\n", "-----END CERTIFICATE REQUEST-----", as_bin(), 16384,
                       true);
}

kesh_gsl::span<unsigned char const> srequest::as_bin() const {
  // The span points into m_csr and owns nothing: it ends with this object or with the next init().
  return {m_csr.raw.p, m_csr.raw.len};
}

st_item_type srequest::type() const {
  return ST_SIGNING_REQUEST;
}

std::vector<srequest::san_entry> srequest::subjectAltNameParse(const std::string& text) {
  std::vector<san_entry> entries;
  if (text.empty()) return entries;
  const auto equals = static_cast<size_t>(std::count(text.begin(), text.end(), '='));
  size_t end = text.size();
  bool at_start = false;
  while (!at_start && end > 0) {
    const size_t eq = text.rfind('=', end - 1);
    if (eq == std::string::npos) break;
    const std::string value = text.substr(eq + 1, end - eq - 1);
    const size_t comma = eq == 0 ? std::string::npos : text.rfind(',', eq - 1);
    std::string type;
    if (comma == std::string::npos) {
      type = text.substr(0, eq);
      end = 0;
      at_start = true;
    } else {
      type = text.substr(comma + 1, eq - comma - 1);
      type.erase(std::remove(type.begin(), type.end(), ' '), type.end());
      end = comma;
    }
    // The numbers are the context tags of the X.509 GeneralName choices: 1 mail address, 2 DNS
    // name, 6 URI, 7 IP address. Addresses are stored as four raw bytes, the others as their text.
    if (type == "DNS")
      entries.emplace_back(2, to_bytes(value));
    else if (type == "URI")
      entries.emplace_back(6, to_bytes(value));
    else if (type == "RFC822")
      entries.emplace_back(1, to_bytes(value));
    else if (type == "IP")
      entries.emplace_back(7, ip_bytes(value));
    else
      KESH_FAIL("Unknown SAN type: %s", type.c_str());
  }
  // The scan has to reach the front of the text through an entry. "x,DNS=a" yields one entry but
  // stops with "x" left over, at_start stays false, and the text is rejected.
  if (entries.size() != equals || !at_start) KESH_FAIL("Invalid Subject Alternative Name format");
  return entries;
}

// Returns the length of the encoding, which occupies the last bytes of out. For "DNS=a" the buffer
// is 244 bytes, the result is 30 03 82 01 61, and 5 is returned.
unsigned srequest::parseSubjectAltNameToBuffer(const std::string& text, std::vector<unsigned char>& out) {
  const auto entries = subjectAltNameParse(text);
  // The budget is pooled: a long entry may use what short ones leave. When the room runs out, the
  // mbedTLS writers return a negative code instead of passing start.
  out.assign(entries.size() * kSanBudget + 2, 0);
  unsigned char* start = out.data();
  unsigned char* p = start + out.size();
  size_t total = 0;
  int rc = 0;
  // Entries come last-first, and writing runs backwards: the DER lists them in text order.
  for (const auto& entry : entries) {
    // Value, length and tag are written in that order because p moves downwards. A negative result
    // is carried through n, m and t, so one test covers the three steps.
    int n = mbedtls_asn1_write_raw_buffer(&p, start, entry.second.data(), entry.second.size());
    int m = n < 0 ? n : mbedtls_asn1_write_len(&p, start, entry.second.size());
    int t = m < 0 ? m : mbedtls_asn1_write_tag(&p, start, static_cast<unsigned char>(0x80 | entry.first));
    if (t < 0) {
      rc = t;
      break;
    }
    total += size_t(n) + size_t(m) + size_t(t);
  }
  if (rc == 0) {
    const int m = mbedtls_asn1_write_len(&p, start, total);
    const int t = m < 0 ? m : mbedtls_asn1_write_tag(&p, start, MBEDTLS_ASN1_CONSTRUCTED | MBEDTLS_ASN1_SEQUENCE);
    rc = t < 0 ? t : 0;
    if (rc == 0) total += size_t(m) + size_t(t);
  }
  if (rc != 0) KESH_FAIL("Failed to write Subject Alternative Name extension");
  return static_cast<unsigned>(total);
}

void srequest::addSubjectAltName(const std::string& text, mbedtls_x509write_cert& crt) const {
  if (text.empty()) return;
  std::vector<unsigned char> buf;
  const unsigned n = parseSubjectAltNameToBuffer(text, buf);
  if (mbedtls_x509write_crt_set_extension(&crt, MBEDTLS_OID_SUBJECT_ALT_NAME,
                                          MBEDTLS_OID_SIZE(MBEDTLS_OID_SUBJECT_ALT_NAME), 0,
                                          buf.data() + buf.size() - n, n) != 0)
    KESH_FAIL("Failed to set Subject Alternative Name extension");
}

// Marks the certificate for server use, client use or both, as a critical extension; with neither
// flag no extension is added.
void srequest::addExtendedKeyUsage(mbedtls_x509write_cert& crt, bool server, bool client) {
  if (!server && !client) return;
  // Each of the two OIDs takes 8 bytes plus tag and length, so both need 20, and the sequence
  // header makes 22.
  unsigned char buf[24];
  unsigned char* p = buf + sizeof buf;
  size_t total = 0;
  int rc = 0;
  // Keeps the first error and adds up only successful writes, so total is the exact length
  // starting at p.
  auto put = [&](int n) {
    if (rc == 0 && n < 0) rc = n;
    if (n > 0) total += size_t(n);
  };
  // Client comes first because writing runs backwards: in the finished sequence the server OID
  // precedes it.
  if (client) put(mbedtls_asn1_write_oid(&p, buf, MBEDTLS_OID_CLIENT_AUTH, MBEDTLS_OID_SIZE(MBEDTLS_OID_CLIENT_AUTH)));
  if (server && rc == 0)
    put(mbedtls_asn1_write_oid(&p, buf, MBEDTLS_OID_SERVER_AUTH, MBEDTLS_OID_SIZE(MBEDTLS_OID_SERVER_AUTH)));
  if (rc == 0) put(mbedtls_asn1_write_len(&p, buf, total));
  if (rc == 0) put(mbedtls_asn1_write_tag(&p, buf, MBEDTLS_ASN1_CONSTRUCTED | MBEDTLS_ASN1_SEQUENCE));
  if (rc != 0) KESH_FAIL("Failed to write Extended Key Usage extension");
  if (mbedtls_x509write_crt_set_extension(&crt, MBEDTLS_OID_EXTENDED_KEY_USAGE,
                                          MBEDTLS_OID_SIZE(MBEDTLS_OID_EXTENDED_KEY_USAGE), 1, p, total) != 0)
    KESH_FAIL("Failed to set Extended Key Usage extension");
}

}  // namespace kesh
