// IPv4/IPv6 address values, netmasks and network/broadcast questions.
#pragma once

#include <bitset>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace fieldbus::common::util {

// Whole-text checks: four decimal parts of 0..255, or eight hexadecimal groups with at most one "::"
// (no embedded IPv4 part, no zone suffix).
bool isValidIpV4string(const std::string& text);
bool isValidIpV6string(const std::string& text);

// 4 bytes (IPv4) or 16 bytes (IPv6), network order. Anything that cannot be taken is 0.0.0.0.
class IpAddress {
 public:
  IpAddress();
  // The value's most significant byte first.
  explicit IpAddress(const uint32_t& address);
  explicit IpAddress(const std::vector<unsigned char>& bytes);
  explicit IpAddress(const std::string& text);
  IpAddress(const IpAddress& other);
  IpAddress& operator=(const IpAddress& other);
  IpAddress& operator=(IpAddress&& other) noexcept;
  virtual ~IpAddress();

  static bool PToN(const std::string& text, std::vector<unsigned char>& bytes);
  // Expands the one "::" of a text into zero groups, so that a valid text has eight groups.
  static std::string uncompressIPv6(const std::string& text);

  bool isV4() const { return bytes_.size() == 4; }
  bool isV6() const { return bytes_.size() == 16; }
  bool isUnspecified() const;
  bool isValid() const { return !isUnspecified(); }
  std::vector<unsigned char> getBytes() const;

  bool operator==(const IpAddress& other) const { return bytes_ == other.bytes_; }
  bool operator!=(const IpAddress& other) const { return !(*this == other); }

 private:
  std::vector<uint8_t> bytes_;
};

IpAddress operator>>(const IpAddress& address, const unsigned long& n);
// Bytewise; for operands of different widths | gives the left operand and & gives 0.0.0.0.
IpAddress operator|(const IpAddress& a, const IpAddress& b);
IpAddress operator&(const IpAddress& a, const IpAddress& b);
IpAddress operator~(const IpAddress& a);
IpAddress& operator|=(IpAddress& a, const IpAddress& b);

// Bit N-1 is the most significant bit of the address's first byte.
template <std::size_t N>
class ipbitset_t : public std::bitset<N> {
  static_assert(N == 32 || N == 128, "an IPv4 or IPv6 width");

 public:
  // An address wider than N bits throws std::out_of_range.
  explicit ipbitset_t(const IpAddress& address) {
    const auto bytes = address.getBytes();
    for (std::size_t i = 0; i < bytes.size(); ++i) {
      for (std::size_t bit = 0; bit < 8; ++bit) {
        // Wraps to a huge position past the width, which set() refuses.
        this->set(N - 1 - (i * 8 + bit), ((bytes[i] >> (7 - bit)) & 1u) != 0);
      }
    }
  }

  std::vector<unsigned char> getNetBytes() const {
    std::vector<unsigned char> bytes(N / 8, 0);
    for (std::size_t k = 0; k < N; ++k) {
      if (this->test(N - 1 - k)) bytes[k / 8] |= static_cast<unsigned char>(0x80u >> (k % 8));
    }
    return bytes;
  }
};

// A netmask held as the length of its leading run of one bits; 0 means no usable mask.
class IpNetMask {
 public:
  explicit IpNetMask(const IpAddress& mask);
  virtual ~IpNetMask();

  // Refuses (prefix 0, false) a mask whose one bits are not a leading run.
  bool set(const IpAddress& mask);
  IpAddress getAsV4() const;
  IpAddress getAsV6() const;
  uint8_t getPrefixLength() const { return prefix_; }
  bool isValidV4Mask() const { return prefix_ >= 1 && prefix_ <= 32; }
  bool isValidV6Mask() const { return prefix_ >= 1 && prefix_ <= 128; }

 private:
  uint8_t prefix_ = 0;
};

class IpNetAddress {
 public:
  IpNetAddress(const IpAddress& address, const IpAddress& mask);

  // Only the prefix length counts, not the width of the mask it came from.
  bool isValid() const;
  bool hasFullMask() const;
  IpAddress getNetMaskAsIpAddress() const;
  IpAddress getNetworkAddress() const;
  IpAddress getBroadcastAddress() const;
  bool isNetworkAddress() const;
  bool isBroadcastAddress() const;

 private:
  IpAddress address_;
  IpNetMask mask_;
};

}  // namespace fieldbus::common::util
