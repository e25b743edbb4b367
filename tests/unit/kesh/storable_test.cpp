/*
 * Checks the storable base class and the SHA-256 fingerprint type against fixed texts, sizes and
 * outside tools. A small derived item supplies its own bytes, so that hash() has something to work
 * on, while the plain base object has none and must throw. Fingerprints are filled by raw bytes,
 * in one call, piecewise or from a public key, and then compared with each other or with what
 * sha256sum says of files openssl wrote.
 */
#include <gtest/gtest.h>
#include <mbedtls/pk.h>

#include <set>

#include "fixtures.h"
#include "kesh/storable.h"

using namespace kesh_test;

namespace {

// An item whose binary form is a byte vector, as derived classes have.
class der_item : public kesh::storable {
 public:
  explicit der_item(bytes b) : kesh::storable(kesh::ST_BLOB), m_bytes(std::move(b)) {}
  // The span points into m_bytes, so it is valid only while the item lives.
  kesh_gsl::span<unsigned char const> as_bin() const override { return {m_bytes.data(), m_bytes.size()}; }
  std::string as_string() const override { return "der item"; }

 private:
  bytes m_bytes;
};

// The path stands in single quotes for the shell, so it must not contain one itself. substr drops
// the newline after the 64 hex digits.
std::string sha256sum(const std::string& path) { return run("sha256sum '" + path + "' | cut -c1-64").substr(0, 64); }

}  // namespace

TEST(KeshStorable, PlainItems) {
  kesh::storable none;
  EXPECT_EQ(none.type(), kesh::ST_UNTYPED);
  EXPECT_STREQ(none.c_str(), "none");
  EXPECT_TRUE(none.as_bin().empty());
  clear_log();
  EXPECT_THROW(none.hash(), kesh::error);
  EXPECT_TRUE(logged(kesh::LOG_ERROR, "Cannot compute hash of a null object"));

  for (auto t : {kesh::ST_BLOB, kesh::ST_JOURNAL, kesh::ST_NONE}) EXPECT_EQ(kesh::storable(t).as_string(), "<blob>");
  kesh::storable key(kesh::ST_SYMKEY);
  EXPECT_STREQ(key.c_str(), "<secret>");
  EXPECT_EQ(key.type(), kesh::ST_SYMKEY);
  EXPECT_STREQ(kesh::st_item_type_name(kesh::ST_SECMOD), "HSM secmod");
  EXPECT_EQ(kesh::st_item_type_name(kesh::ST_UNTYPED), nullptr);

  der_item item({1, 2, 3});
  EXPECT_STREQ(item.c_str(), "der item");  // the most derived text form
}

TEST(KeshFingerprint, TextsSizesAndOrder) {
  kesh::fingerprint zero;
  EXPECT_TRUE(zero.is_null());
  EXPECT_EQ(zero.as_hex(), std::string(64, '0'));
  EXPECT_EQ(zero.short_hex(), std::string(12, '0'));

  bytes raw(32, 0xab);
  for (unsigned size : {31u, 33u, 0u}) {
    clear_log();
    // Size 0 still gets a one-byte buffer, so the pointer is real and the size alone is what set()
    // can reject.
    bytes b(size ? size : 1, 0xab);
    EXPECT_THROW(zero.set(b.data(), size), kesh::error);
    EXPECT_TRUE(logged(kesh::LOG_ERROR, "Wrong size: expected 32 bytes, got " + std::to_string(size) + " bytes"));
  }
  kesh::fingerprint a, b;
  a.set(raw.data(), 32);
  // Only the last byte differs: 0x01 sorts below 0xab as unsigned bytes, but as signed ones 0xab
  // would be -85 and come first.
  raw[31] = 0x01;
  b.set(raw.data(), 32);
  EXPECT_TRUE(b < a);
  raw[31] = 0xff;  // unsigned order, not signed
  b.set(raw.data(), 32);
  EXPECT_TRUE(a < b);
  EXPECT_TRUE(a != b);
  std::set<kesh::fingerprint> set{a, b, a};
  EXPECT_EQ(set.size(), 2u);

  // 32 bytes make 44 base64 characters with one '=' of padding; the 7-character prefix brings that
  // to 51.
  EXPECT_EQ(a.as_base64(true).size(), 51u);
  EXPECT_EQ(a.as_base64(true).substr(0, 7), "SHA256-");
  EXPECT_EQ(a.as_base64(false).size(), 44u);
  EXPECT_EQ(a.as_base64(false).back(), '=');

  clear_log();
  kesh::fingerprint empty;
  // With null data the length of 10 must not count: the result is the SHA-256 of zero bytes.
  empty.compute(nullptr, 10);
  EXPECT_EQ(empty.as_hex(), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_TRUE(logged(kesh::LOG_WARNING, "Computing fingerprint of empty data"));
}

TEST(KeshFingerprint, IncrementalHashAndCopiesInBetween) {
  const bytes data = random_bytes(1000, 3);
  kesh::fingerprint whole;
  whole.compute(data.data(), 1000);

  kesh::fingerprint part;
  part.start();
  part.update(data.data(), data.data() + 400);
  // Taken after 400 of 1000 bytes. If both shared one hash state, the last 600 bytes would go into
  // it twice and neither result could be relied on to match.
  kesh::fingerprint copy = part;  // carries on its own hash
  part.update(data.data() + 400, data.data() + 1000);
  part.finish();
  EXPECT_EQ(part, whole);
  copy.update(data.data() + 400, data.data() + 1000);
  copy.finish();
  EXPECT_EQ(copy, whole);
}

TEST(KeshFingerprint, MatchesSha256OfOpensslDer) {
  const std::string dir = temp_dir();
  run("cd '" + dir + "' && openssl ecparam -name prime256v1 -genkey -noout -out k.pem 2>/dev/null"
      " && openssl pkey -in k.pem -pubout -outform DER -out pub.der"
      " && openssl req -new -x509 -key k.pem -subj /CN=fp -days 30 -outform DER -out c.der 2>/dev/null");
  const bytes pub = read_host(dir + "/pub.der");
  mbedtls_pk_context pk;
  mbedtls_pk_init(&pk);
  ASSERT_EQ(mbedtls_pk_parse_public_key(&pk, pub.data(), pub.size()), 0);
  kesh::fingerprint key_fp;
  // The key was parsed from DER, so its fingerprint matches the file's only if it is encoded back
  // to the same bytes.
  key_fp.from_pubkey(&pk);
  mbedtls_pk_free(&pk);
  EXPECT_EQ(key_fp.as_hex(), sha256sum(dir + "/pub.der"));

  der_item cert(read_host(dir + "/c.der"));
  EXPECT_EQ(cert.hash().as_hex(), sha256sum(dir + "/c.der"));
}
