/*
 * Covers certificate signing requests: the text form of subject alternative names and its DER
 * encoding, and requests built from a generated key. Written requests are checked twice, by the
 * openssl command line tool and by parsing them back. The openssl program must therefore be
 * available where these tests run.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "fixtures.h"
#include "kesh/pkey.h"
#include "kesh/srequest.h"
#include "kesh/util.h"
#include "support.h"

namespace {

using kesh::srequest;
using kesh_test::bytes;

std::string san_der(const std::string& text) {
  std::vector<unsigned char> out;
  // The encoder fills its buffer from the back, so the result is the last n bytes of out and not
  // the first n.
  const unsigned n = srequest::parseSubjectAltNameToBuffer(text, out);
  return kesh_test::hex(bytes(out.end() - n, out.end()));
}

std::string san_error(const std::string& text) {
  return pki_test::error_of([&] { (void)srequest::subjectAltNameParse(text); });
}

// The first row reads as 30 09 for a sequence of 9 bytes, 82 01 61 for the DNS name "a" and 87 04
// 0a000001 for the address: 3 + 6 = 9. A space after the comma makes no difference.
TEST(SubjectAltName, EncodesEntriesInTextOrder) {
  struct row {
    const char* text;
    const char* der;
  } rows[] = {
      {"DNS=a,IP=10.0.0.1", "300982016187040a000001"},
      {"DNS=a, IP=10.0.0.1", "300982016187040a000001"},
      {"RFC822=a@b,URI=u", "30088103614062860175"},
      {"IP=0.255.9.10",
       "30068704"
       "00ff090a"},
  };
  for (const auto& r : rows) EXPECT_EQ(r.der, san_der(r.text)) << r.text;
  EXPECT_TRUE(srequest::subjectAltNameParse("").empty());
}

// A space before the first entry is not skipped but becomes part of the type. "URI=a=b" is divided
// at the last '=', which makes the type "URI=a". An address needs exactly four numbers from 0 to
// 255, with no trailing dot.
TEST(SubjectAltName, RefusesMalformedText) {
  struct row {
    const char* text;
    const char* error;
  } rows[] = {
      {" DNS=a", "Unknown SAN type:  DNS"},
      {"IP=1.2.3", "Invalid IP address format: 1.2.3"},
      {"IP=256.1.1.1", "Invalid IP address format: 256.1.1.1"},
      {"IP=1.2.3.-4", "Invalid IP address format: 1.2.3.-4"},
      {"IP=a.b.c.d", "Invalid IP address format: a.b.c.d"},
      {"IP=1.2.3.4.", "Invalid IP address format: 1.2.3.4."},
      {"IP=99999999999.1.1.1", "Invalid IP address format"},
      {"x,DNS=a", "Invalid Subject Alternative Name format"},
      {"URI=a=b", "Unknown SAN type: URI=a"},
      {"DNS", "Invalid Subject Alternative Name format"},
  };
  for (const auto& r : rows) EXPECT_NE(std::string::npos, san_error(r.text).find(r.error)) << r.text;
}

TEST(Srequest, WrittenRequestPassesOpensslAndParsesBack) {
  std::unique_ptr<kesh::pkey> key(kesh::pkey::generate(false));
  srequest req("CN=Dev,O=Quarn", key.get());
  EXPECT_EQ("CN=Dev,O=Quarn", req.subject());
  EXPECT_EQ(kesh::ST_SIGNING_REQUEST, req.type());
  const std::string text = req.as_string();
  ASSERT_FALSE(text.empty());
  // as_string() counts the terminating NUL as part of the text. The PEM parser below is given that
  // full size, while the file for openssl is written without the last byte.
  EXPECT_EQ('\0', text.back());
  EXPECT_TRUE(kesh::ends_with(text, "-----END CERTIFICATE REQUEST-----" + std::string(1, '\0')));
  const std::string dir = kesh_test::temp_dir();
  kesh_test::write_host(dir + "/req.pem", bytes(text.begin(), text.end() - 1));
  // The redirection brings stderr into the captured text, so the verdict is found on whichever
  // stream openssl prints it.
  EXPECT_NE(std::string::npos,
            kesh_test::run("openssl req -in " + dir + "/req.pem -noout -verify 2>&1").find("verify OK"));

  const srequest from_pem(reinterpret_cast<const unsigned char*>(text.data()), unsigned(text.size()));
  const auto der = req.as_bin();
  const srequest from_der(der.data(), unsigned(der.size()));
  // A built request returns its subject as it was given; a parsed one lists the parts in reverse
  // order, joined by ", ".
  EXPECT_EQ("O=Quarn, CN=Dev", from_pem.subject());
  EXPECT_EQ(from_pem.subject(), from_der.subject());
}

TEST(Srequest, PolicyGoesIntoTheSubjectAndAGrantExtension) {
  std::unique_ptr<kesh::pkey> key(kesh::pkey::generate(false));
  srequest req("CN=Dev", key.get());
  // init() builds the request anew, now with a policy. subject() still returns the caller's text,
  // although the encoded subject has gained a dnQualifier.
  req.init("CN=Dev", "fw*", key.get());
  EXPECT_EQ("CN=Dev", req.subject());
  const std::string dir = kesh_test::temp_dir();
  const std::string text = req.as_string();
  kesh_test::write_host(dir + "/req.pem", bytes(text.begin(), text.end() - 1));
  const std::string shown = kesh_test::run("openssl req -in " + dir + "/req.pem -noout -text");
  EXPECT_NE(std::string::npos, shown.find("dnQualifier = fw*"));
  EXPECT_NE(std::string::npos, shown.find("1.3.6.1.4.1.55555.7: critical"));
  try {
    // init() itself writes the policy as dnQualifier, so a caller's subject may not contain one.
    req.init("CN=Dev,dnQualifier=x", "", key.get());
    ADD_FAILURE();
  } catch (const kesh::error& e) {
    EXPECT_NE(std::string::npos, std::string(e.what()).find("Should not give 'dnQualifier=x' as part of subject name"));
  }
}

}  // namespace
