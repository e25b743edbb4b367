// A keystore file as the card finds it on flash0: the container is opened read-only under every key
// set the card tries, its items indexed, and its trusted roots read. The harness writes the file from
// plain fields with MACs that hold (the way the writer does, with a fixed vector), so that the
// fuzzer's bytes reach the item headers and the index rather than stopping at the first MAC.
#include <mbedtls/aes.h>
#include <mbedtls/md.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "core/settings.h"
#include "kesh/error.h"
#include "kesh/storage.h"
#include "ram_volumes.h"
#include "sim/memory.h"

namespace {

using bytes = std::vector<unsigned char>;

bytes hmac(const bytes& key, const unsigned char* data, size_t n, const unsigned char* tail = nullptr,
           size_t tail_n = 0) {
  bytes out(32);
  mbedtls_md_context_t ctx;
  mbedtls_md_init(&ctx);
  mbedtls_md_setup(&ctx, mbedtls_md_info_from_type(MBEDTLS_MD_SHA256), 1);
  mbedtls_md_hmac_starts(&ctx, key.data(), key.size());
  mbedtls_md_hmac_update(&ctx, data, n);
  if (tail_n) mbedtls_md_hmac_update(&ctx, tail, tail_n);
  mbedtls_md_hmac_finish(&ctx, out.data());
  mbedtls_md_free(&ctx);
  return out;
}

// The vector and the PKCS#7-padded AES-256-CBC ciphertext.
bytes encrypt(const bytes& key, const unsigned char* plain, size_t n) {
  bytes padded(plain, plain + n);
  padded.insert(padded.end(), 16 - n % 16, uint8_t(16 - n % 16));
  bytes out(16, 0xA5);
  unsigned char iv[16];
  std::memcpy(iv, out.data(), 16);
  out.resize(16 + padded.size());
  mbedtls_aes_context aes;
  mbedtls_aes_init(&aes);
  mbedtls_aes_setkey_enc(&aes, key.data(), 256);
  mbedtls_aes_crypt_cbc(&aes, MBEDTLS_AES_ENCRYPT, padded.size(), iv, padded.data(), out.data() + 16);
  mbedtls_aes_free(&aes);
  return out;
}

void put_block(bytes& file, const bytes& mac_key, const bytes& block, uint32_t at, size_t mac_len, bool break_mac) {
  const unsigned char pos[4] = {uint8_t(at), uint8_t(at >> 8), uint8_t(at >> 16), uint8_t(at >> 24)};
  bytes mac = hmac(mac_key, block.data(), block.size(), pos, 4);
  if (break_mac) mac[0] ^= 1;
  file.insert(file.end(), block.begin(), block.end());
  file.insert(file.end(), mac.begin(), mac.begin() + mac_len);
}

void put16(unsigned char* p, uint32_t v) { p[0] = uint8_t(v), p[1] = uint8_t(v >> 8); }
void put32(unsigned char* p, uint32_t v) { put16(p, v), put16(p + 2, v >> 16); }

// Input: the key set (bit 0: the zero keys, else the software keys), then per item its type, name
// length, 16-bit data length, a tweak (bit 0: name and data lengths disagree, bit 1: a wrong
// ciphertext length, bit 2: a broken header MAC, bit 3: a broken data MAC, bit 4: a name longer than
// allowed, bit 5: the file ends inside the item, bit 6: data and total lengths one more than the
// data), the name and the data.
bytes keystore_file(const uint8_t* data, size_t size) {
  const bytes master(kesh::settings::kSoftMasterText,
                     kesh::settings::kSoftMasterText + sizeof kesh::settings::kSoftMasterText - 1);
  bytes enc_key(32, 0), mac_key(32, 0);
  if (!(data[0] & 1)) {
    enc_key = hmac(master, reinterpret_cast<const unsigned char*>(kesh::settings::kSoftLabel),
                   sizeof kesh::settings::kSoftLabel - 1);
    mac_key = hmac(master, enc_key.data(), enc_key.size());
  }
  bytes body;
  uint32_t count = 0;
  bool cut = false;
  for (size_t at = 1; at + 5 <= size && !cut; ++count) {
    const uint8_t type = data[at], tweak = data[at + 4];
    const size_t name_len = std::min<size_t>(data[at + 1], size - at - 5);
    const size_t data_len = std::min<size_t>(size_t(data[at + 2] | data[at + 3] << 8), size - at - 5 - name_len);
    const unsigned char* nd = data + at + 5;
    at += 5 + name_len + data_len;
    const uint32_t r = uint32_t(body.size());
    const uint32_t longer = tweak & 64 ? 1 : 0;  // both lengths claim a byte the data does not have
    const uint32_t nd_len = uint32_t(name_len + data_len) + (tweak & 1) + longer;
    unsigned char header[16];
    put16(header, type);
    put16(header + 2, uint32_t(name_len) | (tweak & 16 ? 0x1000 : 0));
    put32(header + 4, uint32_t(data_len) + longer);
    put32(header + 8, nd_len);
    put32(header + 12, (nd_len & ~15u) + 32 + (tweak & 2 ? 16 : 0));
    put_block(body, mac_key, encrypt(enc_key, header, sizeof header), r, 8, tweak & 4);
    put_block(body, mac_key, encrypt(enc_key, nd, name_len + data_len), r + 56, 32, tweak & 8);
    if (tweak & 32) {
      body.resize(body.size() - 1 - tweak % 8);
      cut = true;
    }
  }
  unsigned char plain[36] = "KESH:AES_256_CBC:SHA256";
  put32(plain + 24, 3);
  put32(plain + 28, count);
  put32(plain + 32, uint32_t(body.size()));
  bytes file;
  put_block(file, mac_key, encrypt(enc_key, plain, sizeof plain), 0, 32, false);
  file.insert(file.end(), body.begin(), body.end());
  return file;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The card's memory (its key area in the on-chip memory) and a volume for the file, once.
  static const bool ready = (sim::map_memory(), kesh_test::make_ram_volumes(), true);
  (void)ready;
  if (size < 1) return 0;
  // Half the inputs are the file as it comes, half are written from plain fields.
  kesh_test::put("/flash0/swkeys.kdb", data[0] & 2 ? keystore_file(data, size) : bytes(data + 1, data + size));
  try {
    kesh::storage ks("/flash0/swkeys.kdb", true);
    size_t total = ks.size();
    // What the resolver and the boot ask of the index.
    for (const kesh::policy* p : ks.all_policies()) total += p->tag().size();
    for (const kesh::certificate* root : ks.roots()) {
      total += root->as_bin().size() + ks.is_trusted_root(root->fp()) + ks.policies(root).size();
      if (ks.issuer(*root)) ++total;
      total += ks.cert_chain(*root, true).size();
    }
    if (total == SIZE_MAX) return -1;
  } catch (const kesh::error&) {
  }
  return 0;
}
