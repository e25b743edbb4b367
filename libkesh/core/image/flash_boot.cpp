/*
 * Loads the images that a manifest lists. load_manifest verifies the manifest, then loads the BIN
 * components and after them the BIT components through load_stream, which chains hashing, optional
 * decryption and optional decompression into one pull. When a load fails, handle_file_corruption
 * decides whether the stored file can be repaired from its ECC data, and a repaired file is tried
 * again. The caller's entry and the list in g_loaded are filled only after the last image has
 * loaded, so a failed load leaves the list empty and the entry untouched.
 */
#include "kesh/flash_boot.h"

#include <memory>

#include "core/fileapi.h"
#include "kesh/boot_auth.h"
#include "kesh/error.h"
#include "kesh/hamming.h"
#include "kesh/security_context.h"
#include "kesh/util.h"

namespace kesh {
namespace {

constexpr unsigned kAttempts = 3;

// A flat binary's range lies in DDR and clear of the loader's own memory.
void check_load_range(const manifest::component& c) {
  // end is exclusive, so an image may stop exactly at kLoaderBase or begin exactly at kLoaderEnd
  // without counting as an overlap.
  const int64_t start = c.address, end = c.address + c.size;
  const bool in_ddr = start >= int64_t(kDdrBase) && c.size >= 0 && end <= int64_t(kDdrEnd) && end >= start;
  const bool over_loader = start < int64_t(kLoaderEnd) && end > int64_t(kLoaderBase);
  if (!in_ddr || over_loader)
    KESH_FAIL("'%s': load range 0x%llx-0x%llx is outside the memory images may use", c.name.c_str(),
              static_cast<unsigned long long>(start), static_cast<unsigned long long>(end));
}

}  // namespace

bool load_stream(storage& ks, streamer* source, const manifest* m, const manifest::component* c, void** entry,
                 const bitstream_ready& ready, int input_size) {
  // The hasher sits directly on the source, so ehash covers the bytes as stored, still encrypted
  // and compressed. The repair code hashes the raw file and compares it with the same value.
  stream::hasher hash(source, stream::hasher::SHA256);
  stream::loader load(&hash);
  std::unique_ptr<stream::decryptor> dec;
  std::unique_ptr<stream::decompressor> unz;
  if (c->encryption != ENC_NONE) {
    KESH_LOG(LOG_DEBUG, "Adding decryptor");
    // Built without a source; decryptor::read refuses to run until it has one, so the filter is of
    // use only once it is in the chain.
    dec = std::make_unique<stream::decryptor>(nullptr, ks.get_symkey(m->enckey().c_str()), c->encryption);
    load.prepend(dec.get());
  }
  if (c->compression != COMP_NONE) {
    KESH_LOG(LOG_DEBUG, "Adding decompressor");
    // A negative input_size means the caller does not know the length, and the source is asked
    // instead.
    unz = std::make_unique<stream::decompressor>(nullptr, unsigned(input_size >= 0 ? input_size : source->size()),
                                                 c->compression);
    load.prepend(unz.get());
  }
  if (c->size < 0 || c->size > int64_t(UINT32_MAX)) KESH_FAIL("'%s': size %lld", c->name.c_str(), (long long)c->size);
  void* target = nullptr;
  if (c->type == manifest::BIN) {
    // This check has to precede load.load, which writes to the address. Types other than BIN keep
    // a null target and skip the range check.
    check_load_range(*c);
    target = reinterpret_cast<void*>(uintptr_t(c->address));
  }
  const size_t plain = size_t(c->size);
  void* at = load.load(target, unsigned(plain));
  if (load.loaded() != plain)
    KESH_FAIL("'%s': the stream gave %llu bytes of %llu", c->name.c_str(), (unsigned long long)load.loaded(),
              (unsigned long long)plain);
  // The image is already in memory when its hash is compared. The result therefore decides only
  // whether the bitstream callback runs and whether the entry is set.
  bool ok = hash.verify(c->ehash.c_str());
  if (!ok) {
    KESH_LOG(LOG_WARNING, "hash mismatch on '%s'\n  computed      '%s',\n  from manifest '%s'", c->name.c_str(),
             hash.as_base64(false).c_str(), c->ehash.c_str());
  }
  // An empty callback is allowed: the bitstream then counts as loaded on its hash alone. The
  // callback can still turn a good hash into a failure by returning false.
  if (ok && c->type == manifest::BIT && ready) {
    if (ready(static_cast<uint32_t*>(at), load.wordcount())) {
      KESH_LOG(LOG_DEBUG, "Loaded stream successfully");
    } else {
      KESH_LOG(LOG_WARNING, "Bitstream ready callback reported error, fail boot");
      ok = false;
    }
  } else if (ok) {
    KESH_LOG(LOG_DEBUG, "Loaded stream successfully");
  }
  if (ok && entry && c->type == manifest::BIN) *entry = target;
  return ok;
}

bool handle_file_corruption(const char* path, const char* name, const manifest& m, std::string& report) {
  if (!report.empty()) report += "\n";
  KESH_LOG(LOG_WARNING, "'%s' appears to be corrupted", path);
  const manifest::component* c = m.find_file(name);
  const long long size = lib::fs::file_size(path);
  if (size < 0) {
    report += fmt("Cannot stat, filesystem failure (%d)", int(size));
    return false;
  }
  if (!c) {
    report += fmt("'%s' is not a component of the manifest", name);
    return false;
  }
  // csize is the length of the stored file, while load_stream compares size with the unpacked
  // output. A wrong length ends the attempt, because the codewords can only flip bits back in
  // place and cannot supply lost bytes.
  if (uint32_t(size) != uint32_t(c->csize)) {
    report += fmt("Wrong filesize %u, should be %u", unsigned(size), unsigned(c->csize));
    return false;
  }
  if (!c->vecc) {
    KESH_LOG(LOG_INFO, "ECC file is not present, cannot fix");
    return false;
  }
  KESH_LOG(LOG_INFO, "Attempt to fix by ECC");
  if (hamming::try_to_fix(path, name, m, report)) {
    KESH_LOG(LOG_DEBUG, "Fixed successfully");
    return true;
  }
  KESH_LOG(LOG_INFO, "Fixing failed");
  return false;
}

namespace {
std::vector<loaded_image> g_loaded;
}

const std::vector<loaded_image>& loaded_images() { return g_loaded; }
void clear_loaded_images() { g_loaded.clear(); }
void record_loaded_image(const loaded_image& image) { g_loaded.push_back(image); }

bool load_manifest(storage& ks, const char* path, void** entry, const bitstream_ready& ready,
                   const boot_progress& progress) {
  KESH_LOG(LOG_DEBUG, "Load manifest '%s'", path);
  // Cleared before anything can fail, so images of an earlier load are not listed after an
  // unsuccessful one.
  g_loaded.clear();
  const std::string p(path);
  const size_t meta = p.find("/META/");
  // Components live beside the META folder: "/a/META/x.mf" gives the base "/a/", and a component
  // "b.bin" becomes "/a/b.bin".
  const std::string base = meta == std::string::npos ? p : p.substr(0, meta + 1);
  manifest m;
  security_context sc;
  std::string report;
  if (!load_and_verify_manifest(ks, p, m, sc, report)) {
    KESH_LOG(LOG_WARNING, "Cannot verify manifest");
    return false;
  }
  void* candidate = nullptr;
  unsigned loaded = 0;
  // Two passes over the same list put every BIN before the first BIT, whatever their order in the
  // manifest. Components of other types are not loaded here.
  for (manifest::c_type pass : {manifest::BIN, manifest::BIT}) {
    for (const manifest::component& c : m.components()) {
      if (c.type != pass) continue;
      // The manifest's parser admits plain names only: nothing is read or repaired outside the folder.
      const std::string file = base + c.name;
      for (unsigned attempt = 1;; ++attempt) {
        try {
          if (!lib::fs::file_exists(file.c_str())) {
            KESH_LOG(LOG_WARNING, "'%s' does not exist", file.c_str());
            return false;
          }
          stream::filereader reader(file.c_str());
          // A false result is turned into an exception so that a hash mismatch takes the same
          // repair path as a read or decryption error. With several BIN components, candidate ends
          // up holding the address of the last one.
          if (!load_stream(ks, &reader, &m, &c, pass == manifest::BIN ? &candidate : nullptr,
                           pass == manifest::BIT ? ready : bitstream_ready()))
            KESH_FAIL("Loading '%s' failed", file.c_str());
          ++loaded;
          if (progress) progress(loaded);
          break;
        } catch (const error& e) {
          KESH_LOG(LOG_ALWAYS, "\n");
          KESH_LOG(LOG_WARNING, "Boot failed: %s", e.what());
          std::string repair;
          if (!handle_file_corruption(file.c_str(), c.name.c_str(), m, repair)) {
            KESH_LOG(LOG_WARNING, "%s", repair.c_str());
            return false;
          }
          // The repair comes before this test, so a third failure may still mend the file but is
          // not followed by another load.
          if (attempt >= kAttempts) return false;
        }
      }
    }
  }
  // The entry is named only once every image has passed its hash.
  if (entry && candidate) *entry = candidate;
  for (const manifest::component& c : m.components())
    if (c.type == manifest::BIN) g_loaded.push_back({c.name, uintptr_t(c.address), uint32_t(c.size)});
  return true;
}

bool verify_memarea(const unsigned char* area, unsigned length, const char* reference) {
  KESH_LOG(LOG_DEBUG, "Compute hash from 0x%08lx(%u)", static_cast<unsigned long>(reinterpret_cast<uintptr_t>(area)),
           length);
  const std::string computed = manifest::compute_hash({area, length});
  // A null reference counts as a mismatch. Otherwise the text must match exactly, in the form
  // compute_hash produces.
  const bool same = reference && computed == reference;
  if (same) {
    KESH_LOG(LOG_DEBUG, "Decompression verified (%s)", computed.c_str());
  } else {
    KESH_LOG(LOG_DEBUG, "Decompression broken (COMP:%s\n != REF:%s)", computed.c_str(), reference ? reference : "");
    if (length < 1000) KESH_LOG(LOG_DEBUG, "%.*s", int(length), reinterpret_cast<const char*>(area));
  }
  return same;
}

}  // namespace kesh
