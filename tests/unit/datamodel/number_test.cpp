/*
 * Pins down how numbers become text and how text is read back, including array positions. Reading
 * does not report errors: a usable beginning counts, the rest is ignored, and text without one
 * gives 0. The oracle test ties both directions together, since a double written by toString must
 * come back from toNumber with the same bits.
 */
#include "datamodel/number.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <fstream>
#include <limits>
#include <sstream>

namespace dataModel {
namespace {

TEST(NumberText, LayoutOfDoubles) {
  // Plain digits are used from 1e-12 up to just below 1e13, with ".0" added to whole values;
  // outside that range the exponent form applies, without a plus sign or ".0". So 9.99e12 is
  // written out while 1e13 stays short. The sign of zero is kept, that of nan is not.
  const struct {
    double value;
    const char* text;
  } cases[] = {
      {1.0, "1.0"},
      {0.1, "0.1"},
      {100.5, "100.5"},
      {123.0, "123.0"},
      {-2.5, "-2.5"},
      {0.0, "0.0"},
      {-0.0, "-0.0"},
      {1e12, "1000000000000.0"},
      {1e13, "1e13"},
      {9.99e12, "9990000000000.0"},
      {1e-12, "0.000000000001"},
      {1e-13, "1e-13"},
      {1.5e-13, "1.5e-13"},
      {1e-3, "0.001"},
      {1e100, "1e100"},
      {-2.5e20, "-2.5e20"},
      {123456789012345.0, "1.23456789012345e14"},
      {9007199254740993.0, "9.007199254740992e15"},  // 2^53 + 1 rounds to 2^53
      {std::numeric_limits<double>::denorm_min(), "5e-324"},
      {std::numeric_limits<double>::max(), "1.7976931348623157e308"},
      {std::numeric_limits<double>::infinity(), "inf"},
      {-std::numeric_limits<double>::infinity(), "-inf"},
      {std::nan(""), "nan"},
      {-std::nan(""), "nan"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(toString(c.value), c.text) << "value " << c.value;
  }
}

// Texts made by an independent oracle (Python's repr, laid out by the same rules) for a random
// sample; each text must also read back to the same double.
TEST(NumberText, MatchesOracleAndRoundTrips) {
  // NUMBER_ORACLE is a path set by the build. Each line holds the double's bit pattern in
  // hexadecimal and the expected text, parted by blanks.
  std::ifstream in(NUMBER_ORACLE);
  ASSERT_TRUE(in) << NUMBER_ORACLE;
  std::string line;
  size_t checked = 0;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string hex, expected;
    fields >> hex >> expected;
    const uint64_t bits = std::stoull(hex, nullptr, 16);
    double value;
    // The bits are copied, because a cast would convert the integer's value instead of
    // reinterpreting its bytes.
    std::memcpy(&value, &bits, sizeof value);
    const std::string text = toString(value);
    EXPECT_EQ(text, expected) << "bits " << hex;
    const double back = toNumber(text);
    // Compares bytes, as == would take -0.0 for 0.0 and would reject every nan.
    EXPECT_EQ(std::memcmp(&back, &value, sizeof value), 0) << text;
    ++checked;
  }
  // An empty or cut-off oracle file would otherwise pass without checking anything.
  EXPECT_GT(checked, 1000u);
}

TEST(NumberText, ToNumber) {
  // Leading blanks, a plus sign and hexadecimal floats are accepted. Text beyond the range, such
  // as 1e999, gives 0 and not infinity, although the word inf does give infinity.
  const struct {
    const char* text;
    double value;
  } cases[] = {
      {" 2.5x", 2.5},       {"abc", 0.0},         {"", 0.0},
      {"1e999", 0.0},       {"-1e999", 0.0},      {"0x1p4", 16.0},
      {"+7", 7.0},          {"-0.5e1", -5.0},     {"1e-400", 0.0},
      {"4.9e-324", std::numeric_limits<double>::denorm_min()},  // subnormal: a number, not out of range
      {"inf", std::numeric_limits<double>::infinity()},
  };
  for (const auto& c : cases) EXPECT_EQ(toNumber(c.text), c.value) << '"' << c.text << '"';
  // nan is unequal to itself, so it cannot sit in the table above.
  EXPECT_TRUE(std::isnan(toNumber("nan")));
}

TEST(NumberText, ToInteger) {
  // Stricter than toNumber: a leading blank or plus sign gives 0. Both limits of long long are
  // read exactly, and one step beyond either gives 0 with no clamping, unlike the conversion from
  // a double.
  const struct {
    const char* text;
    long long value;
  } cases[] = {
      {"-42abc", -42},
      {"007", 7},
      {"9223372036854775807", std::numeric_limits<long long>::max()},
      {"-9223372036854775808", std::numeric_limits<long long>::min()},
      {"9223372036854775808", 0},
      {"-9223372036854775809", 0},
      {"18446744073709551616", 0},
      {"9007199254740993", 9007199254740993LL},  // beyond 2^53: exact, not through a double
      {"-", 0},
      {"+5", 0},
      {" 5", 0},
      {"", 0},
      {"1.9", 1},
      {"--1", 0},
  };
  for (const auto& c : cases) EXPECT_EQ(toInteger(c.text), c.value) << '"' << c.text << '"';
}

TEST(NumberText, ToBoolean) {
  // The test is on the exact text, not on a numeric value: "0.0" is false but "0.00" and "00" are
  // true, as is "False" with its capital.
  for (const char* t : {"1", "true", "False", "0.00", "no", " 0", "00"}) EXPECT_TRUE(toBoolean(t)) << t;
  for (const char* t : {"", "0", "0.0", "false"}) EXPECT_FALSE(toBoolean(t)) << t;
}

TEST(NumberText, Indexes) {
  const struct {
    const char* text;
    bool index;
    uint32_t value;
  } cases[] = {
      {"0", true, 0},
      {"7", true, 7},
      {"4294967295", true, 4294967295u},
      {"4294967296", false, 0},
      {"9999999999", false, 0},  // wraps to a larger running value; still not a 32-bit index
      {"00", false, 0},
      {"01", false, 1},
      {"", false, 0},
      {"12345678901", false, 0},
      {"-1", false, 0},
      {"2x", false, 2},
  };
  // toIndex alone cannot tell a valid position: "01" gives 1 and "2x" gives 2, though isIndex
  // refuses both. For 9999999999 the 32-bit running value goes from 999999999 to 1410065407, so
  // checking whether it shrank would miss the overflow.
  for (const auto& c : cases) {
    EXPECT_EQ(isIndex(c.text), c.index) << '"' << c.text << '"';
    EXPECT_EQ(toIndex(c.text), c.value) << '"' << c.text << '"';
  }
}

}  // namespace
}  // namespace dataModel
