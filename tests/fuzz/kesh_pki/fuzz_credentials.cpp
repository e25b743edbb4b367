#include <flatbuffers/flatbuffers.h>
#include <lzma/LzmaEnc.h>

#include <algorithm>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "kesh/error.h"
#include "kesh/private_oid.h"
#include "kesh/resolver.h"
#include "credentials_generated.h"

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

// A valid record whose items are cut from the input (a type byte and a 16-bit length each), so that
// the certificate and policy parsers see the fuzzer's bytes.
std::vector<unsigned char> record_of_items(const uint8_t* data, size_t size) {
  flatbuffers::FlatBufferBuilder b;
  std::vector<flatbuffers::Offset<kesh::fb::CredentialItem>> items;
  for (size_t at = 0; at + 3 <= size && items.size() < 16;) {
    const uint8_t type = data[at] % 3;
    const size_t n = std::min<size_t>(size_t(data[at + 1] | data[at + 2] << 8), size - at - 3);
    items.push_back(kesh::fb::CreateCredentialItem(b, type, b.CreateVector(data + at + 3, n)));
    at += 3 + n;
  }
  b.Finish(kesh::fb::CreateCredentials(b, 1, b.CreateVector(items)));
  return std::vector<unsigned char>(b.GetBufferPointer(), b.GetBufferPointer() + b.GetSize());
}

}  // namespace

// The first byte picks the raw blob, the packed record, or a packed record of fuzzed items; the
// resolver then answers questions on it.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  std::vector<unsigned char> blob;
  if (data[0] % 3 == 2) {
    const std::vector<unsigned char> record = record_of_items(data + 1, size - 1);
    blob = pack(record.data(), record.size());
  } else if (data[0] % 3 == 1) {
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
