/*
 * Checks the library's AES-256-CBC encryption and its position-bound HMACs against the openssl
 * command line, and the inputs that must be refused. The encrypt and decrypt helpers turn the
 * pointer-and-length interface into byte vectors. An encrypted block is a 16-byte initialization
 * vector followed by the ciphertext, and the tests split or join the two parts whenever data
 * passes to or from openssl.
 */
#include <gtest/gtest.h>

#include "fixtures.h"
#include "kesh/crypto.h"

using namespace kesh_test;

namespace {

bytes key32(unsigned seed) { return random_bytes(32, seed); }

bytes encrypt(bytes& key, const bytes& plain) {
  // enc_size counts the padded ciphertext without the vector, hence the extra 16 bytes. The call
  // reports the length it wrote through n, and the buffer is cut to that.
  bytes out(kesh::crypto::enc_size(static_cast<unsigned>(plain.size())) + 16);
  unsigned n = 0;
  kesh::crypto::enc(key, plain.data(), static_cast<unsigned>(plain.size()), out.data(), &n);
  out.resize(n);
  return out;
}

bytes decrypt(bytes& key, const bytes& block) {
  // The plain text is shorter than its block, so the block's size is room enough.
  bytes out(block.size());
  unsigned n = 0;
  kesh::crypto::dec(key, block.data(), static_cast<unsigned>(block.size()), out.data(), &n);
  out.resize(n);
  return out;
}

}  // namespace

TEST(KeshCrypto, BlockSizes) {
  struct {
    // Padding adds 1 to 16 bytes, so 15 bytes become 16 but 16 bytes become 32. The whole block is
    // another 16 bytes longer because of the vector.
    unsigned plain, cipher, block;
  } cases[] = {{0, 16, 32}, {15, 16, 32}, {16, 32, 48}, {36, 48, 64}};
  bytes key = key32(1);
  for (const auto& c : cases) {
    EXPECT_EQ(kesh::crypto::enc_size(c.plain), c.cipher);
    const bytes plain = random_bytes(c.plain, c.plain);
    const bytes block = encrypt(key, plain);
    EXPECT_EQ(block.size(), c.block);
    EXPECT_EQ(decrypt(key, block), plain);
  }
  // Fresh vector every time.
  const bytes p = random_bytes(20, 9);
  // Equal output for equal input would mean that the vector was reused.
  EXPECT_NE(encrypt(key, p), encrypt(key, p));
}

TEST(KeshCrypto, AesCbcMatchesOpenssl) {
  const std::string dir = temp_dir();
  bytes key = key32(2);
  const bytes plain = random_bytes(100, 4);
  write_host(dir + "/plain", plain);

  // Ours, decrypted by openssl.
  const bytes block = encrypt(key, plain);
  // The vector goes to openssl as an argument, so the file holds just the ciphertext from byte 16
  // on.
  write_host(dir + "/ours", bytes(block.begin() + 16, block.end()));
  run("openssl enc -d -aes-256-cbc -K " + hex(key) + " -iv " + hex(bytes(block.begin(), block.begin() + 16)) + " -in '" +
      dir + "/ours' -out '" + dir + "/back'");
  EXPECT_EQ(read_host(dir + "/back"), plain);

  // Openssl's, decrypted by ours; an empty input gives one block of padding 16.
  for (size_t n : {size_t(0), size_t(100)}) {
    write_host(dir + "/plain", bytes(plain.begin(), plain.begin() + n));
    const bytes iv = random_bytes(16, 5);
    run("openssl enc -aes-256-cbc -K " + hex(key) + " -iv " + hex(iv) + " -in '" + dir + "/plain' -out '" + dir + "/theirs'");
    // Puts the vector in front of openssl's ciphertext to form the layout that decrypt expects.
    bytes theirs = iv;
    const bytes ct = read_host(dir + "/theirs");
    theirs.insert(theirs.end(), ct.begin(), ct.end());
    EXPECT_EQ(decrypt(key, theirs), bytes(plain.begin(), plain.begin() + n));
  }
}

TEST(KeshCrypto, DecryptRefusesBadPaddingShortInputAndWrongKeys) {
  const std::string dir = temp_dir();
  bytes key = key32(3);
  // Blocks made without padding by openssl: their last plain byte is no valid padding length.
  for (unsigned char last : {0x00, 0x11, 0xff}) {
    bytes plain = random_bytes(32, last);
    // A valid last byte lies between 1 and 16; 0x00 is below that range, 0x11 is 17 and 0xff is
    // far above. The 32 bytes are two full cipher blocks, which is what openssl needs when padding
    // is off.
    plain.back() = last;
    write_host(dir + "/plain", plain);
    const bytes iv = random_bytes(16, 6);
    run("openssl enc -aes-256-cbc -nopad -K " + hex(key) + " -iv " + hex(iv) + " -in '" + dir + "/plain' -out '" + dir + "/ct'");
    bytes block = iv;
    const bytes ct = read_host(dir + "/ct");
    block.insert(block.end(), ct.begin(), ct.end());
    EXPECT_THROW(decrypt(key, block), kesh::error) << int(last);
  }
  const bytes block = encrypt(key, random_bytes(40, 6));
  // The first two lengths cannot hold a vector, 16 has a vector but no ciphertext, and 31 and 40
  // end inside a cipher block.
  for (unsigned n : {0u, 15u, 16u, 31u, 40u})
    EXPECT_THROW(decrypt(key, bytes(block.begin(), block.begin() + n)), kesh::error) << n;
  // Sixteen bytes would be a valid AES-128 key, but the library insists on 32.
  bytes short_key(16, 1);
  EXPECT_THROW(encrypt(short_key, block), kesh::error);
  EXPECT_THROW(decrypt(short_key, block), kesh::error);
}

TEST(KeshCrypto, HmacWithPositionMatchesOpenssl) {
  const std::string dir = temp_dir();
  bytes key = key32(7);
  bytes data = random_bytes(77, 8);
  // The position is appended to the data as a little-endian number before hashing: 260 is 0x104,
  // giving 04 01 00 00, and -1 gives four bytes of ff.
  struct {
    long long offset;
    bytes suffix;
  } cases[] = {{260, {0x04, 0x01, 0x00, 0x00}}, {-1, {0xff, 0xff, 0xff, 0xff}}};
  for (const auto& c : cases) {
    for (bool wide : {false, true}) {
      bytes input = data;
      input.insert(input.end(), c.suffix.begin(), c.suffix.end());
      // The 64-bit form extends the sign: four more bytes of ff for a negative position and zeros
      // otherwise.
      if (wide) input.insert(input.end(), 4, c.offset < 0 ? 0xff : 0x00);
      write_host(dir + "/in", input);
      // openssl prints the file name after the digest, so just the 64 hex digits are kept.
      const std::string expected =
          run("openssl dgst -sha256 -mac HMAC -macopt hexkey:" + hex(key) + " -r '" + dir + "/in' | cut -c1-64").substr(0, 64);
      bytes out(32);
      if (wide)
        kesh::crypto::hmac_off_64(key, c.offset, data, out);
      else
        kesh::crypto::hmac_off_32(key, static_cast<long>(c.offset), data, out);
      EXPECT_EQ(hex(out), expected) << c.offset << " wide " << wide;
    }
  }
  // One byte too small for a SHA-256 result, which must be refused before anything is written past
  // its end.
  bytes small(31);
  EXPECT_THROW(kesh::crypto::hmac_off_32(key, 0, data, small), kesh::error);
}

TEST(KeshCrypto, StoredMacCheck) {
  bytes key = key32(11);
  bytes data = random_bytes(48, 12);
  bytes narrow(32), wide(32);
  kesh::crypto::hmac_off_32(key, 4096, data, narrow);
  kesh::crypto::hmac_off_64(key, -1, data, wide);
  bytes wide_neg(32);
  kesh::crypto::hmac_off_64(key, -1, data, wide_neg);
  bytes narrow_other(32);
  kesh::crypto::hmac_off_32(key, 4097, data, narrow_other);
  bytes other_key = key32(13);

  auto cut = [](const bytes& b, size_t n) { return bytes(b.begin(), b.begin() + n); };
  auto flip_last = [](bytes b) {
    b.back() ^= 1;
    return b;
  };
  // The check is not told which width made the code, so both forms must match. A stored code may
  // be the full 32 bytes or its first 8; lengths 0, 1, 7 and 16 are refused even though their
  // bytes agree. A code made for position 4097 must not pass at 4096, which ties data to its
  // place.
  struct {
    const char* what;
    bytes mac;
    long offset;
    bool key_ok;
    bool match;
  } cases[] = {
      {"whole narrow", narrow, 4096, true, true},
      {"cut to 8", cut(narrow, 8), 4096, true, true},
      {"wide, negative position", wide_neg, -1, true, true},
      {"wide cut to 8", cut(wide, 8), -1, true, true},
      {"other position", narrow, 4097, true, false},
      {"made for the other position", narrow_other, 4096, true, false},
      {"other key", narrow, 4096, false, false},
      {"last byte changed", flip_last(narrow), 4096, true, false},
      {"empty", bytes(), 4096, true, false},
      {"one byte", cut(narrow, 1), 4096, true, false},
      {"seven bytes", cut(narrow, 7), 4096, true, false},
      {"sixteen bytes", cut(narrow, 16), 4096, true, false},
  };
  for (auto& c : cases) {
    bytes& k = c.key_ok ? key : other_key;
    EXPECT_EQ(kesh::crypto::eq_hmac_off(k, c.offset, c.mac, data), c.match) << c.what;
  }
}
