/*
 * Runs small inputs with known results through Boost, RapidJSON and GSL, so a broken header or
 * toolchain setup shows up as a failed build or test.
 */
#include <gtest/gtest.h>

#include <boost/algorithm/string.hpp>
#include <boost/lockfree/queue.hpp>
#include <boost/regex.hpp>
#include <boost/tokenizer.hpp>
#include <gsl/span>
#include <rapidjson/document.h>

#include <string>
#include <vector>

namespace {

TEST(HeaderLibraries, BoostRegexTokenizerAlgorithm) {
  const boost::regex dotted(R"(^(\d{1,3})\.(\d{1,3})\.(\d{1,3})\.(\d{1,3})$)");
  EXPECT_TRUE(boost::regex_match("169.254.1.2", dotted));
  // regex_match must consume the whole text, so an address with three parts fails.
  EXPECT_FALSE(boost::regex_match("169.254.1", dotted));

  const std::string mac = "00-0A-35-00-01-02";
  boost::char_separator<char> sep("-:");
  boost::tokenizer<boost::char_separator<char>> tokens(mac, sep);
  // char_separator drops the dashes and yields no empty tokens, which leaves the six octets.
  EXPECT_EQ(6, std::distance(tokens.begin(), tokens.end()));
  EXPECT_EQ("00-0a-35-00-01-02", boost::algorithm::to_lower_copy(mac));
}

TEST(HeaderLibraries, BoostLockfreeQueue) {
  boost::lockfree::queue<int> q(8);
  EXPECT_TRUE(q.push(1));
  int v = 0;
  EXPECT_TRUE(q.pop(v));
  EXPECT_EQ(1, v);
  // Popping an empty queue returns false instead of waiting.
  EXPECT_FALSE(q.pop(v));
}

TEST(HeaderLibraries, RapidjsonAndGslSpan) {
  rapidjson::Document doc;
  doc.Parse(R"({"version":"1.0","components":[{"name":"fw"}]})");
  ASSERT_FALSE(doc.HasParseError());
  EXPECT_STREQ("fw", doc["components"][0]["name"].GetString());

  std::vector<unsigned char> bytes{1, 2, 3, 4};
  gsl::span<unsigned char> view(bytes);
  EXPECT_EQ(4u, view.size());
  // subspan(2) skips two bytes, so its element 0 is the original third byte, 3.
  EXPECT_EQ(3, view.subspan(2)[0]);
}

}  // namespace
