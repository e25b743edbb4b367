// The generator's seed kept in flash, replaced before its use in every boot: the next seed goes
// onto the medium first and only then is this boot's seed taken, so a power cut leaves the old or
// the new seed and no two boots start from the same one.
#pragma once

#include <cstddef>

namespace kesh {

// Beside the keystore backups, on the volume that outlives a damaged "flash0" (the volume check
// formats or erases that one): a seed lost would leave the next boot with the fixed inputs alone.
constexpr const char* kSeedFilePath = "/flash1/random.seed";
constexpr size_t kSeedSize = 32;

// The seed of this boot, made one-way from the file at path (none on a fresh board) and this boot's
// inputs after the file holds the next seed, another one-way function of the same; false, with
// nothing in seed, when the next seed could not be written.
bool renew_seed_file(const char* path, const void* inputs, size_t length, unsigned char seed[kSeedSize]);

}  // namespace kesh
