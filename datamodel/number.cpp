/*
 * Converts between numbers, booleans, array indexes and their text, independent of any object.
 * Unusable numeric text yields zero instead of an error, so a caller that must tell a real zero
 * from a failure has to check the text itself, as isIndex does for toIndex. Printed doubles keep
 * the shortest digits that read back to the same value.
 */
#include "datamodel/number.h"

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>

namespace dataModel {

namespace {

bool isDigit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

std::string toString(double value) {
  if (std::isnan(value)) return "nan";
  if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
  // Handled apart so that the sign of a negative zero survives; the test above zero treats both
  // alike.
  if (value == 0.0) return std::signbit(value) ? "-0.0" : "0.0";

  // Shortest round-trip digits in scientific form: [-]d[.ddd]e(+|-)XX
  char buf[64];
  const auto res = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  const std::string_view sci(buf, static_cast<size_t>(res.ptr - buf));

  std::string out;
  size_t i = 0;
  if (sci[i] == '-') {
    out.push_back('-');
    ++i;
  }
  std::string digits;
  for (; i < sci.size() && sci[i] != 'e'; ++i) {
    if (sci[i] != '.') digits.push_back(sci[i]);
  }
  int exponent = 0;
  // from_chars does not accept a leading plus, so it is stepped over; a minus is left for it to
  // read.
  std::from_chars(sci.data() + i + 1 + (sci[i + 1] == '+' ? 1 : 0), sci.data() + sci.size(), exponent);

  const int count = static_cast<int>(digits.size());
  if (exponent >= -12 && exponent <= 12) {
    if (exponent < 0) {
      out += "0.";
      // 0.00025 arrives as digits 25 with exponent -4, so three zeros go between the point and the
      // digits.
      out.append(static_cast<size_t>(-exponent - 1), '0');
      out += digits;
    } else {
      const int whole = exponent + 1;
      // With exponent 3 there are four whole digits: digit 1 is padded to 1000.0, while 12345 is
      // split into 1234.5.
      if (count <= whole) {
        out += digits;
        out.append(static_cast<size_t>(whole - count), '0');
        out += ".0";
      } else {
        out.append(digits, 0, static_cast<size_t>(whole));
        out.push_back('.');
        out.append(digits, static_cast<size_t>(whole), std::string::npos);
      }
    }
    return out;
  }

  // Outside the plain range the exponent is written without plus or padding, so 1.5e+20 becomes
  // 1.5e20.
  out.push_back(digits[0]);
  if (count > 1) {
    out.push_back('.');
    out.append(digits, 1, std::string::npos);
  }
  out.push_back('e');
  if (exponent < 0) out.push_back('-');
  out += std::to_string(exponent < 0 ? -exponent : exponent);
  return out;
}

// Converts the longest numeric prefix and ignores the rest: "1.5abc" gives 1.5.
double toNumber(const std::string& text) {
  const char* begin = text.c_str();
  char* end = nullptr;
  errno = 0;
  const double value = std::strtod(begin, &end);
  if (end == begin) return 0.0;
  // ERANGE also flags subnormal results, which are numbers; only an overflow is out of range.
  if (errno == ERANGE && std::isinf(value)) return 0.0;
  return value;
}

long long toInteger(std::string_view text) {
  size_t i = 0;
  const bool negative = !text.empty() && text[0] == '-';
  if (negative) ++i;
  if (i >= text.size() || !isDigit(text[i])) return 0;

  // Magnitude limit: 2^63 - 1 for positive values, 2^63 for negative ones.
  const unsigned long long limit =
      static_cast<unsigned long long>(std::numeric_limits<long long>::max()) + (negative ? 1u : 0u);
  unsigned long long magnitude = 0;
  for (; i < text.size() && isDigit(text[i]); ++i) {
    const unsigned digit = static_cast<unsigned>(text[i] - '0');
    // Tested before multiplying, so magnitude can't pass the limit. With 922337203685477580 read
    // and digit 8 next, a positive number is refused and a negative one is accepted.
    if (magnitude > (limit - digit) / 10) return 0;
    magnitude = magnitude * 10 + digit;
  }
  if (!negative) return static_cast<long long>(magnitude);
  // This magnitude has no positive long long counterpart to negate, so the minimum is returned
  // directly.
  if (magnitude == limit) return std::numeric_limits<long long>::min();
  return -static_cast<long long>(magnitude);
}

// Anything outside these four texts is true, including "-0.0" and "False".
bool toBoolean(const std::string& text) {
  return !(text.empty() || text == "0" || text == "0.0" || text == "false");
}

bool isIndex(std::string_view text) {
  // The largest index has ten digits, and ten digits can't overflow the 64-bit sum below.
  if (text.empty() || text.size() > 10) return false;
  // Refusing leading zeros leaves one spelling for each index: "0" is accepted, "01" is not.
  if (text.size() > 1 && text[0] == '0') return false;
  uint64_t value = 0;
  for (char c : text) {
    if (!isDigit(c)) return false;
    value = value * 10 + static_cast<uint64_t>(c - '0');
  }
  return value <= std::numeric_limits<uint32_t>::max();
}

// Stops at the first other character, so "12x" gives 12; text without leading digits and values
// beyond 32 bits give 0.
uint32_t toIndex(std::string_view text) {
  uint64_t value = 0;
  for (char c : text) {
    if (!isDigit(c)) break;
    value = value * 10 + static_cast<uint64_t>(c - '0');
    if (value > std::numeric_limits<uint32_t>::max()) return 0;
  }
  return static_cast<uint32_t>(value);
}

}  // namespace dataModel
