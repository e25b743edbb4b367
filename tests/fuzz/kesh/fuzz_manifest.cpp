/*
 * Parses the input as a manifest, then looks each component it lists up again by name.
 */
#include <cstddef>
#include <cstdint>

#include "kesh/error.h"
#include "kesh/manifest.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  try {
    kesh::manifest m({data, size});
    for (const auto& c : m.components()) m.find_file(c.name.c_str());
  } catch (const kesh::error&) {
  }
  return 0;
}
