// The keystore item of type 7: a record of six opaque texts describing a security module, stored as
// a FlatBuffer and shown as "secmod:" and its base64 text.
#pragma once

#include <array>
#include <string>
#include <vector>

#include "kesh/span.h"
#include "kesh/storable.h"

namespace kesh {

class secmod : public storable {
 public:
  static constexpr unsigned kFields = 6;

  secmod();
  secmod(const unsigned char* data, unsigned len);
  ~secmod() override;

  void deserialize(kesh_gsl::span<unsigned char const> data);
  std::string as_string() const override;
  kesh_gsl::span<unsigned char const> as_bin() const override;
  st_item_type type() const override;

  std::array<std::string, kFields> fields;

 private:
  mutable std::vector<unsigned char> m_bin;
};

}  // namespace kesh
