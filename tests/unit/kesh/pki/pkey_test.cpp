/*
 * Tests key pairs, certificate requests and the certificates signed with them, partly against the
 * library itself and partly against the openssl command line. Keys and certificates go to openssl
 * as files in a temporary directory, and its output comes back as bytes or text. Plain tests make
 * their own keys; those on issuing share a fixture that builds a self-signed CA and a leaf key
 * before each test. There a request is filled in first and then signed with a profile, a validity
 * and a policy, and the policy helps decide whether the certificate carries a grant.
 */
#include <gtest/gtest.h>
#include <mbedtls/ecdsa.h>
#include <mbedtls/oid.h>
#include <mbedtls/sha256.h>

#include <memory>
#include <string>

#include "fixtures.h"
#include "kesh/datetime.h"
#include "kesh/pkey.h"
#include "kesh/random.h"
#include "kesh/srequest.h"
#include "kesh/util.h"
#include "support.h"

namespace {

using kesh::certificate;
using kesh::pkey;
using kesh::srequest;
using kesh_test::bytes;
using pki_test::error_of;

std::unique_ptr<pkey> key_from_file(const std::string& path) {
  bytes b = kesh_test::read_host(path);
  // mbedTLS parses PEM as text: it wants a terminating NUL, counted in the length.
  b.push_back(0);
  return std::make_unique<pkey>(b.data(), unsigned(b.size()));
}

// as_string() ends at the END line with no line break, so callers add "\n" to the text before it
// is written.
std::string write_pem(const std::string& dir, const std::string& name, const std::string& text) {
  const std::string path = dir + "/" + name;
  kesh_test::write_host(path, bytes(text.begin(), text.end()));
  return path;
}

TEST(Pkey, GeneratedKeysAgreeOnSecretsOfTheCurveSize) {
  for (bool p384 : {false, true}) {
    std::unique_ptr<pkey> a(pkey::generate(p384)), b(pkey::generate(p384));
    const auto ab = a->ecdh(b->ec_keypair()->Q);
    // The secret is one coordinate of the shared point: 256 / 8 = 32 bytes on P-256, 384 / 8 = 48
    // on P-384.
    EXPECT_EQ(p384 ? 48u : 32u, ab.size());
    EXPECT_EQ(ab, b->ecdh(a->ec_keypair()->Q));
  }
}

TEST(Pkey, SecretAgreesWithOpensslDerive) {
  const std::string dir = kesh_test::temp_dir();
  std::unique_ptr<pkey> ours(pkey::generate(false));
  const std::string ours_path = write_pem(dir, "ours.pem", ours->as_string() + "\n");
  const std::string peer = pki_test::fixture_path("signer.key");
  // The derive step takes the peer as a public key, so that half is split off first.
  kesh_test::run("openssl pkey -in " + peer + " -pubout -out " + dir + "/peer.pub");
  kesh_test::run("openssl pkeyutl -derive -inkey " + ours_path + " -peerkey " + dir + "/peer.pub -out " + dir +
                 "/secret");
  const auto peer_key = key_from_file(peer);
  EXPECT_EQ(kesh_test::read_host(dir + "/secret"), ours->ecdh(peer_key->ec_keypair()->Q));
}

TEST(Pkey, PemRoundTripKeepsTheKeyAndNoPrintShowsIt) {
  std::unique_ptr<pkey> k(pkey::generate(false));
  const std::string text = k->as_string();
  EXPECT_TRUE(kesh::ends_with(text, "-----END EC PRIVATE KEY-----"));
  bytes b(text.begin(), text.end());
  b.push_back(0);
  const pkey again(b.data(), unsigned(b.size()));
  EXPECT_TRUE(again.pubkey_fp() == k->pubkey_fp());
  kesh::fingerprint direct;
  direct.from_pubkey(k->pk_context());
  EXPECT_TRUE(direct == k->pubkey_fp());
  EXPECT_EQ(kesh::ST_PRIVATE_KEY, k->type());
  const auto der = k->as_bin();
  EXPECT_FALSE(der.empty());
  // The storable's printable text shows the public side only.
  kesh::storable& item = *k;
  const std::string shown = item.c_str();
  EXPECT_EQ(std::string::npos, shown.find("PRIVATE"));
  EXPECT_NE(std::string::npos, shown.find(k->pubkey_fp().short_hex()));
}

// A signature takes its nonce from the key and the digest, not from the generator: the published
// P-256 vector for SHA-256 of "sample" (RFC 6979, A.2.5), signed as TLS and the certificate writers
// sign. The key comes from python3-cryptography.
TEST(Pkey, SignaturesTakeNoNonceFromTheGenerator) {
  const std::string path = kesh_test::temp_dir() + "/rfc6979.pem";
  kesh_test::run(KESH_PYTHON
                 " -c \"import sys;from cryptography.hazmat.primitives.asymmetric import ec;from "
                 "cryptography.hazmat.primitives import serialization as s;k=ec.derive_private_key(0xC9AFA9D845BA75166B5C215767"
                 "B1D6934E50C3DB36E89B127B8A622B120F6721,ec.SECP256R1());open(sys.argv[1],'wb').write(k.private_bytes("
                 "s.Encoding.PEM,s.PrivateFormat.TraditionalOpenSSL,s.NoEncryption()))\" " +
                 path);
  const auto key = key_from_file(path);
  unsigned char digest[32];
  mbedtls_sha256_ret(reinterpret_cast<const unsigned char*>("sample"), 6, digest, 0);
  bytes sig(MBEDTLS_ECDSA_MAX_LEN);
  size_t len = 0;
  ASSERT_EQ(0, mbedtls_pk_sign(key->pk_context(), MBEDTLS_MD_SHA256, digest, sizeof digest, sig.data(), &len,
                               kesh::random::rng, &kesh::random::sysrand()));
  // A DER signature varies in length, so the buffer starts at the maximum and is cut to what was
  // written before the comparison.
  sig.resize(len);
  EXPECT_EQ(kesh_test::hex(sig),
            "3046022100efd48b2aacb6a8fd1140dd9cd45e81d69d2c877b56aaf991c34d0ea84eaf3716"
            "022100f7cb1c942d657c41d436c7a1b6e29f65f3e900dbb9aff4064dc4ab2f843acda8");
}

TEST(Pkey, ShortInputLeavesTheKeyEmpty) {
  const bytes b = kesh_test::random_bytes(64, 1);
  // The constructor takes bytes that are no key without throwing; the error comes when the key is
  // used. "<no error>" is what error_of gives when nothing was thrown.
  pkey k(b.data(), unsigned(b.size()));
  EXPECT_NE("<no error>", error_of([&] { (void)k.as_bin(); }));
  EXPECT_NE("<no error>", error_of([&] { (void)k.ec_keypair(); }));
}

TEST(Pkey, SelfSignedCertificateWindows) {
  std::unique_ptr<pkey> k(pkey::generate(false));
  srequest req("CN=Self Test,O=Quarn", k.get());
  struct row {
    int validity;
    unsigned long long not_after;
  } rows[] = {{10, kesh::datetime::time_from_utc(2025, 12, 31, 23, 59, 59)}, {-1, kesh::datetime::kNever}};
  // One request serves both rows. The start is the same midnight in each; a validity of -1 means
  // no end, stored as kNever.
  for (const auto& r : rows) {
    const certificate c = k->self_sign(req, r.validity, certificate::CA);
    EXPECT_EQ(static_cast<long long>(kesh::datetime::time_from_utc(2020, 1, 10, 0, 0, 0)), c.not_before());
    EXPECT_EQ(static_cast<long long>(r.not_after), c.not_after());
    EXPECT_EQ(c.subject_name(), c.issuer_name());
    EXPECT_TRUE(c.is_root());
    EXPECT_TRUE(c.has_signed(c));
  }
}

// One key and one request are signed under each profile, so differences between the certificates
// come from the profile alone. Profile 0 expects a max_pathlen of 6, which is a path length of 5
// in the extension; profile 1 is a CA with no limit.
TEST(Pkey, ProfilesSetConstraintsAndKeyUsage) {
  std::unique_ptr<pkey> k(pkey::generate(false));
  srequest req("CN=Profile", k.get());
  const unsigned ca_usage = MBEDTLS_X509_KU_KEY_CERT_SIGN | MBEDTLS_X509_KU_CRL_SIGN;
  const unsigned endpoint = MBEDTLS_X509_KU_DIGITAL_SIGNATURE | MBEDTLS_X509_KU_NON_REPUDIATION |
                            MBEDTLS_X509_KU_KEY_ENCIPHERMENT | MBEDTLS_X509_KU_DATA_ENCIPHERMENT |
                            MBEDTLS_X509_KU_KEY_AGREEMENT;
  struct row {
    int profile;
    bool ca;
    int max_pathlen;  // mbedTLS counts one more than the extension's value; 0 is no limit
    unsigned usage;   // 0: no key-usage extension
  } rows[] = {
      {0, true, 6, ca_usage},
      {1, true, 0, ca_usage},
      {2, false, 0, MBEDTLS_X509_KU_DIGITAL_SIGNATURE | MBEDTLS_X509_KU_NON_REPUDIATION},
      {3, false, 0, endpoint},
      {5, false, 0, endpoint},
      {6, false, 0, 0},
      {42, false, 0, endpoint},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.profile);
    // The cast lets the rows pass plain numbers: 42 gets the same usage bits as 3 and 5, and no CA
    // flag.
    const certificate c = k->self_sign(req, -1, static_cast<certificate::profile>(r.profile));
    EXPECT_EQ(r.ca, c.is_ca());
    EXPECT_EQ(r.max_pathlen, c.crt()->max_pathlen);
    // The ext_types bit tells a missing extension from one with no bits set; for a missing one
    // key_usage is not looked at.
    EXPECT_EQ(r.usage != 0, (c.crt()->ext_types & MBEDTLS_X509_EXT_KEY_USAGE) != 0);
    if (r.usage) {
      EXPECT_EQ(r.usage, c.crt()->key_usage);
    }
  }
}

// gtest builds a new fixture for each test, so keys and CA are fresh and no test sees another's.
// The CA has to be made from ca_key before a leaf can be signed, since sign() takes it as the
// issuer.
class Issuing : public ::testing::Test {
 protected:
  void SetUp() override {
    ca_key.reset(pkey::generate(false));
    srequest ca_req("CN=Issuing CA,O=Quarn", ca_key.get());
    ca = std::make_unique<certificate>(ca_key->self_sign(ca_req, -1, certificate::CA));
    leaf_key.reset(pkey::generate(false));
  }
  std::unique_ptr<pkey> ca_key, leaf_key;
  std::unique_ptr<certificate> ca;
};

// A request's qualifier must begin with the policy: "fw" admits "fw-tools", but "fw-toolsXL" is
// longer and fails. The grant then carries the request's full qualifier and not the shorter
// policy. A request without one takes the policy as its qualifier, and with no policy either it
// gets no grant.
TEST_F(Issuing, GrantFollowsTheRequestsQualifierAndThePolicy) {
  srequest with_dnq("CN=Dev", leaf_key.get());
  // init() replaces the subject given to the constructor: the expected name below has a single CN.
  with_dnq.init("CN=Dev", "fw-tools", leaf_key.get());
  srequest plain("CN=Dev", leaf_key.get());
  struct row {
    srequest* req;
    const char* policy;
    const char* error;  // "" for success
    const char* grant;
    const char* subject;
  } rows[] = {
      {&with_dnq, "", "Must give policy to match 'dnQualifier=fw-tools'", "", ""},
      {&with_dnq, "other", "dnQualifer 'fw-tools' doesn't match given policy 'other'", "", ""},
      {&with_dnq, "fw-toolsXL", "doesn't match given policy", "", ""},
      {&with_dnq, "fw", "", "trust:fw-tools", "CN=Dev, dnQualifier=fw-tools"},
      {&plain, "ops", "", "trust:ops", "CN=Dev, dnQualifier=ops"},
      {&plain, "", "", "", "CN=Dev"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.policy);
    if (*r.error) {
      EXPECT_NE(std::string::npos,
                error_of([&] { ca_key->sign(*r.req, certificate::SIGNER, *ca, -1, r.policy); }).find(r.error));
      continue;
    }
    const certificate c = ca_key->sign(*r.req, certificate::SIGNER, *ca, -1, r.policy);
    EXPECT_EQ(r.subject, c.subject_name());
    EXPECT_EQ(*r.grant != 0, c.has_policy_ext());
    if (*r.grant) {
      EXPECT_EQ(r.grant, c.ext_policy()->tag());
    }
    EXPECT_EQ(ca->subject_name(), c.issuer_name());
    EXPECT_TRUE(ca->has_signed(c));
  }
}

TEST_F(Issuing, QualifierIsJudgedOnTheAttributesThemselves) {
  const std::string dir = kesh_test::temp_dir();
  const std::string key_path = write_pem(dir, "leaf.key", leaf_key->as_string() + "\n");
  // openssl splits -subj at slashes, so the comma and the text after it belong to one CN value.
  // Code that searched the printed name would find a qualifier there and refuse the empty policy
  // below.
  kesh_test::run("openssl req -new -key " + key_path + " -subj '/CN=x, dnQualifier=admin' -outform DER -out " + dir +
                 "/req.der");
  const bytes der = kesh_test::read_host(dir + "/req.der");
  srequest req(der.data(), unsigned(der.size()));
  const certificate c = ca_key->sign(req, certificate::SIGNER, *ca, -1, "");
  EXPECT_FALSE(c.has_policy_ext());
  EXPECT_FALSE(c.subject().has("dnQualifier"));
  EXPECT_EQ("x, dnQualifier=admin", c.subject().get("CN"));
  const certificate granted = ca_key->sign(req, certificate::SIGNER, *ca, -1, "ops");
  EXPECT_EQ("ops", granted.subject().get("dnQualifier"));

  // Every qualifier must fit the policy: the certificate's grant takes the last one.
  kesh_test::run("openssl req -new -key " + key_path + " -subj '/CN=y/dnQualifier=ok/dnQualifier=admin' -outform DER" +
                 " -out " + dir + "/two.der");
  const bytes two_der = kesh_test::read_host(dir + "/two.der");
  srequest two(two_der.data(), unsigned(two_der.size()));
  // The first qualifier equals the policy, so checking just that one would let "admin" through
  // into the grant.
  EXPECT_NE(std::string::npos, error_of([&] {
                                 ca_key->sign(two, certificate::SIGNER, *ca, -1, "ok");
                               }).find("dnQualifer 'admin' doesn't match given policy 'ok'"));
}

TEST_F(Issuing, SerialNumbersDiffer) {
  srequest req("CN=Twice", leaf_key.get());
  const certificate a = ca_key->sign(req, certificate::ENDPOINT, *ca, -1, "");
  const certificate b = ca_key->sign(req, certificate::ENDPOINT, *ca, -1, "");
  // 12 random bytes as a positive integer: a leading zero byte when the top bit is set.
  const auto serial = [](const certificate& c) {
    return std::string(c.crt()->serial.p, c.crt()->serial.p + c.crt()->serial.len);
  };
  // 13 is 12 random bytes plus the zero byte. DER drops leading zeros, so the number can be
  // shorter; 8 bytes or fewer would need the first 33 of 96 bits to be zero, which is too rare to
  // matter.
  EXPECT_LE(serial(a).size(), 13u);
  EXPECT_GE(serial(a).size(), 9u);
  EXPECT_NE(serial(a), serial(b));
}

TEST_F(Issuing, OpensslVerifiesIssuedCertificatesAndReadsTheirExtensions) {
  const std::string dir = kesh_test::temp_dir();
  srequest req("CN=Server,O=Quarn", leaf_key.get());
  // Alternative names and extended usage belong to the request and must be set before sign(),
  // which puts them into the certificate.
  req.set_subject_alt_names("DNS=card.local,IP=10.0.0.1");
  req.set_ext_key_usage(true);
  const certificate leaf = ca_key->sign(req, certificate::ENDPOINT, *ca, -1, "ops");
  const std::string ca_path = write_pem(dir, "ca.pem", ca->as_string() + "\n");
  const std::string leaf_path = write_pem(dir, "leaf.pem", leaf.as_string() + "\n");
  // openssl knows nothing of the grant extension, so it must be told to pass over it.
  EXPECT_NE(std::string::npos,
            kesh_test::run("openssl verify -ignore_critical -CAfile " + ca_path + " " + leaf_path).find(": OK"));
  // The same request without a policy has no grant extension, so openssl must accept it with no
  // special option.
  const certificate plain = ca_key->sign(req, certificate::ENDPOINT, *ca, -1, "");
  const std::string plain_path = write_pem(dir, "plain.pem", plain.as_string() + "\n");
  EXPECT_NE(std::string::npos, kesh_test::run("openssl verify -CAfile " + ca_path + " " + plain_path).find(": OK"));
  const std::string text = kesh_test::run("openssl x509 -in " + leaf_path + " -noout -text");
  EXPECT_NE(std::string::npos, text.find("1.3.6.1.4.1.55555.7: critical"));
  EXPECT_NE(std::string::npos, text.find("DNS:card.local, IP Address:10.0.0.1"));
  EXPECT_NE(std::string::npos, text.find("TLS Web Server Authentication, TLS Web Client Authentication"));
  EXPECT_NE(std::string::npos, text.find("Subject: CN = Server, O = Quarn, dnQualifier = ops"));
}

}  // namespace
