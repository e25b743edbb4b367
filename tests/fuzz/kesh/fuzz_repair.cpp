// The companion's repair of a stored file: a file and a companion from the input on a RAM volume of
// the file-system kit, a manifest that names the companion's recorded hash (so that the repair loop
// is reached, not only the stale-companion check), then the repair.
#include <mbedtls/sha256.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "cal/fs/CalFile.h"
#include "kesh/error.h"
#include "kesh/hamming.h"
#include "kesh/manifest.h"
#include "kesh/storable.h"
#include "xfs/xfs.h"

namespace {

constexpr uint32_t kSectors = 2048;
std::vector<unsigned char> g_medium(size_t(kSectors) * 512);

int pages(void* buf, uint32_t first, uint32_t count, const char*, bool write) {
  if (uint64_t(first) + count > kSectors) return -1;
  unsigned char* at = g_medium.data() + size_t(first) * 512;
  if (write) std::memcpy(at, buf, size_t(count) * 512);
  else std::memcpy(buf, at, size_t(count) * 512);
  return 0;
}
int read_pages(void* buf, uint32_t first, uint32_t count, const char* v) { return pages(buf, first, count, v, false); }
int write_pages(void* buf, uint32_t first, uint32_t count, const char* v) { return pages(buf, first, count, v, true); }

bool volume() {
  static const bool ready = [] {
    static const xfs_module_fn modules[] = {FsModule, nullptr};
    xfs_set_modules(modules);
    xfs_run_modules(XFS_REQ_INIT, 0, nullptr);
    return xfs_add_sector_volume("tmp", kSectors, read_pages, write_pages) == 0 && xfs_format("tmp") == 0 &&
           xfs_mount("tmp") == 0;
  }();
  return ready;
}

bool put(const char* path, const uint8_t* data, size_t n) {
  file_TFS* f = CalFopen(path, "wb");
  if (!f) return false;
  const bool ok = n == 0 || CalFwrite(data, 1, n, f) == n;
  return CalFclose(f) == 0 && ok;
}

}  // namespace

// Input: two bytes of file length in words (its lowest bit set: the manifest names another file
// hash, so the companion is stale), the file, then the companion. The manifest names the companion's
// own hash, so that a repair that used it can say so.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2 || !volume()) return 0;
  const size_t file_len = std::min<size_t>(size_t(data[0] | data[1] << 8) * 4, size - 2);
  const uint8_t* file = data + 2;
  const std::vector<unsigned char> companion(file + file_len, data + size);
  try {
    const kesh::hamming::companion c = kesh::hamming::read_companion(companion, "img.bin.vecc");
    if (!put("/tmp/img.bin", file, file_len) || !put("/tmp/img.bin.vecc", companion.data(), companion.size())) return 0;
    unsigned char digest[32];
    mbedtls_sha256_ret(companion.data(), companion.size(), digest, 0);
    const std::string doc = R"({"version":"1","components":[{"name":"img.bin","type":"bin","phash":"SHA256-x","ehash":")" +
                            (data[0] & 1 ? std::string("SHA256-stale") : c.hash) + R"(","size":)" +
                            std::to_string(file_len) + R"(,"csize":)" + std::to_string(file_len) +
                            R"(,"vecc":"on"},{"name":"img.bin.vecc","type":"vecc","phash":"SHA256-y","ehash":")" +
                            kesh::sha256_text(digest) + R"("}]})";
    const kesh::manifest m({reinterpret_cast<const unsigned char*>(doc.data()), doc.size()});
    (void)kesh::hamming::try_to_fix("/tmp/img.bin", "img.bin", m, "");
  } catch (const kesh::error&) {
  }
  return 0;
}
