/*
 * Gives keystore items their defaults: a placeholder text, an empty binary form and a hash over
 * whatever as_bin() returns.
 */
#include "kesh/storable.h"

#include "kesh/error.h"
#include "kesh/util.h"

namespace kesh {

const char* st_item_type_name(st_item_type type) {
  static const char* const names[] = {"certificate", "signing request", "private key", "policy", "blob",
                                      "symkey",      "journal",         "HSM secmod",  "none"};
  // Nine names, so types 0 to 8 have one and a larger value gives a null pointer.
  return type < sizeof names / sizeof names[0] ? names[type] : nullptr;
}

storable::storable(st_item_type t) : text(t == ST_SYMKEY ? "<secret>" : "<blob>"), item_type(t) {}
storable::storable() : text("none"), item_type(ST_UNTYPED) {}
storable::~storable() = default;

std::string storable::as_string() const { return text; }

const char* storable::c_str() {
  // The text is kept in the object so that the returned pointer outlives this call; the next call
  // may invalidate it.
  text = as_string();
  return text.c_str();
}

kesh_gsl::span<unsigned char const> storable::as_bin() const { return {}; }

fingerprint storable::hash() const {
  const auto bin = as_bin();
  if (!bin.data() || bin.empty()) KESH_FAIL("Cannot compute hash of a null object");
  fingerprint fp;
  fp.compute(bin.data(), static_cast<unsigned>(bin.size()));
  return fp;
}

st_item_type storable::type() const { return item_type; }

}  // namespace kesh
