// Text helpers for addresses and fully qualified names.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "cal/eth/EthTypes.h"

namespace fieldbus::common::util {

class FieldbusUtil {
 public:
  // Dotted text of a 32-bit address, most significant byte first; swap reverses the bytes first.
  static std::string toIpString(uint32_t address, bool swap);

  // host := the text before the first '.', domain := the text after it (empty without a '.').
  static void splitFQDN(const std::string& fqdn, std::string& host, std::string& domain);
  // The same split into caller buffers of the given sizes, each part NUL-terminated. A part that does
  // not fit is cut to its buffer; the answer is false when anything was cut or a buffer is missing.
  static bool splitFQDN(const std::string& fqdn, char* host, std::size_t hostSize, char* domain,
                        std::size_t domainSize);

  // Six hexadecimal fields of at most FF separated by '-' or ':' (mixed allowed), not all zero.
  static bool sscanMac(const std::string& text, unsigned char* mac);
};

// The link address of a MAC text; six zero bytes when the text is not one.
cal::eth::eth_addr toEthAddr(const std::string& text);

// Replace the host part (before the first '.') of a fully qualified name.
void setFQDNHost(std::string& fqdn, const std::string& host);
// Replace or add the domain part (after the first '.'); an empty domain removes it.
void setFQDNDomain(std::string& fqdn, const std::string& domain);

}  // namespace fieldbus::common::util
