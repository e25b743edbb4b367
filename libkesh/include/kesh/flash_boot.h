// The flash boot: a manifest in flash is authorised, then every flat binary is loaded to its address
// and every bitstream handed to the application, each read through the pull-stream chain, checked
// against the manifest's hash, and repaired from its companion when it fails (three attempts).
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "kesh/manifest.h"
#include "kesh/storage.h"
#include "kesh/stream.h"

namespace kesh {

// Receives the loaded bitstream (64-byte aligned) and its length in 32-bit words; false when it was
// not usable. The buffer is released when it returns.
using bitstream_ready = std::function<bool(uint32_t* words, uint32_t count)>;
using boot_progress = std::function<void(unsigned loaded)>;

// Where flat binaries may be loaded: the card's DDR, less the boot loader's own memory.
constexpr uintptr_t kDdrBase = 0x00100000;
constexpr uintptr_t kDdrEnd = 0x10000000;
constexpr uintptr_t kLoaderBase = 0x0F000000;
constexpr uintptr_t kLoaderEnd = 0x10000000;

bool load_manifest(storage& ks, const char* path, void** entry, const bitstream_ready& ready,
                   const boot_progress& progress);
// The flat binaries the last successful load_manifest put into memory, in load order.
struct loaded_image {
  std::string name;
  uintptr_t address;
  uint32_t size;
};
const std::vector<loaded_image>& loaded_images();
// For the other loaders of a boot (the network boot).
void clear_loaded_images();
void record_loaded_image(const loaded_image& image);
// input_size: the bytes the source holds, when it cannot say itself (a network stream).
bool load_stream(storage& ks, streamer* source, const manifest* m, const manifest::component* c, void** entry,
                 const bitstream_ready& ready, int input_size = -1);
bool handle_file_corruption(const char* path, const char* name, const manifest& m, std::string& report);
bool verify_memarea(const unsigned char* area, unsigned length, const char* reference);

}  // namespace kesh
