// A keystore file as the card finds it on flash0: the container is opened read-only under every key
// set the card tries, its items indexed, and its trusted roots read.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "kesh/error.h"
#include "kesh/storage.h"
#include "ram_volumes.h"
#include "sim/memory.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The card's memory (its key area in the on-chip memory) and a volume for the file, once.
  static const bool ready = (sim::map_memory(), kesh_test::make_ram_volumes(), true);
  (void)ready;
  kesh_test::put("/flash0/swkeys.kdb", std::vector<unsigned char>(data, data + size));
  try {
    kesh::storage ks("/flash0/swkeys.kdb", true);
    size_t total = ks.size();
    for (const kesh::certificate* root : ks.roots()) total += root->as_bin().size();
    if (total == SIZE_MAX) return -1;
  } catch (const kesh::error&) {
  }
  return 0;
}
