/*
 * Checks how kesh::manifest turns JSON text into components, which texts it refuses and how
 * entries are looked up. The tests parse literals through span_of, often wrapped by one(), then
 * compare fields or expect a kesh::error. Some refusals are also looked for in the captured log,
 * which outlives a single test, so it is cleared before the call whose lines matter. The last test
 * compares the qualified hash with the digest openssl gives for the same bytes.
 */
#include <gtest/gtest.h>

#include "fixtures.h"
#include "kesh/manifest.h"

using namespace kesh_test;

namespace {

// The span only borrows the string's bytes. A temporary such as one("") lives to the end of the
// full expression, long enough for the constructor or load() to parse it; a span kept in a
// variable beyond that would dangle.
kesh_gsl::span<unsigned char const> span_of(const std::string& s) {
  return {reinterpret_cast<const unsigned char*>(s.data()), s.size()};
}

// A document with one component: the required keys and the given extra members.
std::string one(const std::string& extra) {
  // The comma goes in only when there is an extra member, because JSON allows no trailing comma.
  // With "size":-1 as the extra, the component ends in "type":"bin","size":-1}]}.
  return R"({"version":"v1","components":[{"name":"app.bin","phash":"SHA256-x","type":"bin")" +
         (extra.empty() ? "" : "," + extra) + "}]}";
}

}  // namespace

TEST(KeshManifest, FullDocument) {
  // The key "other" and its list stand for content the parser does not know; they must not stop
  // the load.
  kesh::manifest m(span_of(R"({"version":"2.4","enckey":"imgkey","other":[1,2],
    "components":[{"name":"app.bin","phash":"SHA256-p","type":"bin","size":1000,"csize":600,
                   "compression":"none","encryption":"aes-cbc","address":1048576,"ehash":"SHA256-e","vecc":"on"},
                  {"name":"app.bin.vecc","phash":"SHA256-q","type":"vecc","vecc":"true"}]})"));
  EXPECT_EQ(m.name(), "2.4");
  EXPECT_EQ(m.version(), "2.4");
  EXPECT_EQ(m.enckey(), "imgkey");
  ASSERT_EQ(m.components().size(), 2u);
  const auto& c = m.components()[0];
  EXPECT_EQ(c.type, kesh::manifest::BIN);
  EXPECT_EQ(c.compression, kesh::COMP_NONE);
  EXPECT_EQ(c.encryption, kesh::ENC_AES_CBC);
  EXPECT_EQ(c.address, 1048576);
  EXPECT_EQ(c.size, 1000);
  EXPECT_EQ(c.csize, 600);
  EXPECT_EQ(c.phash, "SHA256-p");
  EXPECT_EQ(c.ehash, "SHA256-e");
  // In the document vecc is a string: "on" here and "true" in the second component both count as
  // set, whereas a bare JSON true is refused in RefusedDocuments.
  EXPECT_TRUE(c.vecc);
  EXPECT_EQ(m.components()[1].type, kesh::manifest::VECC);
  EXPECT_TRUE(m.components()[1].vecc);
  // Compares addresses, so find_file has to return the entry held in components(), not a copy of
  // it.
  EXPECT_EQ(m.find_file("app.bin.vecc"), &m.components()[1]);
}

TEST(KeshManifest, DefaultedKeys) {
  kesh::manifest m(span_of(one("")));
  ASSERT_EQ(m.components().size(), 1u);
  const auto& c = m.components()[0];
  // An absent compression key means LZMA, not uncompressed; a plain image has to say "none", as in
  // FullDocument.
  EXPECT_EQ(c.compression, kesh::COMP_LZMA);
  EXPECT_EQ(c.encryption, kesh::ENC_NONE);
  EXPECT_EQ(c.size, 0);
  EXPECT_EQ(c.csize, 0);
  EXPECT_EQ(c.address, 0);
  EXPECT_EQ(c.ehash, "");
  EXPECT_FALSE(c.vecc);

  // A manifest that parsed nothing is called "<anon>", while one built from a document takes its
  // name from the version. A version of the wrong type counts as empty instead of raising an
  // error, so the name below is "" and not "<anon>".
  kesh::manifest anon;
  EXPECT_EQ(anon.name(), "<anon>");
  kesh::manifest no_version(span_of(R"({"version":5,"enckey":[]})"));
  EXPECT_EQ(no_version.name(), "");
  EXPECT_EQ(no_version.enckey(), "");
  EXPECT_TRUE(no_version.components().empty());
}

TEST(KeshManifest, RefusedDocuments) {
  // Each message is a fragment to be found in the error text. The sizes probe the integer range:
  // 2147483648 is one more than a signed 32-bit value holds, and 4294967296 would become 0 if cut
  // to 32 bits, so it must be refused before any narrowing.
  struct {
    std::string doc;
    std::string message;
  } cases[] = {
      {"[1,2]", "not a valid manifest: [1,2]"},
      {R"({"version":"a"} {"version":"b"})", "not a valid manifest"},
      {R"({"version":"a"} x)", "not a valid manifest"},
      {"", "not a valid manifest"},
      {R"({"components":[{"phash":"p","type":"bin"}]})", "not a valid manifest"},
      {R"({"components":[{"name":"a","type":"bin"}]})", "not a valid manifest"},
      {R"({"components":[{"name":"a","phash":"p"}]})", "not a valid manifest"},
      {R"({"components":[{"name":7,"phash":"p","type":"bin"}]})", "'name'"},
      {R"({"components":[3]})", "not a valid manifest"},
      {one(R"("type2":1,"size":"12")"), "'size'"},
      {one(R"("size":1.5)"), "'size'"},
      {one(R"("size":2147483648)"), "'size'"},
      {one(R"("size":4294967296)"), "'size'"},
      {one(R"("size":-1)"), "'size'"},
      {one(R"("csize":-1)"), "'csize'"},
      {one(R"("address":-4096)"), "'address'"},
      {one(R"("address":true)"), "'address'"},
      {one(R"("vecc":"false")"), "Invalid vecc value 'false'"},
      {one(R"("vecc":"off")"), "Invalid vecc value 'off'"},
      {one(R"("vecc":true)"), "'vecc'"},
      {one(R"("compression":"zip")"), "invalid compression algorithm"},
      {one(R"("compression":"LZMA")"), "invalid compression algorithm"},
      {one(R"("encryption":"des")"), "unsupported encryption algorithm 'des'"},
      {one(R"("ehash":5)"), "'ehash'"},
      {R"({"components":[{"name":"a","phash":"p","type":"exe"}]})", "Unknown component type 'exe'"},
      // One value for the card, another for a reader that keeps the last: refused at any level.
      {R"({"version":"1","version":"2"})", "the key 'version' is repeated"},
      {one(R"("size":1,"size":2)"), "the key 'size' is repeated"},
      {R"({"components":[],"components":[]})", "the key 'components' is repeated"},
      // Which of two entries of one file would the card load, and which would a tool check?
      {R"({"components":[{"name":"a","phash":"p","type":"bin"},{"name":"a","phash":"q","type":"bin"}]})",
       "component 'a' is listed twice"},
      {R"({"components":{"name":"x"}})", "'components' is not a list"},
      {R"({"components":"a"})", "'components' is not a list"},
  };
  for (const auto& c : cases) {
    // Without this, a line logged for an earlier row with the same message would satisfy the log
    // check below.
    clear_log();
    try {
      kesh::manifest m(span_of(c.doc));
      // Records the failure without leaving the loop, so the remaining rows still run.
      ADD_FAILURE() << "accepted " << c.doc;
    } catch (const kesh::error& e) {
      EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << c.doc << " -> " << e.what();
      EXPECT_TRUE(logged(kesh::LOG_ERROR, c.message)) << c.doc;
    }
  }
}

TEST(KeshManifest, ComponentNamesArePlainNames) {
  // The backslash is escaped twice: the C++ literal yields two characters, which JSON decodes to
  // the single backslash in the name under test.
  for (const char* name : {"../boot.bin", "a/b", "/abs", "a\\\\b", ".", "..", ""}) {
    const std::string doc = std::string(R"({"components":[{"name":")") + name + R"(","phash":"p","type":"bin"}]})";
    EXPECT_THROW(kesh::manifest m(span_of(doc)), kesh::error) << name;
  }
  const std::string with_nul = R"({"components":[{"name":"a\u0000b","phash":"p","type":"bin"}]})";
  EXPECT_THROW(kesh::manifest m(span_of(with_nul)), kesh::error);
  // The control case: the same kind of document with a plain name loads, so the refusals above
  // come from the names.
  EXPECT_NO_THROW(kesh::manifest m(span_of(one(""))));
}

TEST(KeshManifest, LoadAppendsAndKeepsWhatCameBeforeAFailure) {
  kesh::manifest m;
  m.load(span_of(one("")));
  // load() leaves the name given at construction alone, although this document has version "v1";
  // only version() follows the loaded text, as seen below.
  EXPECT_EQ(m.name(), "<anon>");
  EXPECT_THROW(m.load(span_of(R"({"version":"v2","components":[{"name":"b","phash":"p","type":"bit"},
                                                                {"name":"c","phash":"p","type":"nope"}]})")),
               kesh::error);
  // A failed load is not rolled back. The version is already replaced and "b" already appended
  // when the type "nope" throws, which leaves app.bin and b; a caller that catches the error must
  // not take the manifest for unchanged.
  EXPECT_EQ(m.version(), "v2");
  ASSERT_EQ(m.components().size(), 2u);
  EXPECT_EQ(m.components()[1].name, "b");
}

TEST(KeshManifest, Lookups) {
  kesh::manifest m(span_of(one("")));
  EXPECT_EQ(m.find_file("app.bin")->name, "app.bin");
  clear_log();
  // Names match exactly: no leading slash is stripped and case counts. A miss throws, so callers
  // need not test for a null result.
  EXPECT_THROW(m.find_file("/app.bin"), kesh::error);
  EXPECT_TRUE(logged(kesh::LOG_ERROR, "Manifest 'v1' does not contain file '/app.bin'"));
  EXPECT_THROW(m.find_file("APP.BIN"), kesh::error);

  EXPECT_TRUE(kesh::manifest::is_manifest("/flash0/META/Morwen.mf"));
  EXPECT_FALSE(kesh::manifest::is_manifest("/flash0/Morwen.mf"));
  EXPECT_FALSE(kesh::manifest::is_manifest("/flash0/META/Morwen.mf.sig"));

  // The name must be the base plus exactly one of the four extensions. "/META/x.cpol2" shows that
  // a matching beginning is not enough, and "/META/x.mf" that the manifest is not its own
  // companion.
  struct {
    const char* name;
    bool companion;
  } cases[] = {{"/META/x.cpol", true}, {"/META/x.crt", true}, {"/META/x.sig", true}, {"/META/x.key", true},
               {"/META/x.cpol2", false}, {"/META/x", false}, {"/META/y.sig", false}, {"/META/x.mf", false}};
  for (const auto& c : cases) EXPECT_EQ(kesh::manifest::is_companion_file("/META/x", c.name), c.companion) << c.name;
  EXPECT_EQ(kesh::manifest::comptype("pol"), kesh::manifest::POL);
}

TEST(KeshManifest, QualifiedHashMatchesOpenssl) {
  const std::string dir = temp_dir();
  for (size_t n : {size_t(0), size_t(1), size_t(100000)}) {
    const bytes data = random_bytes(n, unsigned(n));
    write_host(dir + "/d", data);
    const std::string h = kesh::manifest::compute_hash({data.data(), data.size()});
    // "SHA256-" takes 7 characters and the base64 of a 32-byte digest 44, padding included, which
    // makes 51 for any input length, zero included.
    EXPECT_EQ(h.size(), 51u);
    EXPECT_EQ(h, "SHA256-" + base64_of_sha256_file(dir + "/d"));
  }
}
