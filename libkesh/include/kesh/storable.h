// Items of the keystore: certificates, keys, policies and the other things it stores.
#pragma once

#include <string>

#include "kesh/hash.h"
#include "kesh/span.h"

namespace kesh {

enum st_item_type : unsigned char {
  ST_CERTIFICATE = 0,
  ST_SIGNING_REQUEST = 1,
  ST_PRIVATE_KEY = 2,
  ST_POLICY = 3,
  ST_BLOB = 4,
  ST_SYMKEY = 5,
  ST_JOURNAL = 6,
  ST_SECMOD = 7,
  ST_NONE = 8,
  ST_UNTYPED = 9,  // default-constructed, no name
};

// The listing name of an item type; null for a value without one.
const char* st_item_type_name(st_item_type type);

class storable {
 public:
  explicit storable(st_item_type t);
  storable();
  virtual std::string as_string() const;
  virtual const char* c_str();
  virtual kesh_gsl::span<unsigned char const> as_bin() const;
  virtual fingerprint hash() const;
  virtual st_item_type type() const;
  virtual ~storable();

 protected:
  std::string text;
  st_item_type item_type;
};

}  // namespace kesh
