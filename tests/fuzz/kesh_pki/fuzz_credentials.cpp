#include <flatbuffers/flatbuffers.h>
#include <lzma/LzmaEnc.h>
#include <mbedtls/ctr_drbg.h>
#include <mbedtls/pk.h>
#include <mbedtls/sha256.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <set>
#include <memory>
#include <string>
#include <vector>

#include "credentials_generated.h"
#include "kesh/error.h"
#include "kesh/private_oid.h"
#include "kesh/resolver.h"
#include "pki/support.h"
#include "policy_generated.h"

namespace {

void* enc_alloc(void*, size_t n) { return std::malloc(n); }
void enc_free(void*, void* p) { std::free(p); }

// LZMA-alone of the record, so that the record parser sees the fuzzer's bytes.
std::vector<unsigned char> pack(const uint8_t* data, size_t size) {
  ISzAlloc alloc = {enc_alloc, enc_free};
  CLzmaEncProps props;
  LzmaEncProps_Init(&props);
  props.dictSize = 1 << 16;
  props.level = 0;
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

// A record of items (type 1 certificate, 2 policy) and its creation time.
std::vector<unsigned char> record(const std::vector<std::pair<uint8_t, std::vector<unsigned char>>>& items) {
  flatbuffers::FlatBufferBuilder b;
  std::vector<flatbuffers::Offset<kesh::fb::CredentialItem>> offsets;
  for (const auto& item : items) offsets.push_back(kesh::fb::CreateCredentialItem(b, item.first, b.CreateVector(item.second)));
  b.Finish(kesh::fb::CreateCredentials(b, 1, b.CreateVector(offsets)));
  return std::vector<unsigned char>(b.GetBufferPointer(), b.GetBufferPointer() + b.GetSize());
}

// A valid record whose items are cut from the input (a type byte and a 16-bit length each), so that
// the certificate and policy parsers see the fuzzer's bytes.
std::vector<unsigned char> record_of_items(const uint8_t* data, size_t size) {
  std::vector<std::pair<uint8_t, std::vector<unsigned char>>> items;
  for (size_t at = 0; at + 3 <= size && items.size() < 16;) {
    const size_t n = std::min<size_t>(size_t(data[at + 1] | data[at + 2] << 8), size - at - 3);
    items.push_back({uint8_t(data[at] % 3), std::vector<unsigned char>(data + at + 3, data + at + 3 + n)});
    at += 3 + n;
  }
  return record(items);
}

// The trust fixtures: roots the store trusts, certificates it holds, and certificates with their
// signing keys that a record may carry.
struct party {
  std::string name;
  std::unique_ptr<kesh::certificate> cert;
  std::unique_ptr<mbedtls_pk_context> key;
};

struct world {
  pki_test::fake_store store;
  std::vector<party> parties;
  mbedtls_ctr_drbg_context rng;
};

int fixed_entropy(void*, unsigned char* out, size_t n) {
  std::fill(out, out + n, 0x5A);
  return 0;
}

world& the_world() {
  static world* w = [] {
    auto* w = new world;
    w->store.root("root").root("other_root").other("inter").other("ext_ca").stored_policy("cred_star_delegate");
    w->store.stored_policy("group_root");
    mbedtls_ctr_drbg_init(&w->rng);
    mbedtls_ctr_drbg_seed(&w->rng, fixed_entropy, nullptr, nullptr, 0);
    for (const char* name : {"root", "other_root", "inter", "signer", "delegate", "ext_ca", "ext_signer", "other_ext",
                             "rogue", "deep0", "deep1", "deep2", "cyc_a", "cyc_b_seed"}) {
      party p;
      p.name = name;
      p.cert = std::make_unique<kesh::certificate>(pki_test::cert(name));  // every one of them parses
      const std::string key_name = std::string(name) == "cyc_b_seed" ? "cyc_b" : name;
      pki_test::bytes pem = pki_test::fixture(key_name + ".key");
      pem.push_back(0);
      p.key = std::make_unique<mbedtls_pk_context>();
      mbedtls_pk_init(p.key.get());
      if (mbedtls_pk_parse_key(p.key.get(), pem.data(), pem.size(), nullptr, 0) != 0)
        std::abort();
      w->parties.push_back(std::move(p));
    }
    return w;
  }();
  return *w;
}

// Signatures are slow under the sanitizers; a mutated input mostly keeps most of its grants.
std::vector<unsigned char> sign(world& w, mbedtls_pk_context* key, const std::vector<unsigned char>& body) {
  static std::map<std::pair<mbedtls_pk_context*, std::vector<unsigned char>>, std::vector<unsigned char>> cache;
  const auto known = cache.find({key, body});
  if (known != cache.end()) return known->second;
  unsigned char hash[32];
  mbedtls_sha256_ret(body.data(), body.size(), hash, 0);
  std::vector<unsigned char> sig(MBEDTLS_PK_SIGNATURE_MAX_SIZE);
  size_t n = 0;
  if (mbedtls_pk_sign(key, MBEDTLS_MD_SHA256, hash, sizeof hash, sig.data(), &n, mbedtls_ctr_drbg_random, &w.rng) != 0)
    std::abort();
  sig.resize(n);
  if (cache.size() > 100000) cache.clear();
  cache[{key, body}] = sig;
  return sig;
}

// Grants made from the input and signed with the fixtures' keys, so that the trust decisions see
// records whose signatures hold: a mask of the certificates the record carries, then per grant its
// subject, its signer, its type, flags (bit 0: signed with the next party's key instead, bits 1-2:
// the window always, past, future or fuzzed, bit 3: the signer's fingerprint fuzzed), the value's
// length and the value.
std::vector<unsigned char> signed_grants(world& w, const uint8_t* data, size_t size) {
  std::vector<std::pair<uint8_t, std::vector<unsigned char>>> items;
  const size_t n = w.parties.size();
  if (size < 2) return record(items);
  const unsigned mask = data[0] | data[1] << 8;
  for (size_t i = 0; i < n; ++i)
    if (mask >> i & 1) {
      const auto der = w.parties[i].cert->as_bin();
      items.push_back({1, std::vector<unsigned char>(der.begin(), der.end())});
    }
  for (size_t at = 2; at + 5 <= size && items.size() < 20;) {
    const party& subject = w.parties[data[at] % n];
    const size_t signer_at = data[at + 1] % n;
    const uint8_t type = data[at + 2];
    const uint8_t flags = data[at + 3];
    const size_t len = std::min<size_t>(data[at + 4], size - at - 5);
    const std::string value(reinterpret_cast<const char*>(data + at + 5), len);
    at += 5 + len;
    long long from = 0, to = kesh::policy::kAlways;
    switch (flags >> 1 & 3) {
      case 1: from = 1000, to = 2000; break;
      case 2: from = kesh::policy::kAlways - 1000; break;
      case 3: from = (long long)(value.size()) << 40, to = from + (static_cast<long long>(flags) << 30); break;
    }
    flatbuffers::FlatBufferBuilder body_builder;
    body_builder.Finish(kesh::fb::CreatePolicyBody(
        body_builder, int8_t(type % 4 == 1 ? type : type % 4),
        body_builder.CreateVector(subject.cert->fp().data(), 32), body_builder.CreateString(value), from, to, flags >> 4));
    const std::vector<unsigned char> body(body_builder.GetBufferPointer(),
                                          body_builder.GetBufferPointer() + body_builder.GetSize());
    const party& signer = w.parties[signer_at];
    const party& key_holder = flags & 1 ? w.parties[(signer_at + 1) % n] : signer;
    const kesh::fingerprint fp = signer.cert->fp();
    std::vector<unsigned char> signer_fp(fp.data(), fp.data() + 32);
    if (flags & 8) signer_fp[0] ^= 1;
    flatbuffers::FlatBufferBuilder b;
    b.Finish(kesh::fb::CreateSignedPolicy(b, b.CreateVector(body), b.CreateVector(signer_fp),
                                          b.CreateVector(sign(w, key_holder.key.get(), body))));
    items.push_back({2, std::vector<unsigned char>(b.GetBufferPointer(), b.GetBufferPointer() + b.GetSize())});
  }
  return record(items);
}

}  // namespace

// The first byte picks the raw blob, the packed record, a packed record of fuzzed items, or a record
// of signed grants; the resolver over a store with trusted roots then answers every question a
// boot asks of it.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  world& w = the_world();
  std::vector<unsigned char> blob;
  switch (data[0] % 4) {
    case 0:
      blob.assign(kesh::kPrivateOid, kesh::kPrivateOid + kesh::kPrivateOidSize);
      blob.insert(blob.end(), data + 1, data + size);
      break;
    case 1:
      blob = pack(data + 1, size - 1);
      break;
    case 2: {
      const std::vector<unsigned char> r = record_of_items(data + 1, size - 1);
      blob = pack(r.data(), r.size());
      break;
    }
    default: {
      const std::vector<unsigned char> r = signed_grants(w, data + 1, size - 1);
      blob = pack(r.data(), r.size());
    }
  }
  try {
    kesh::resolver r(w.store);
    unsigned long long created = 0;
    r.load(blob, created);
    // Each grant once: the leaves' and every party's.
    std::vector<const kesh::policy*> grants = r.policies_of(kesh::fingerprint());
    for (const party& p : w.parties)
      for (const kesh::policy* g : r.policies_of(p.cert->fp())) grants.push_back(g);
    std::set<const kesh::policy*> asked;
    for (const kesh::policy* g : grants) {
      if (!asked.insert(g).second) continue;
      std::string msg;
      (void)r.verify(g, msg);
      try {
        if (const kesh::certificate* holder = r.get(g->subject_fp())) {
          (void)r.trust_chain(*holder);
          (void)r.has_policy(*g, holder);
        }
      } catch (const kesh::error&) {
      }
    }
  } catch (const kesh::error&) {
  }
  return 0;
}
