/*
 * Keeps the attributes of an X.500 name as a map from numeric identifier to value, filled from
 * text such as "CN=Card, O=Lab" or from the list mbedTLS parsed. Text input also stores the whole
 * string under "__all__". Lookups take either the identifier or its short label, which map_oid
 * translates. A repeated attribute keeps its last value.
 */
#include "kesh/dist_name.h"

#include <mbedtls/oid.h>

#include <utility>
#include <vector>

#include "kesh/error.h"
#include "kesh/util.h"

namespace kesh {
namespace {

// Ordered by identifier text, which is the order of the reverse search.
const std::map<std::string, std::string>& oid_table() {
  static const std::map<std::string, std::string> table = {
      {"2.5.4.6", "C"},
      {"2.5.4.3", "CN"},
      {"2.5.4.10", "O"},
      {"2.5.4.11", "OU"},
      {"2.5.4.7", "L"},
      {"2.5.4.8", "ST"},
      {"0.9.2342.19200300.100.1.1", "UID"},
      {"0.9.2342.19200300.100.1.25", "DC"},
      {"1.2.840.113549.1.9.1", "E"},
      {"2.5.4.5", "serialNumber"},
      {"2.5.4.44", "generationQualifier"},
      {"2.5.4.46", "dnQualifier"},
  };
  return table;
}

std::string trim(const std::string& s) {
  const char* ws = " \t\r\n\f\v";
  const size_t b = s.find_first_not_of(ws);
  if (b == std::string::npos) return "";
  return s.substr(b, s.find_last_not_of(ws) - b + 1);
}

// Splits at unescaped separators and drops the escapes; a trailing lone backslash is kept.
std::vector<std::string> split_escaped(const std::string& text, char sep) {
  // Starting with one part means empty text yields one empty part, and "CN=" yields two.
  std::vector<std::string> parts(1);
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '\\' && i + 1 < text.size()) {
      parts.back() += text[++i];
    } else if (c == sep) {
      parts.emplace_back();
    } else {
      parts.back() += c;
    }
  }
  return parts;
}

}  // namespace

// A name missing from the table comes back unchanged in both directions, so callers may pass
// identifiers or labels.
std::string map_oid(const std::string& name, bool to_oid) {
  const auto& table = oid_table();
  if (!to_oid) {
    const auto it = table.find(name);
    return it == table.end() ? name : it->second;
  }
  for (const auto& entry : table)
    if (entry.second == name) return entry.first;
  return name;
}

dist_name::dist_name(const char* text) {
  // Null counts as empty text: its single empty component is logged and skipped.
  const std::string all = text ? text : "";
  (*this)["__all__"] = all;
  // Components are split before the escapes go, so an escaped "=" stays inside its value.
  std::vector<std::string> components(1);
  for (size_t i = 0; i < all.size(); ++i) {
    if (all[i] == '\\' && i + 1 < all.size()) {
      // The backslash stays for the second split. "CN=a\,b\=c" remains one component here, then
      // split_escaped turns it into "CN" and "a,b=c".
      components.back() += all[i];
      components.back() += all[++i];
    } else if (all[i] == ',') {
      components.emplace_back();
    } else {
      components.back() += all[i];
    }
  }
  for (const auto& component : components) {
    const auto kv = split_escaped(component, '=');
    // A second unescaped "=" gives three parts, so the component is dropped with a warning.
    if (kv.size() != 2) {
      KESH_LOG(LOG_WARNING, "Invalid X.500 name component '%s'", component.c_str());
      continue;
    }
    (*this)[map_oid(trim(kv[0]), true)] = trim(kv[1]);
  }
}

void dist_name::parse(const mbedtls_asn1_named_data* first) {
  for (const auto* node = first; node; node = node->next) {
    char oid[32];
    const int n = mbedtls_oid_get_numeric_string(oid, sizeof oid, &node->oid);
    if (n < 0) KESH_MBEDTLS(n);
    const int tag = node->val.tag;
    // Attributes with another string type are left out, so has() reports them as absent.
    if (tag != MBEDTLS_ASN1_UTF8_STRING && tag != MBEDTLS_ASN1_PRINTABLE_STRING && tag != MBEDTLS_ASN1_IA5_STRING) {
      KESH_LOG(LOG_INFO, "Odd type with X.500 name field '%s' type %x", oid, unsigned(tag));
      continue;
    }
    (*this)[oid] = std::string(reinterpret_cast<const char*>(node->val.p), node->val.len);
  }
}

std::string dist_name::as_string() const {
  std::string out;
  for (const auto& entry : *this) {
    if (!out.empty()) out += ", ";
    out += map_oid(entry.first, false) + "=" + entry.second;
  }
  return out;
}

bool dist_name::has(const std::string& key) const {
  return count(key) || count(map_oid(key, true));
}

// A missing attribute and an empty value both give an empty string; has() tells them apart.
std::string dist_name::get(const std::string& key) const {
  auto it = find(key);
  if (it == end()) it = find(map_oid(key, true));
  return it == end() ? std::string() : it->second;
}

}  // namespace kesh
