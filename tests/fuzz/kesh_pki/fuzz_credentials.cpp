#include <lzma/LzmaEnc.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "kesh/error.h"
#include "kesh/private_oid.h"
#include "kesh/resolver.h"

namespace {

// A keystore without items.
class empty_store : public kesh::trust_store {
 public:
  std::vector<const kesh::certificate*> roots() override { return {}; }
  bool is_trusted_root(kesh::fingerprint) override { return false; }
  void lock_cache(bool) override {}
  std::vector<const kesh::policy*> policies(const kesh::certificate*) override { return {}; }
  std::vector<const kesh::policy*> all_policies() override { return {}; }
  const kesh::certificate* issuer(const kesh::certificate&) override { return nullptr; }
  const kesh::certificate* find_certificate(const kesh::fingerprint&) override { return nullptr; }
  std::string name(const kesh::certificate* c) override { return c->short_name(); }
};

void* enc_alloc(void*, size_t n) {
  return std::malloc(n);
}
void enc_free(void*, void* p) {
  std::free(p);
}

// LZMA-alone of the record, so that the record parser sees the fuzzer's bytes.
std::vector<unsigned char> pack(const uint8_t* data, size_t size) {
  ISzAlloc alloc = {enc_alloc, enc_free};
  CLzmaEncProps props;
  LzmaEncProps_Init(&props);
  props.dictSize = 1 << 16;
  std::vector<unsigned char> out(kesh::kPrivateOidSize + 13 + size + size / 3 + 256);
  SizeT props_size = 5;
  SizeT dest_len = out.size() - kesh::kPrivateOidSize - 13;
  unsigned char* header = out.data() + kesh::kPrivateOidSize;
  if (LzmaEncode(header + 13, &dest_len, data, size, &props, header, &props_size, 0, nullptr, &alloc, &alloc) != SZ_OK)
    return {};
  for (int i = 0; i < 8; ++i) header[5 + i] = static_cast<unsigned char>(uint64_t(size) >> (8 * i));
  std::copy(kesh::kPrivateOid, kesh::kPrivateOid + kesh::kPrivateOidSize, out.begin());
  out.resize(kesh::kPrivateOidSize + 13 + dest_len);
  return out;
}

}  // namespace

// The first byte picks the raw blob or the packed record; the resolver then answers questions on it.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  std::vector<unsigned char> blob;
  if (data[0] & 1) {
    blob = pack(data + 1, size - 1);
  } else {
    blob.assign(kesh::kPrivateOid, kesh::kPrivateOid + kesh::kPrivateOidSize);
    blob.insert(blob.end(), data + 1, data + size);
  }
  empty_store store;
  try {
    kesh::resolver r(store);
    unsigned long long created = 0;
    r.load(blob, created);
    for (const kesh::policy* p : r.policies_of(kesh::fingerprint())) {
      std::string msg;
      (void)r.verify(p, msg);
    }
  } catch (const kesh::error&) {
  }
  return 0;
}
