/*
 * Feeds JSON texts to Json::deserialize and checks two results for each: the boolean answer and
 * what landed in the ManifestProject. The two are separate, because text that breaks off answers
 * false and still leaves the values read up to that point. parse() bundles both results for the
 * tests, and hex() makes UTF-8 bytes comparable. The tests go from the complete built-in manifest
 * through loose syntax and conversions to nesting depth and unfinished input.
 */
#include "datamodel/json.h"

#include <gtest/gtest.h>

#include <functional>
#include <limits>

namespace dataModel {
namespace {

using v1::ManifestEntry;
using v1::ManifestProject;

// The project is worth looking at even when ok is false, as several cases below check values read
// before the text broke off.
struct Parsed {
  bool ok;
  ManifestProject project;
};

Parsed parse(const std::string& text) {
  Parsed p;
  p.ok = Json::deserialize(text, p.project);
  return p;
}

// The loop variable is unsigned on purpose: as a signed char, a byte from 0x80 up would give a
// negative index into digits. Byte 0xC3 gives digits[12] and digits[3], so "C3", and a blank goes
// before each byte but the first.
std::string hex(const std::string& bytes) {
  static const char digits[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : bytes) {
    if (!out.empty()) out.push_back(' ');
    out.push_back(digits[c >> 4]);
    out.push_back(digits[c & 15]);
  }
  return out;
}

// The program's built-in version manifest, written without blanks: 304 bytes.
const std::string kBuiltInManifest =
    R"([[["Manifest","Dynamic",[["1.1.1",400080308,[],"Schema Version"],)"
    R"(["QuarnSerial",410100001,[1],"Firmware Name"],["5.28.6",410100002,[1],"Firmware Version"],)"
    R"(["101",410100020,[],"Slot Assignment"],["901",410100021,[],"Base Group"],)"
    R"(["0123456789abcdef0123456789abcdef01234567",410100051,[],"Firmware sha"]]]]])";

TEST(JsonReader, BuiltInManifest) {
  // The raw string pieces join with nothing between them, so a blank or line break slipped in at a
  // seam shows up here before the content is compared.
  ASSERT_EQ(kBuiltInManifest.size(), 304u);
  const Parsed p = parse(kBuiltInManifest);
  EXPECT_TRUE(p.ok);
  // Records are filled by position here: the outermost list is the project, its first element the
  // Metadata list, and the one list inside that the block. The project's second element would be
  // its own Manifest, which is absent and so stays empty.
  ASSERT_EQ(p.project.Metadata.size(), 1u);
  EXPECT_TRUE(p.project.Manifest.empty());
  const auto& block = p.project.Metadata[0];
  EXPECT_EQ(block.SchemaType, "Manifest");
  EXPECT_EQ(block.SchemaSubtype, "Dynamic");
  const struct {
    const char* value;
    long long code;
    std::vector<long long> groups;
    const char* name;
  } expected[] = {
      {"1.1.1", 400080308, {}, "Schema Version"},
      {"QuarnSerial", 410100001, {1}, "Firmware Name"},
      {"5.28.6", 410100002, {1}, "Firmware Version"},
      {"101", 410100020, {}, "Slot Assignment"},
      {"901", 410100021, {}, "Base Group"},
      {"0123456789abcdef0123456789abcdef01234567", 410100051, {}, "Firmware sha"},
  };
  // Must be an ASSERT, because the loop below indexes block.Manifest with the size of the expected
  // table.
  ASSERT_EQ(block.Manifest.size(), std::size(expected));
  for (size_t i = 0; i < std::size(expected); ++i) {
    const ManifestEntry& e = block.Manifest[i];
    EXPECT_EQ(e.Value, expected[i].value);
    EXPECT_EQ(e.Code, expected[i].code);
    EXPECT_EQ(e.Groups, expected[i].groups);
    EXPECT_EQ(e.Name, expected[i].name);
  }

  // One level shallower, the block's texts land on list elements: no block is read as such.
  const Parsed shallow = parse(kBuiltInManifest.substr(1, kBuiltInManifest.size() - 2));
  for (const auto& b : shallow.project.Metadata) EXPECT_NE(b.SchemaType, "Manifest");
}

TEST(JsonReader, EepromStyleDocument) {
  const std::string text = "{ Metadata: [ { SchemaType: \"Product\", SchemaSubtype: Static,\n"
                           "  VersionInfos: [\n"
                           "    { Value: \"Caf\\u00e9 \\ud83d\\ude00\", Order: 412300005, Groups: [2, 258], Name: \"Serial\" },\n"
                           "    { Order: \"7\", Value: 1.5, \"Name\": \"Tab\\there \\\"q\\\" \\\\ \\/\" },\n"
                           "    [\"pos\", 9, [4], \"Positional\", \"ignored\"]\n"
                           "  ], FileNameSuffix: \"_a\" } ] }";
  const Parsed p = parse(text);
  EXPECT_TRUE(p.ok);
  ASSERT_EQ(p.project.Metadata.size(), 1u);
  const auto& block = p.project.Metadata[0];
  EXPECT_EQ(block.SchemaType, "Product");
  EXPECT_EQ(block.SchemaSubtype, "0.0");  // a bare word is a number
  EXPECT_EQ(block.FileNameSuffix, "_a");
  ASSERT_EQ(block.Manifest.size(), 3u);
  // U+00E9 takes two bytes, C3 A9. The escapes d83d and de00 are a surrogate pair and must be
  // joined to U+1F600 before encoding, which gives the four bytes F0 9F 98 80 and not two groups
  // of three.
  EXPECT_EQ(hex(block.Manifest[0].Value), "43 61 66 C3 A9 20 F0 9F 98 80");
  EXPECT_EQ(block.Manifest[0].Code, 412300005);
  EXPECT_EQ(block.Manifest[0].Groups, (std::vector<long long>{2, 258}));
  // Named members may come in any order, and Order fills Code. The quoted "7" is converted, since
  // the field's type decides and not the token's.
  EXPECT_EQ(block.Manifest[1].Code, 7);
  EXPECT_EQ(block.Manifest[1].Value, "1.5");
  EXPECT_EQ(block.Manifest[1].Name, "Tab\there \"q\" \\ /");
  // The entry has four members, so the fifth list element, "ignored", has no place to go and is
  // dropped without making the answer false.
  EXPECT_EQ(block.Manifest[2].Value, "pos");
  EXPECT_EQ(block.Manifest[2].Code, 9);
  EXPECT_EQ(block.Manifest[2].Groups, std::vector<long long>{4});
  EXPECT_EQ(block.Manifest[2].Name, "Positional");
}

// Small documents against the project's own Manifest list.
TEST(JsonReader, TolerantForms) {
  // Each check receives the project whatever the answer was. Note the pair of VersionInfos rows:
  // the bare key fills Manifest, the quoted one leaves it empty. In the row with Order:3 followed
  // by Code:4, both name the same member and 4 remains.
  const struct {
    const char* text;
    bool ok;
    std::function<void(const ManifestProject&)> check;
  } cases[] = {
      {"{Manifest:[[\"v\",1]]}", true, [](auto& p) { ASSERT_EQ(p.Manifest.size(), 1u); EXPECT_EQ(p.Manifest[0].Code, 1); }},
      {"{VersionInfos:[[\"v\",1]]}", true, [](auto& p) { ASSERT_EQ(p.Manifest.size(), 1u); }},
      {"{\"VersionInfos\":[[\"v\",1]]}", true, [](auto& p) { EXPECT_TRUE(p.Manifest.empty()); }},
      {"{Manifest:[{Order:3, Code:4}]}", true, [](auto& p) { EXPECT_EQ(p.Manifest.at(0).Code, 4); }},
      {"[[],[[\"a\",1,[1, 2]],[\"b\",2,[1 2]],[\"c\",3,[1,,2]]]]", true,
       [](auto& p) {
         // The leading empty list stands for Metadata, so the second one is Manifest. A missing
         // comma and a doubled comma separate elements just as a single one does.
         ASSERT_EQ(p.Manifest.size(), 3u);
         for (const auto& e : p.Manifest) EXPECT_EQ(e.Groups, (std::vector<long long>{1, 2})) << e.Value;
       }},
      {"{Manifest:[[\"a\"]]] {Manifest:[[\"b\"]]}", true, [](auto& p) { EXPECT_EQ(p.Manifest.size(), 2u); }},
      {"{Manifest:[[\"a\",\"42\"],[\"b\",1.9],[\"c\",-7,[],\"n\",\"fifth\"]]}", true,
       [](auto& p) {
         // Text converts to its integer, 1.9 loses its fraction, and the fifth element of the last
         // entry is dropped.
         ASSERT_EQ(p.Manifest.size(), 3u);
         EXPECT_EQ(p.Manifest[0].Code, 42);
         EXPECT_EQ(p.Manifest[1].Code, 1);
         EXPECT_EQ(p.Manifest[2].Code, -7);
         EXPECT_EQ(p.Manifest[2].Name, "n");
       }},
      // Numbers without an integer value do not reach the Code unchecked.
      {"{Manifest:[[\"a\",1e300],[\"b\",-inf],[\"c\",nan]]}", true,
       [](auto& p) {
         // Converting a double outside the range of long long is undefined in C++, so values are
         // clamped to the nearest limit, and nan, which has no nearest limit, becomes 0.
         ASSERT_EQ(p.Manifest.size(), 3u);
         EXPECT_EQ(p.Manifest[0].Code, std::numeric_limits<long long>::max());
         EXPECT_EQ(p.Manifest[1].Code, std::numeric_limits<long long>::min());
         EXPECT_EQ(p.Manifest[2].Code, 0);
       }},
      // Token types show through a text field.
      {"{Manifest:[[007],[-12x],[abc],[true],[1e3],[null]]}", true,
       [](auto& p) {
         // Number tokens keep a ".0" as text while integers do not: 007 gives "7", but -12x gives
         // "-12.0" and a bare word "0.0". The null leaves the text empty.
         std::vector<std::string> values;
         for (const auto& e : p.Manifest) values.push_back(e.Value);
         EXPECT_EQ(values, (std::vector<std::string>{"7", "-12.0", "0.0", "true", "1000.0", ""}));
       }},
      {"{Manifest:[[\"\\u00e9\\ud83dx\\ud83d\\u0041\\uDE00\"]]}", true,
       [](auto& p) { EXPECT_EQ(hex(p.Manifest.at(0).Value), "C3 A9 ED A0 BD 78 ED A0 BD 41 ED B8 80"); }},
      {"{Manifest:[[\"A\\u12", false, [](auto& p) { EXPECT_EQ(p.Manifest.at(0).Value, "A12"); }},
      {"{Manifest:[[\"abc", false, [](auto& p) { EXPECT_EQ(p.Manifest.at(0).Value, "abc"); }},
      {"{Manifest:[[\"abc\\", false, [](auto& p) { EXPECT_EQ(p.Manifest.at(0).Value, "abc"); }},
      {"42 \"text\" true -1", true, [](auto& p) { EXPECT_TRUE(p.Manifest.empty() && p.Metadata.empty()); }},
      {"{1:[[\"v\"]]}", false, [](auto& p) { EXPECT_TRUE(p.Manifest.empty()); }},
      {"{Manifest:[[\"v\",[9],{x:1}]]}", true, [](auto& p) { EXPECT_EQ(p.Manifest.at(0).Code, 0); }},
      {"{Other:[[\"v\"]], Metadata:[[\"T\"]]}", true,
       [](auto& p) { EXPECT_TRUE(p.Manifest.empty()); EXPECT_EQ(p.Metadata.at(0).SchemaType, "T"); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const Parsed p = parse(c.text);
    // EXPECT and not ASSERT, so that the content check still runs after a wrong answer.
    EXPECT_EQ(p.ok, c.ok);
    c.check(p.project);
  }
}

TEST(JsonReader, NestingIsCapped) {
  // nested(3) is "[[[]]]": balanced text, so depth alone decides the answer.
  const auto nested = [](size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  // The limit is inclusive: kMaxDepth levels are read, one more is refused.
  EXPECT_TRUE(parse(nested(Json::kMaxDepth)).ok);
  EXPECT_FALSE(parse(nested(Json::kMaxDepth + 1)).ok);
  // Without a cap, a reader that calls itself for each level could run out of stack on a million
  // open brackets.
  EXPECT_FALSE(parse(std::string(1000000, '[')).ok);
  EXPECT_FALSE(parse(std::string(500000, '{') + "a").ok);

  // What came before the deep nesting is kept; reading stops there.
  const Parsed p = parse("{Manifest:[[\"kept\"]]}" + nested(100000) + "{Manifest:[[\"dropped\"]]}");
  EXPECT_FALSE(p.ok);
  ASSERT_EQ(p.project.Manifest.size(), 1u);
  EXPECT_EQ(p.project.Manifest[0].Value, "kept");
}

TEST(JsonReader, MalformedTextAnswersFalse) {
  // Besides texts that end inside a string, escape, key or list, this holds "{{}" and "{[1]}",
  // where something other than a key follows the opening brace.
  for (const char* text : {"{", "[", "\"", "{a", "{a:", "{\"a", "{a:\"", "[[[\"\\u", "{Manifest:[[\"\\ud83d\\",
                           "{Manifest:[[1,2", "{{}", "{[1]}", "{Manifest:[[\"a\"]]"}) {
    EXPECT_FALSE(parse(text).ok) << text;
  }
  // Stray closing brackets and separators with nothing open are skipped, and text without any
  // value counts as success.
  for (const char* text : {"", "   ", "]]]", "}", ":,", "{}", "[]"}) EXPECT_TRUE(parse(text).ok) << text;
}

}  // namespace
}  // namespace dataModel
