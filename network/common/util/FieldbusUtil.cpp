/*
 * Turns numeric addresses into dotted text and MAC text into bytes, and splits or rewrites dotted
 * names at their first '.'. The buffer form of splitFQDN runs the string form and then copies both
 * parts out within their sizes. The MAC parser may leave partial results behind, which toEthAddr
 * clears. No state is kept between calls.
 */
#include "network/common/util/FieldbusUtil.h"

#include <algorithm>
#include <cstring>
#include <sstream>
#include <vector>

#include <boost/algorithm/string/classification.hpp>
#include <boost/algorithm/string/split.hpp>

namespace fieldbus::common::util {

namespace {

// Copies as much of text as fits, always NUL-terminated; false when cut or without a buffer.
bool copyBounded(const std::string& text, char* out, std::size_t size) {
  if (out == nullptr || size == 0) return false;
  const std::size_t n = std::min(text.size(), size - 1);
  std::memcpy(out, text.data(), n);
  out[n] = '\0';
  return n == text.size();
}

}  // namespace

std::string FieldbusUtil::toIpString(uint32_t address, bool swap) {
  if (swap) {
    // Mirrors the four bytes: 0x0100A8C0 becomes 0xC0A80001, which prints as 192.168.0.1.
    address = ((address & 0xFFu) << 24) | ((address & 0xFF00u) << 8) | ((address >> 8) & 0xFF00u) | (address >> 24);
  }
  return std::to_string(address >> 24) + "." + std::to_string((address >> 16) & 0xFFu) + "." +
         std::to_string((address >> 8) & 0xFFu) + "." + std::to_string(address & 0xFFu);
}

void FieldbusUtil::splitFQDN(const std::string& fqdn, std::string& host, std::string& domain) {
  const auto dot = fqdn.find('.');
  if (dot == std::string::npos) {
    host = fqdn;
    domain.clear();
  } else {
    host = fqdn.substr(0, dot);
    domain = fqdn.substr(dot + 1);
  }
}

bool FieldbusUtil::splitFQDN(const std::string& fqdn, char* host, std::size_t hostSize, char* domain,
                             std::size_t domainSize) {
  std::string h;
  std::string d;
  splitFQDN(fqdn, h, d);
  // Both copies run before the results are combined, so a host that is cut still leaves the domain
  // filled in.
  const bool hostFits = copyBounded(h, host, hostSize);
  const bool domainFits = copyBounded(d, domain, domainSize);
  return hostFits && domainFits;
}

bool FieldbusUtil::sscanMac(const std::string& text, unsigned char* mac) {
  if (mac == nullptr) return false;
  std::vector<std::string> parts;
  // Adjacent separators are not merged: "1::2:3:4:5" gives six fields, and the empty one then
  // fails to parse.
  boost::algorithm::split(parts, text, boost::algorithm::is_any_of("-:"));
  if (parts.size() != 6) return false;
  bool allZero = true;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    std::istringstream in(parts[i]);
    int value = 0;
    if (!(in >> std::hex >> value) || static_cast<unsigned>(value) > 0xFFu) return false;
    // Written field by field, so a false answer can leave mac partly or wholly overwritten.
    mac[i] = static_cast<unsigned char>(value);
    allZero = allZero && value == 0;
  }
  return !allZero;
}

cal::eth::eth_addr toEthAddr(const std::string& text) {
  cal::eth::eth_addr address{};
  if (!FieldbusUtil::sscanMac(text, address.data())) address.fill(0);
  return address;
}

void setFQDNHost(std::string& fqdn, const std::string& host) {
  const auto dot = fqdn.find('.');
  if (dot == std::string::npos) {
    fqdn = host;
  } else {
    fqdn.replace(0, dot, host);
  }
}

void setFQDNDomain(std::string& fqdn, const std::string& domain) {
  const auto dot = fqdn.find('.');
  if (dot == std::string::npos) {
    // With no '.' and no new domain the name stays as it is, without a trailing dot.
    if (!domain.empty()) fqdn += "." + domain;
  } else if (domain.empty()) {
    fqdn.erase(dot);
  } else {
    // Everything after the first '.' goes: "a.b.c" with domain "x.y" becomes "a.x.y".
    fqdn.replace(dot + 1, std::string::npos, domain);
  }
}

}  // namespace fieldbus::common::util
