// The key area's bytes, for the start-up that writes the keys.
#pragma once

#include <cstdint>

#include "kesh/key_area.h"

namespace kesh {

// The key area at its absolute address; the compiler is told nothing of the object behind it.
unsigned char* key_area_at(uintptr_t at);
// A key and its SHA-256 into their places.
void store_key(uintptr_t key, uintptr_t hash, const unsigned char* value);

}  // namespace kesh
