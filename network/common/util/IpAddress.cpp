/*
 * Parses address text into 4 or 16 network-order bytes and does the bit arithmetic on them that
 * netmasks need. Text is matched against a pattern first, and IPv6 text is expanded to eight
 * groups before its bytes are read. A netmask is reduced to a prefix length and rebuilt from it on
 * demand, in the width of the address it is applied to. Network and broadcast addresses then
 * follow from the bytewise operators, which need operands of equal width.
 */
#include "network/common/util/IpAddress.h"

#include <algorithm>
#include <string>

#include <boost/regex.hpp>
#include <boost/tokenizer.hpp>

namespace fieldbus::common::util {

namespace {

using Tokens = boost::tokenizer<boost::char_separator<char>>;

// The pattern is compiled on the first call and shared by later ones; initialization of a local
// static is thread-safe.
const boost::regex& ipV4Pattern() {
  static const boost::regex pattern(
      "((25[0-5]|(2[0-4]|1{0,1}[0-9]){0,1}[0-9])\\.){3,3}(25[0-5]|(2[0-4]|1{0,1}[0-9]){0,1}[0-9])", boost::regex::perl);
  return pattern;
}

const boost::regex& ipV6Pattern() {
  // The first alternative is the full eight groups; the others differ in how many groups stand
  // before the "::". A full match is required, so a shorter alternative cannot accept just the
  // start of a text.
  static const boost::regex pattern(
      "([0-9a-fA-F]{1,4}:){7,7}[0-9a-fA-F]{1,4}|"
      "([0-9a-fA-F]{1,4}:){1,7}:|"
      "([0-9a-fA-F]{1,4}:){1,6}:[0-9a-fA-F]{1,4}|"
      "([0-9a-fA-F]{1,4}:){1,5}(:[0-9a-fA-F]{1,4}){1,2}|"
      "([0-9a-fA-F]{1,4}:){1,4}(:[0-9a-fA-F]{1,4}){1,3}|"
      "([0-9a-fA-F]{1,4}:){1,3}(:[0-9a-fA-F]{1,4}){1,4}|"
      "([0-9a-fA-F]{1,4}:){1,2}(:[0-9a-fA-F]{1,4}){1,5}|"
      "[0-9a-fA-F]{1,4}:((:[0-9a-fA-F]{1,4}){1,6})|"
      ":((:[0-9a-fA-F]{1,4}){1,7}|:)",
      boost::regex::perl);
  return pattern;
}

// Reads four bytes unchecked, so the caller must have established the IPv4 width.
uint32_t toValue(const std::vector<uint8_t>& bytes) {
  return (uint32_t{bytes[0]} << 24) | (uint32_t{bytes[1]} << 16) | (uint32_t{bytes[2]} << 8) | bytes[3];
}

bool validWidth(std::size_t size) {
  return size == 4 || size == 16;
}

// Combines two addresses of the same width byte by byte; mixed widths give the fallback.
template <class Op>
IpAddress bytewise(const IpAddress& a, const IpAddress& b, const IpAddress& mixed, Op op) {
  auto left = a.getBytes();
  const auto right = b.getBytes();
  if (left.empty() || left.size() != right.size()) return mixed;
  for (std::size_t i = 0; i < left.size(); ++i) left[i] = op(left[i], right[i]);
  return IpAddress(left);
}

}  // namespace

bool isValidIpV4string(const std::string& text) {
  return boost::regex_match(text, ipV4Pattern());
}

bool isValidIpV6string(const std::string& text) {
  return boost::regex_match(text, ipV6Pattern());
}

IpAddress::IpAddress() : bytes_(4, 0) {}

IpAddress::IpAddress(const uint32_t& address)
    : bytes_{static_cast<uint8_t>(address >> 24), static_cast<uint8_t>(address >> 16),
             static_cast<uint8_t>(address >> 8), static_cast<uint8_t>(address)} {}

IpAddress::IpAddress(const std::vector<unsigned char>& bytes)
    : bytes_(validWidth(bytes.size()) ? bytes : std::vector<uint8_t>(4, 0)) {}

IpAddress::IpAddress(const std::string& text) {
  // PToN empties bytes_ before it fails, so the four zero bytes have to be put back to keep a
  // legal width.
  if (!PToN(text, bytes_)) bytes_.assign(4, 0);
}

IpAddress::IpAddress(const IpAddress& other) = default;
IpAddress& IpAddress::operator=(const IpAddress& other) = default;

IpAddress& IpAddress::operator=(IpAddress&& other) noexcept {
  // Swapping leaves the source with this object's former bytes, so it keeps a legal width too.
  if (this != &other) bytes_.swap(other.bytes_);
  return *this;
}

IpAddress::~IpAddress() = default;

bool IpAddress::PToN(const std::string& text, std::vector<unsigned char>& bytes) {
  bytes.clear();
  if (isValidIpV6string(text)) {
    // The tokenizer drops empty tokens, so an unexpanded "::" would vanish and leave too few
    // groups.
    const std::string full = uncompressIPv6(text);
    for (const auto& group : Tokens(full, boost::char_separator<char>(":"))) {
      const auto value = std::stoul(group, nullptr, 16);
      // Each group gives two bytes, high one first: "db8" is 0x0db8 and yields 0x0d, 0xb8.
      bytes.push_back(static_cast<unsigned char>(value >> 8));
      bytes.push_back(static_cast<unsigned char>(value));
    }
  } else if (isValidIpV4string(text)) {
    for (const auto& part : Tokens(text, boost::char_separator<char>("."))) {
      bytes.push_back(static_cast<unsigned char>(std::stoul(part, nullptr, 10)));
    }
  } else {
    return false;
  }
  // Every text the patterns accept gives a full width; anything else is not an address.
  if (validWidth(bytes.size())) return true;
  bytes.clear();
  return false;
}

std::string IpAddress::uncompressIPv6(const std::string& text) {
  std::string out = text;
  // Counted on the original text; the zeros added at either end bring no colons. "2001:db8::1" has
  // 3, so the fill is "0" plus four ":0", and three groups become eight.
  const auto colons = static_cast<long>(std::count(text.begin(), text.end(), ':'));
  if (!out.empty() && out.front() == ':') out.insert(0, "0");
  if (out.empty() || out.back() == ':') out.push_back('0');
  const auto gap = out.find("::");
  if (gap != std::string::npos) {
    if (colons <= 7) {
      std::string fill = "0";
      for (long i = 0; i < 7 - colons; ++i) fill += ":0";
      out.insert(gap + 1, fill);
    } else {
      // The leading or trailing zero already made the eighth group.
      out.erase(gap, 1);
    }
  }
  return out;
}

bool IpAddress::isUnspecified() const {
  return validWidth(bytes_.size()) && std::all_of(bytes_.begin(), bytes_.end(), [](uint8_t b) { return b == 0; });
}

std::vector<unsigned char> IpAddress::getBytes() const {
  return validWidth(bytes_.size()) ? bytes_ : std::vector<unsigned char>{};
}

IpAddress operator>>(const IpAddress& address, const unsigned long& n) {
  if (address.isV4()) {
    const uint32_t value = toValue(address.getBytes());
    // Shifting a 32-bit value by 32 or more is undefined in C++, so that case is answered with
    // zero directly.
    return IpAddress(n >= 32 ? 0u : value >> n);
  }
  if (address.isV6()) {
    // The bitset keeps the first address byte in its highest bits, so the shift carries bits
    // across byte borders towards the last byte; 128 or more gives all zeros.
    ipbitset_t<128> bits(address);
    bits >>= n;
    return IpAddress(bits.getNetBytes());
  }
  return address;
}

IpAddress operator|(const IpAddress& a, const IpAddress& b) {
  return bytewise(a, b, a, [](unsigned char x, unsigned char y) { return static_cast<unsigned char>(x | y); });
}

IpAddress operator&(const IpAddress& a, const IpAddress& b) {
  return bytewise(a, b, IpAddress(),
                  [](unsigned char x, unsigned char y) { return static_cast<unsigned char>(x & y); });
}

IpAddress operator~(const IpAddress& a) {
  auto bytes = a.getBytes();
  for (auto& b : bytes) b = static_cast<unsigned char>(~b);
  return IpAddress(bytes);
}

IpAddress& operator|=(IpAddress& a, const IpAddress& b) {
  a = a | b;
  return a;
}

IpNetMask::IpNetMask(const IpAddress& mask) {
  set(mask);
}

IpNetMask::~IpNetMask() = default;

bool IpNetMask::set(const IpAddress& mask) {
  if (!mask.isV4() && !mask.isV6()) return true;
  prefix_ = static_cast<uint8_t>(mask.isV4() ? ipbitset_t<32>(mask).count() : ipbitset_t<128>(mask).count());
  // The one bits must be a leading run: the mask rebuilt from their count is the mask itself.
  if ((mask.isV4() ? getAsV4() : getAsV6()) == mask) return true;
  prefix_ = 0;
  return false;
}

IpAddress IpNetMask::getAsV4() const {
  if (!isValidV4Mask()) return IpAddress();
  // The validity check keeps the shift within 0 to 31. Prefix 24 shifts by 8 and gives
  // 255.255.255.0.
  return IpAddress(uint32_t{0xFFFFFFFFu} << (32 - prefix_));
}

IpAddress IpNetMask::getAsV6() const {
  if (!isValidV6Mask()) return IpAddress();
  std::vector<unsigned char> top(16, 0);
  top[0] = 0x80;
  const IpAddress firstBit(top);
  IpAddress mask(std::vector<unsigned char>(16, 0));
  // Each turn moves the run down one bit and sets the top bit again, so the first byte goes 0x80,
  // 0xC0, 0xE0. Both operands must be 16 bytes wide, or | would return the left one unchanged.
  for (unsigned i = 0; i < prefix_; ++i) mask = (mask >> 1) | firstBit;
  return mask;
}

IpNetAddress::IpNetAddress(const IpAddress& address, const IpAddress& mask) : address_(address), mask_(mask) {}

bool IpNetAddress::isValid() const {
  return address_.isValid() &&
         ((address_.isV4() && mask_.isValidV4Mask()) || (address_.isV6() && mask_.isValidV6Mask()));
}

bool IpNetAddress::hasFullMask() const {
  // The prefix is compared with the address's own width: 32 is a full mask for IPv4 but not for
  // IPv6.
  return (address_.isV4() && mask_.getPrefixLength() == 32) || (address_.isV6() && mask_.getPrefixLength() == 128);
}

// The address picks the width, so the result can be combined with it bytewise. A prefix too long
// for IPv4 gives 0.0.0.0.
IpAddress IpNetAddress::getNetMaskAsIpAddress() const {
  if (address_.isV4()) return mask_.getAsV4();
  if (address_.isV6()) return mask_.getAsV6();
  return IpAddress();
}

IpAddress IpNetAddress::getNetworkAddress() const {
  return address_ & getNetMaskAsIpAddress();
}

IpAddress IpNetAddress::getBroadcastAddress() const {
  const IpAddress mask = getNetMaskAsIpAddress();
  return (address_ & mask) | ~mask;
}

bool IpNetAddress::isNetworkAddress() const {
  return isValid() && address_ == getNetworkAddress();
}

bool IpNetAddress::isBroadcastAddress() const {
  return isValid() && address_ == getBroadcastAddress();
}

}  // namespace fieldbus::common::util
