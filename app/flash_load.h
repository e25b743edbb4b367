// The flash load of the boot set and the hand-off to the loaded firmware: the normal road's boot,
// and the production-test road's fallback to the flash.
#pragma once

#include <functional>

#include "kesh/storage.h"

namespace quarn {

constexpr const char* kManifestPath = "/flash0/META/Morwen.mf";
// Entry addresses the hand-off accepts: not null and below this.
constexpr unsigned long kEntryLimit = 0x800000;

inline bool validEntry(const unsigned long* entry) {
  return entry && reinterpret_cast<uintptr_t>(entry) < kEntryLimit;
}

}  // namespace quarn

bool loadImagesFromFlash(kesh::storage& keystore, unsigned long*& entry, std::function<void(unsigned int)> progress);
// Masks interrupts, cleans and invalidates the caches and calls the entry; does not return on the
// simulated board.
void handoff(unsigned long* entry);
