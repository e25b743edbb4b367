#include "kesh/seed_file.h"

#include <cstring>
#include <vector>

#include "core/fileapi.h"
#include "kesh/crypto.h"
#include "kesh/error.h"
#include "kesh/util.h"

namespace kesh {
namespace {

// A file larger than this is no seed of ours and is not read.
constexpr long long kLargestSeedFile = 1024;

// The seed derived for one purpose: the label keeps the next seed and this boot's apart.
std::vector<unsigned char> derive(const std::vector<unsigned char>& current, const char* label, const void* inputs,
                                  size_t length) {
  std::vector<unsigned char> message(label, label + std::strlen(label) + 1);
  const auto* in = static_cast<const unsigned char*>(inputs);
  message.insert(message.end(), in, in + length);
  std::vector<unsigned char> out = crypto::hmac(current, message.data(), message.size());
  secure_wipe(message.data(), unsigned(message.size()));
  return out;
}

// The file's content whatever it is, so that a damaged seed still differs from none.
std::vector<unsigned char> current_seed(const char* path) {
  if (!lib::fs::file_exists(path)) return {};
  const long long size = lib::fs::file_size(path);
  if (size != static_cast<long long>(kSeedSize))
    KESH_LOG(LOG_WARNING, "random seed '%s' has %lld bytes, not %u: replaced", path, size, unsigned(kSeedSize));
  if (size < 0 || size > kLargestSeedFile) return {};
  try {
    return readfile(path);
  } catch (const error& e) {
    KESH_LOG(LOG_WARNING, "random seed not read: %s", e.what());
    return {};
  }
}

}  // namespace

bool renew_seed_file(const char* path, const void* inputs, size_t length, unsigned char seed[kSeedSize]) {
  std::vector<unsigned char> current = current_seed(path);
  std::vector<unsigned char> next = derive(current, "quarn seed next", inputs, length);
  bool written = false;
  try {
    if (mkdir_for_path(path) != 0) KESH_FAIL("no folder for '%s'", path);
    writefile(path, next);
    written = true;
  } catch (const error& e) {
    KESH_LOG(LOG_WARNING, "random seed not renewed: %s", e.what());
  }
  if (written) {
    std::vector<unsigned char> mine = derive(current, "quarn seed boot", inputs, length);
    std::memcpy(seed, mine.data(), kSeedSize);
    secure_wipe(mine.data(), unsigned(mine.size()));
  }
  for (std::vector<unsigned char>* secret : {&current, &next})
    if (!secret->empty()) secure_wipe(secret->data(), unsigned(secret->size()));
  return written;
}

}  // namespace kesh
