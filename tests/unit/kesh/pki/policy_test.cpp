/*
 * Checks policy records: reading signed ones, their validity windows, the text block, refusal of
 * broken input, and the rule by which one policy allows another. Signed records come from fixtures
 * through pol() or fixture(), while the window and matching tests build theirs from a type and two
 * certificates. A record names its subject and signer by fingerprint, so these are compared with
 * the certificates' own. What counts as current depends on the clock of the run.
 */
#include <gtest/gtest.h>
#include <mbedtls/base64.h>

#include <string>

#include "fixtures.h"
#include "kesh/certificate.h"
#include "kesh/policy.h"
#include "kesh/util.h"
#include "support.h"

namespace {

using pki_test::cert;
using pki_test::fixture;
using pki_test::pol;

std::string text_of(const kesh_test::bytes& b) {
  return std::string(b.begin(), b.end());
}

TEST(Policy, SignedRecordGivesItsFields) {
  const kesh::policy p = pol("cred_fw_root");
  EXPECT_EQ(kesh::policy::cred, p.policy_type());
  EXPECT_TRUE(p.subject_fp() == cert("signer").fp());
  EXPECT_TRUE(p.signer_fp() == cert("root").fp());
  EXPECT_EQ("firmware", p.value());
  EXPECT_EQ(1, p.amount());
  EXPECT_EQ("cred:firmware", p.tag());
  EXPECT_TRUE(p.is_current());
  EXPECT_EQ(kesh::ST_POLICY, p.type());
  const auto rec = fixture("cred_fw_root.pol");
  EXPECT_EQ(text_of(rec), std::string(p.as_bin().begin(), p.as_bin().end()));
  EXPECT_TRUE(p.fp() == p.hash());
  // The description is built from the parsed fields in a fixed order: tag, amount in brackets,
  // short subject fingerprint, window, short signer fingerprint.
  EXPECT_EQ(
      "cred:firmware(1) to <" + p.subject_fp().short_hex() + "> for always by <" + p.signer_fp().short_hex() + ">",
      p.descr());
}

TEST(Policy, WindowsDecideCurrentAndShowInTheDescription) {
  struct row {
    const char* name;
    bool current;
    const char* when;
  } rows[] = {
      {"cred_fw_root", true, "always"},
      {"cred_old", false, "from 2019-01-01T00:00:00+0000 to 2019-12-31T00:00:00+0000"},
      {"cred_future", false, "from 2030-01-01T00:00:00+0000 to 2040-01-01T00:00:00+0000"},
  };
  for (const auto& r : rows) {
    const kesh::policy p = pol(r.name);
    // The results hold for a clock between the end of 2019, when cred_old runs out, and the start
    // of 2030, when cred_future begins.
    EXPECT_EQ(r.current, p.is_current()) << r.name;
    EXPECT_NE(std::string::npos, p.descr().find(std::string(" for ") + r.when + " by ")) << p.descr();
  }
}

TEST(Policy, TextBlockMatchesPythonBase64AndRoundTrips) {
  for (const char* name : {"cred_fw_root", "padded"}) {
    SCOPED_TRACE(name);
    const auto rec = fixture(std::string(name) + ".pol");
    const kesh::policy p(rec.data(), unsigned(rec.size()));
    const std::string text = p.as_string();
    EXPECT_EQ(text_of(fixture(std::string(name) + ".txt")), text);
    // A blank line would appear if the writer broke the line after 64 characters and again before
    // the end marker. The "padded" record tries this: its size is a multiple of 48, and 48 bytes
    // make exactly 64 base64 characters, so its last line is full.
    EXPECT_EQ(std::string::npos, text.find("\n\n"));
    EXPECT_TRUE(kesh::ends_with(text, "\n-----END POLICY-----"));
    // Back from the text: the base64 lines between the markers.
    std::string b64;
    for (const auto& line : kesh::split(text, '\n'))
      if (line.find("-----") == std::string::npos) {
        EXPECT_LE(line.size(), 64u);
        b64 += line;
      }
    // Decoded data is at most three quarters of the base64 length, so this is large enough; n then
    // gives the real size for the resize.
    kesh_test::bytes back(b64.size());
    size_t n = 0;
    ASSERT_EQ(0, mbedtls_base64_decode(back.data(), back.size(), &n, reinterpret_cast<const unsigned char*>(b64.data()),
                                       b64.size()));
    back.resize(n);
    const kesh::policy again(back.data(), unsigned(back.size()));
    EXPECT_TRUE(again.fp() == p.fp());
    EXPECT_EQ(p.descr(), again.descr());
  }
  EXPECT_EQ(0u, fixture("padded.pol").size() % 48);
}

TEST(Policy, BrokenRecordsAreRefused) {
  auto cut = fixture("cred_fw_root.pol");
  cut.resize(cut.size() - 20);
  struct row {
    const char* what;
    kesh_test::bytes data;
  } rows[] = {
      {"envelope cut short", cut},
      {"body that is no record", fixture("broken_body.pol")},
      {"body without value", fixture("no_value.pol")},
      {"random bytes", kesh_test::random_bytes(200, 3)},
      // Signed, but a bound below zero would read as a window without end.
      {"negative start", fixture("negative_start.pol")},
      {"negative end", fixture("negative_end.pol")},
  };
  for (const auto& r : rows) {
    // The try sits inside the loop so that one record that parses is reported and the rest are
    // still tested. The catch takes kesh::error only.
    try {
      kesh::policy p(r.data.data(), unsigned(r.data.size()));
      ADD_FAILURE() << r.what << " parsed";
    } catch (const kesh::error& e) {
      EXPECT_NE(std::string::npos, std::string(e.what()).find("Broken policy")) << r.what << ": " << e.what();
    }
  }
}

TEST(Policy, EmptyInputKeepsTheDefaultWhichCannotBeSerialised) {
  // Empty input is not a broken record: the constructor returns a default of type trust with an
  // empty value and no signature.
  kesh::policy p(nullptr, 0);
  EXPECT_EQ("trust:", p.tag());
  EXPECT_TRUE(p.subject_fp().is_null());
  EXPECT_FALSE(p.is_signed());
  try {
    (void)p.fp();
    // Reached only if fp() returns. The fingerprint needs the serialised record, which an unsigned
    // policy does not have.
    ADD_FAILURE();
  } catch (const kesh::error& e) {
    EXPECT_NE(std::string::npos, std::string(e.what()).find("Policy is not yet signed, cannot serialize"));
  }
}

TEST(Policy, WindowFromCertificatesIsClampedIntoTheIssuers) {
  const auto subject = cert("win_subject"), issuer = cert("win_issuer");
  // The subject comes first and the issuer second; the fingerprint checks below would catch a
  // swap.
  const kesh::policy p(kesh::policy::group, &subject, &issuer);
  EXPECT_EQ(1640995200000LL, p.not_before());  // 2022-01-01
  EXPECT_EQ(1735689600000LL, p.not_after());   // 2025-01-01
  EXPECT_TRUE(p.subject_fp() == subject.fp());
  EXPECT_TRUE(p.signer_fp() == issuer.fp());
  EXPECT_EQ(1, p.amount());
  EXPECT_EQ("group", p.type_name());
}

TEST(Policy, AllowsByTypeAndPattern) {
  const auto c = cert("root");
  // One certificate serves as both subject and issuer, since these cases vary only type and value.
  auto make = [&](kesh::policy::pol_type t, const char* v) {
    kesh::policy p(t, &c, &c);
    p.set_value(v);
    return p;
  };
  using P = kesh::policy;
  // Type decides first: trust reaches all three types, cred reaches group only, and group reaches
  // nothing, even with "*". Then the pattern must cover the whole value: "fw*" takes "fw-tools"
  // but not "tools-fw", and "a?c" takes "abc" but neither "ac" nor "abbc". An empty pattern fits
  // only an empty value, and case counts.
  struct row {
    P::pol_type from;
    const char* pattern;
    P::pol_type to;
    const char* value;
    bool allows;
  } rows[] = {
      {P::trust, "*", P::group, "anything", true},   {P::trust, "*", P::cred, "x", true},
      {P::trust, "*", P::trust, "y", true},          {P::cred, "fw*", P::group, "fw-tools", true},
      {P::cred, "fw*", P::group, "tools-fw", false}, {P::cred, "*", P::cred, "x", false},
      {P::cred, "*", P::trust, "x", false},          {P::group, "*", P::group, "x", false},
      {P::trust, "a?c", P::group, "abc", true},      {P::trust, "a?c", P::group, "abbc", false},
      {P::trust, "a?c", P::group, "ac", false},      {P::trust, "", P::group, "", true},
      {P::trust, "", P::group, "x", false},          {P::trust, "Firmware", P::cred, "firmware", false},
  };
  for (const auto& r : rows)
    EXPECT_EQ(r.allows, make(r.from, r.pattern).allows(make(r.to, r.value))) << r.pattern << " / " << r.value;
}

}  // namespace
