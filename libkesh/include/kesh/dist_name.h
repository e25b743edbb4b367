// X.500 names as attribute maps, and the short names of their object identifiers.
#pragma once

#include <mbedtls/asn1.h>

#include <map>
#include <string>

namespace kesh {

// to_oid false: the short name of a dotted identifier (or name itself); true: the reverse.
std::string map_oid(const std::string& name, bool to_oid);

class dist_name : public std::map<std::string, std::string> {
 public:
  dist_name() = default;
  // "CN=a, O=b"; a backslash takes the next character literally, so "\," does not split.
  explicit dist_name(const char* text);

  void parse(const mbedtls_asn1_named_data* first);
  std::string as_string() const;
  bool has(const std::string& key) const;
  std::string get(const std::string& key) const;
};

}  // namespace kesh
