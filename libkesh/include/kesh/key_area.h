// The key area in on-chip memory that the boot loader leaves for the program it hands over to:
// master key, its SHA-256, premaster key, its SHA-256.
#pragma once

#include <cstdint>

namespace kesh {

constexpr uintptr_t kKeyArea = 0x28000;
constexpr uintptr_t kMasterKey = kKeyArea;
constexpr uintptr_t kMasterKeyHash = kKeyArea + 0x20;
constexpr uintptr_t kPremasterKey = kKeyArea + 0x40;
constexpr uintptr_t kPremasterKeyHash = kKeyArea + 0x60;

bool has_premaster_key();
bool has_master_key();
void erase_master_key();

}  // namespace kesh
