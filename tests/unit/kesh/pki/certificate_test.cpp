/*
 * Checks certificate parsing, printing, issuer tests, chain verification and signature checks
 * against material made by openssl. Most tests load a named fixture through cert() and compare the
 * result with openssl's fingerprint, its PEM text or known names and dates. Failures are read as
 * text through error_of, so the wording of the library's messages is part of what is checked. The
 * last test calls the openssl program itself and passes data and signature through files in a
 * temporary directory.
 */
#include <gtest/gtest.h>

#include <string>

#include "fixtures.h"
#include "kesh/certificate.h"
#include "kesh/util.h"
#include "support.h"

namespace {

using pki_test::cert;
using pki_test::error_of;
using pki_test::fixture;
using pki_test::pem;

TEST(Certificate, OpensslCertificatesParseWithNamesFingerprintsAndGrants) {
  // In the "country" row the short name is the attribute text itself. The "self_leaf" row is
  // neither CA nor root.
  struct row {
    const char* name;
    const char* short_name;
    bool ca, root;
    const char* grant;  // tag of the extension's policy, "" without the extension
  } rows[] = {
      {"root", "Test Root", true, true, ""},           {"inter", "Intermediate", true, false, ""},
      {"signer", "Signer", false, false, ""},          {"ext_ca", "Ext CA", true, false, "trust:fw-tools"},
      {"email", "Alice Example", false, false, ""},    {"org", "Org Only", false, false, ""},
      {"country", "C=DE, L=Berlin", false, false, ""}, {"self_leaf", "Self Leaf", false, false, ""},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    const kesh::certificate der = cert(r.name);
    const auto text = pem(r.name);
    const kesh::certificate from_pem(text.data(), static_cast<unsigned>(text.size()));
    EXPECT_EQ(pki_test::openssl_fp(r.name), der.fp().as_hex());
    EXPECT_TRUE(der.fp() == from_pem.fp());
    EXPECT_TRUE(der.hash() == der.fp());
    const auto a = der.as_bin(), b = from_pem.as_bin();
    // The binary form must be the same byte for byte whether the certificate was read from DER or
    // from PEM.
    EXPECT_EQ(std::string(a.begin(), a.end()), std::string(b.begin(), b.end()));
    EXPECT_EQ(r.short_name, der.short_name());
    EXPECT_EQ(r.ca, der.is_ca());
    EXPECT_EQ(r.root, der.is_root());
    EXPECT_FALSE(der.is_placeholder());
    EXPECT_EQ(kesh::ST_CERTIFICATE, der.type());
    EXPECT_EQ(*r.grant != 0, der.has_policy_ext());
    // ext_policy() is dereferenced only for rows that expect a grant.
    if (*r.grant) {
      EXPECT_EQ(r.grant, der.ext_policy()->tag());
    }
  }
}

TEST(Certificate, NamesAndWindowAsOpensslWroteThem) {
  const kesh::certificate c = cert("ext_ca");
  EXPECT_EQ("CN=Ext CA, dnQualifier=fw-tools", c.subject_name());
  EXPECT_EQ("CN=Test Root, O=Quarn", c.issuer_name());
  EXPECT_EQ("fw-tools", c.subject().get("dnQualifier"));
  EXPECT_EQ("Quarn", c.issuer().get("O"));
  // Times are in milliseconds since 1970 UTC, not the seconds of time_t.
  EXPECT_EQ(1546300800000LL, c.not_before());  // 2019-01-01
  EXPECT_EQ(2366841600000LL, c.not_after());   // 2045-01-01
  // The grant lives as long as the certificate, on its own word.
  const kesh::policy* grant = c.ext_policy();
  EXPECT_EQ(c.fp(), grant->subject_fp());
  EXPECT_EQ(c.fp(), grant->signer_fp());
  EXPECT_EQ(c.not_after(), grant->not_after());
  EXPECT_EQ(1, grant->amount());
}

TEST(Certificate, PemTextParsesBackToTheSameCertificate) {
  const kesh::certificate c = cert("inter");
  std::string text = c.as_string();
  EXPECT_EQ(0u, text.find("-----BEGIN CERTIFICATE-----\n"));
  EXPECT_TRUE(kesh::ends_with(text, "\n-----END CERTIFICATE-----"));
  const auto openssl_text = fixture("inter.pem");
  // as_string() ends at the end marker without a line break, while openssl's file has one, hence
  // the added newline.
  EXPECT_EQ(std::string(openssl_text.begin(), openssl_text.end()), text + "\n");
  // The extra byte hands over the terminating null: mbedTLS treats a buffer as PEM only when the
  // null is counted in its length.
  const kesh::certificate again(reinterpret_cast<const unsigned char*>(text.c_str()), unsigned(text.size() + 1));
  EXPECT_TRUE(again.fp() == c.fp());
}

TEST(Certificate, RefusesBadInputAndBadGrants) {
  const auto soft = fixture("soft_grant.der");
  const auto nodnq = fixture("no_dnq.der");
  const auto good = fixture("root.der");
  // The first 100 bytes keep a valid DER start whose outer length promises more data than follows.
  const kesh_test::bytes cut(good.begin(), good.begin() + 100);
  struct row {
    kesh_test::bytes data;
    const char* error;
  } rows[] = {
      {soft, "Policy extension is not critical"},
      {nodnq, "'No Qualifier' has policy extension but not Subject DNQ"},
      {cut, "mbedtls error"},
      {{}, "'<null>' is not a valid certificate presentation"},
  };
  for (const auto& r : rows) {
    const std::string e = error_of([&] { kesh::certificate c(r.data.data(), unsigned(r.data.size())); });
    EXPECT_NE(std::string::npos, e.find(r.error)) << e;
  }
}

TEST(Certificate, PlaceholderCarriesOnlyItsName) {
  const kesh::certificate p("CN=null,O=x");
  EXPECT_TRUE(p.is_placeholder());
  // A placeholder returns its text as given, with no space after the comma, unlike the ", " in the
  // names of parsed certificates.
  EXPECT_EQ("CN=null,O=x", p.subject_name());
  EXPECT_EQ("<empty>", p.short_name());
  // Anything that needs the parsed certificate throws on a placeholder; only the name can be asked
  // for.
  EXPECT_NE(std::string::npos, error_of([&] { (void)p.is_root(); }).find("Certificate has not been initialized"));
  EXPECT_NE(std::string::npos, error_of([&] { (void)p.as_bin(); }).find("Certificate has not been initialized"));
}

TEST(Certificate, HasSignedFollowsKeysAndNames) {
  const auto root = cert("root"), inter = cert("inter"), signer = cert("signer");
  // These two have signed each other, so has_signed holds in both directions. Code that walks from
  // issuer to issuer can't rely on reaching a root and needs its own stop.
  const auto a = cert("cyc_a"), b = cert("cyc_b");
  EXPECT_TRUE(root.has_signed(inter));
  EXPECT_TRUE(inter.has_signed(&signer));
  EXPECT_TRUE(root.has_signed(root));
  // Only the direct issuer counts: root signed inter and inter signed signer, which does not make
  // root a signer of signer.
  EXPECT_FALSE(root.has_signed(signer));
  EXPECT_FALSE(signer.has_signed(root));
  EXPECT_FALSE(inter.has_signed(nullptr));
  EXPECT_TRUE(a.has_signed(b));
  EXPECT_TRUE(b.has_signed(a));
}

TEST(Certificate, VerifyUsesOnlyTheFirstOfTheChainAndLeavesRootsAlone) {
  auto root = cert("root"), other = cert("other_root"), inter = cert("inter");
  const auto signer = cert("signer");
  std::string msg;
  // The roots are passed as pointers and must come back unlinked, since crt()->next is mbedTLS's
  // list link. One left set would carry a root from one call into the next.
  EXPECT_TRUE(kesh::certificate::verify({inter}, {&other, &root}, msg));
  // The inter in the first list is not used to build the path, so signer can't reach root. Two
  // lines on, inter is given among the roots and signer verifies.
  EXPECT_FALSE(kesh::certificate::verify({signer, inter}, {&root}, msg));
  EXPECT_NE("", msg);
  EXPECT_TRUE(kesh::certificate::verify({signer}, {&root, &inter}, msg));
  EXPECT_FALSE(kesh::certificate::verify({signer}, {}, msg));
  EXPECT_FALSE(kesh::certificate::verify({}, {&root}, msg));
  // The roots were not linked to each other.
  EXPECT_EQ(nullptr, root.crt()->next);
  EXPECT_EQ(nullptr, other.crt()->next);
  EXPECT_EQ(nullptr, inter.crt()->next);
}

TEST(Certificate, VerifiesSignaturesMadeByOpenssl) {
  const std::string dir = kesh_test::temp_dir();
  const kesh_test::bytes data = kesh_test::text_bytes(3000, 7);
  kesh_test::write_host(dir + "/data", data);
  // openssl signs the SHA-256 digest of the file, while verify_signature is given the raw data and
  // so has to do the hashing itself.
  kesh_test::run("openssl dgst -sha256 -sign " + pki_test::fixture_path("signer.key") + " -out " + dir + "/sig " + dir +
                 "/data");
  const auto sig = kesh_test::read_host(dir + "/sig");
  const auto signer = cert("signer");
  EXPECT_TRUE(signer.verify_signature(data, sig));
  auto changed = data;
  changed[10] ^= 1;
  EXPECT_FALSE(signer.verify_signature(changed, sig));
  EXPECT_FALSE(cert("inter").verify_signature(data, sig));
  // An empty signature gives false, not an exception.
  EXPECT_FALSE(signer.verify_signature(data, {}));
}

}  // namespace
