/*
 * Checks how distinguished names are read from text into a map, and how short names and object
 * identifiers translate into each other. The map is keyed by identifier where the short name is
 * known, and it also holds the whole input under "__all__". at() therefore takes the identifier,
 * while has() and get() accept the short name.
 */
#include <gtest/gtest.h>

#include "fixtures.h"
#include "kesh/dist_name.h"

namespace {

TEST(MapOid, TranslatesBothWaysAndPassesUnknownNames) {
  struct row {
    const char* name;
    bool to_oid;
    const char* expected;
  } rows[] = {
      {"CN", true, "2.5.4.3"},
      {"dnQualifier", true, "2.5.4.46"},
      {"DC", true, "0.9.2342.19200300.100.1.25"},
      {"E", true, "1.2.840.113549.1.9.1"},
      {"cn", true, "cn"},  // case counts
      {"2.5.4.46", false, "dnQualifier"},
      {"2.5.4.10", false, "O"},
      {"1.2.3.4", false, "1.2.3.4"},
      {"Nickname", true, "Nickname"},
  };
  for (const auto& r : rows) EXPECT_EQ(r.expected, kesh::map_oid(r.name, r.to_oid)) << r.name;
}

TEST(DistName, ParsesTextIntoIdentifierKeys) {
  const kesh::dist_name dn(" CN = a ,O=b");
  EXPECT_EQ("a", dn.at("2.5.4.3"));
  EXPECT_EQ("b", dn.at("2.5.4.10"));
  EXPECT_EQ(" CN = a ,O=b", dn.at("__all__"));
  EXPECT_TRUE(dn.has("CN"));
  EXPECT_EQ("a", dn.get("CN"));
  EXPECT_FALSE(dn.has("OU"));
  // get() answers an absent name with an empty string, so only has() tells absent from empty.
  EXPECT_EQ("", dn.get("OU"));
  // "2.5.4.10" sorts before "2.5.4.3".
  EXPECT_EQ("O=b, CN=a, __all__= CN = a ,O=b", dn.as_string());
}

TEST(DistName, SkipsBadComponentsWithOneWarning) {
  kesh_test::clear_log();
  const kesh::dist_name dn("CN=a,junk,O=b");
  // Two good components make three entries: CN, O and "__all__".
  EXPECT_EQ(3u, dn.size());
  EXPECT_TRUE(kesh_test::logged(kesh::LOG_WARNING, "Invalid X.500 name component 'junk'"));
}

TEST(DistName, EscapedCommaStaysInTheValue) {
  const kesh::dist_name dn("CN=Doe\\, John,O=x\\=y");
  EXPECT_EQ("Doe, John", dn.get("CN"));
  EXPECT_EQ("x=y", dn.get("O"));
  EXPECT_EQ(3u, dn.size());
}

TEST(DistName, UnknownShortNameIsKeptAsWritten) {
  const kesh::dist_name dn("Nickname=z");
  EXPECT_EQ("z", dn.at("Nickname"));
}

}  // namespace
