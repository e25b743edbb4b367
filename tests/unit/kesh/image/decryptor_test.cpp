/*
 * Checks the library's decryptor against encrypted files written by a separate tool. make_encf has
 * the tool encrypt seeded bytes under the shared key, and decrypt_all reads the file back through
 * a source that can be made to give short reads. The tests cover sizes around block edges, refused
 * headers, keys and block sizes, a damaged piece, and the full chain down to unpacked data.
 * Refusals arrive as kesh::error, but a piece that fails its integrity check is only logged at
 * debug level, so tests of that clear the log first and search it afterwards.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "fixtures.h"
#include "kesh/stream.h"

using namespace kesh_test;

namespace {

// The tool gets this key as hex text and the library gets it as raw bytes, so both sides work from
// the same 32 bytes.
const bytes kKey = random_bytes(32, 77);

bytes make_encf(const std::string& dir, const bytes& plain, unsigned block) {
  write_host(dir + "/plain", plain);
  tool("encf.py", "'" + dir + "/plain' '" + dir + "/enc' --key " + hex(kKey) + " --block " + std::to_string(block));
  return read_host(dir + "/enc");
}

// Decrypts a whole ENCF image read through a source that hands out at most `cap` bytes a call.
bytes decrypt_all(const bytes& file, const bytes& key, unsigned piece, unsigned cap = ~0u) {
  // The source only views file, which therefore has to outlive it. A small cap makes the decryptor
  // gather one piece from several reads.
  recording_source src(file, cap);
  kesh::stream::decryptor d(&src, {key.data(), key.size()}, kesh::ENC_AES_CBC);
  const bytes out = drain(d, piece);
  // drain stops at the first read of 0 bytes; the decryptor must also report the end by then.
  EXPECT_TRUE(d.eof());
  return out;
}

}  // namespace

TEST(KeshDecryptor, Geometries) {
  // The sizes sit just below, on and just above a block edge, where the padding may or may not
  // open another piece.
  struct {
    unsigned block;
    std::vector<size_t> sizes;
  } cases[] = {
      {16, {0, 1, 15, 16, 17, 32, 100}},
      {32, {31, 32, 33, 64}},
      {4096, {0, 4095, 4096, 4097, 8192 + 5}},
      {1048576, {17, 1048576, 1048577}},
  };
  for (const auto& c : cases) {
    for (size_t size : c.sizes) {
      const std::string dir = temp_dir();
      const bytes plain = random_bytes(size, unsigned(size + c.block));
      const bytes file = make_encf(dir, plain, c.block);
      // Padding adds 1 to 16 bytes, so a full last block still grows: 15 becomes 16, 16 becomes 32
      // and 0 becomes 16.
      const size_t total = (size + 16) & ~size_t(15);
      // Rounded up, since the last piece may be short. Size 4096 with block 4096 pads to 4112 and
      // takes 2 pieces, so the file has 64 + 4112 + 2 * 32 = 4240 bytes.
      const size_t pieces = (total + c.block - 1) / c.block;
      ASSERT_EQ(file.size(), 64 + total + 32 * pieces);
      clear_log();
      for (unsigned piece : {1u, 1000u, 65536u}) {
        // Reading byte by byte is left out for the megabyte cases, which would need over a million
        // calls each.
        if (piece == 1 && size > 10000) continue;
        EXPECT_EQ(decrypt_all(file, kKey, piece, 777), plain) << "block " << c.block << " size " << size;
      }
      // Matching plain text does not prove that the integrity checks passed, because a failed one
      // does not stop the reading; only the log tells.
      EXPECT_FALSE(logged(kesh::LOG_DEBUG, "integrity check failed")) << c.block << " " << size;
    }
  }
}

TEST(KeshDecryptor, SizeIsKnownAfterTheHeader) {
  const bytes file = make_encf(temp_dir(), random_bytes(5000, 1), 1024);
  kesh::stream::memreader src({file.data(), file.size()});
  kesh::stream::decryptor d(&src, {kKey.data(), kKey.size()}, kesh::ENC_AES_CBC);
  // The constructor reads nothing that tells the size; the first read takes in the header, and
  // until then size() is -1.
  EXPECT_EQ(d.size(), -1);
  unsigned char b[10];
  EXPECT_EQ(d.read(b, 10), 10u);
  // This is the plain size, not the padded 5008 bytes of ciphertext.
  EXPECT_EQ(d.size(), 5000);
}

TEST(KeshDecryptor, RefusedFiles) {
  const std::string dir = temp_dir();
  const bytes plain = random_bytes(3000, 2);
  const bytes good = make_encf(dir, plain, 1024);
  // Each case edits its own copy, so good stays intact for the others.
  auto changed = [&](std::function<void(bytes&)> fn) {
    bytes b = good;
    fn(b);
    return b;
  };
  const bytes wrong_key = random_bytes(32, 78);
  // 3000 plain bytes pad to 3008, stored as pieces of 1024, 1024 and 960 bytes, each with 32 more.
  // A full piece is thus 1056 bytes, the number in the last message, and cutting 100 bytes lands
  // inside the final piece.
  struct {
    const char* what;
    bytes file;
    bytes key;
    std::string message;
  } cases[] = {
      {"version 1.2", changed([](bytes& b) { b[6] = 2; }), kKey, "unhandled file format version: 1.2"},
      {"magic", changed([](bytes& b) { b[0] = 'X'; }), kKey, "not an encrypted file"},
      {"plain size changed", changed([](bytes& b) { b[8] ^= 1; }), kKey, "corrupt header"},
      {"header MAC changed", changed([](bytes& b) { b[63] ^= 1; }), kKey, "corrupt header"},
      {"wrong key", good, wrong_key, "corrupt header"},
      {"short header", bytes(good.begin(), good.begin() + 31), kKey, "could not read header"},
      {"no header MAC", bytes(good.begin(), good.begin() + 40), kKey, "could not read header HMAC"},
      {"cut inside a piece", bytes(good.begin(), good.end() - 100), kKey, "bytes of ciphertext, got nothing"},
      {"cut after the header", bytes(good.begin(), good.begin() + 64), kKey, "Asked 1056 bytes of ciphertext, got nothing"},
  };
  for (const auto& c : cases) {
    const std::string e = error_of([&] { decrypt_all(c.file, c.key, 4096); });
    EXPECT_NE(e.find(c.message), std::string::npos) << c.what << ": " << e;
  }
  // 15 and 24 are not multiples of 16, and 1048592 is 16 above the largest block that Geometries
  // reads. The tool writes these three with a valid header MAC, so the refusal comes from the size
  // itself.
  for (unsigned block : {15u, 24u, 1048592u, 0u}) {
    // For 0 the tool is given 16, and the size field is cleared afterwards in the copy.
    const bytes file = make_encf(temp_dir(), bytes(100, 3), block ? block : 16);
    bytes b = file;
    if (!block) std::memset(&b[12], 0, 4);  // header MAC now wrong: refused before the block size
    const std::string e = error_of([&] { decrypt_all(b, kKey, 4096); });
    const std::string expected = block ? "invalid block size: " + std::to_string(block) + " bytes" : "corrupt header";
    EXPECT_NE(e.find(expected), std::string::npos) << block << ": " << e;
  }
  // A key of 16 bytes is refused by the constructor, before any read.
  const bytes short_key(16, 1);
  kesh::stream::memreader src({good.data(), good.size()});
  EXPECT_THROW(kesh::stream::decryptor(&src, {short_key.data(), short_key.size()}, kesh::ENC_AES_CBC), kesh::error);
  EXPECT_NE(error_of([&] { kesh::stream::decryptor(&src, {kKey.data(), kKey.size()}, kesh::ENC_NONE); })
                .find("Unsupported decryption algorithm (0)"),
            std::string::npos);
  // Building without a source is allowed, since a chain supplies it later through prepend; only
  // reading without one throws.
  kesh::stream::decryptor orphan(nullptr, {kKey.data(), kKey.size()}, kesh::ENC_AES_CBC);
  unsigned char b[4];
  EXPECT_NE(error_of([&] { orphan.read(b, 4); }).find("Decryptor must have source"), std::string::npos);
}

TEST(KeshDecryptor, DamagedPieceIsReportedAndReadOn) {
  const std::string dir = temp_dir();
  const bytes plain = random_bytes(4096 * 3, 4);
  bytes file = make_encf(dir, plain, 4096);
  // The offset skips the 64-byte header and the first piece with its 32 extra bytes, then goes 100
  // bytes into the second piece: 64 + 4128 + 100 = 4292.
  file[64 + (4096 + 32) + 100] ^= 0x01;  // ciphertext of the second piece
  clear_log();
  const bytes out = decrypt_all(file, kKey, 4096);
  EXPECT_TRUE(logged(kesh::LOG_DEBUG, "block 2: integrity check failed"));
  EXPECT_FALSE(logged(kesh::LOG_DEBUG, "block 1: integrity check failed"));
  EXPECT_FALSE(logged(kesh::LOG_DEBUG, "block 3: integrity check failed"));
  // The damaged piece is still delivered at full length, so later pieces keep their places.
  ASSERT_EQ(out.size(), plain.size());
  EXPECT_NE(out, plain);
  EXPECT_TRUE(std::equal(plain.begin(), plain.begin() + 4096, out.begin()));
}

TEST(KeshDecryptor, ChainOfToolMadeImageMatchesOpenssl) {
  const std::string dir = temp_dir();
  const bytes plain = text_bytes(300000, 9);
  write_host(dir + "/plain", plain);
  tool("lzma_sized.py", "'" + dir + "/plain' '" + dir + "/packed'");
  tool("encf.py", "'" + dir + "/packed' '" + dir + "/image' --key " + hex(kKey) + " --block 8192");
  const bytes image = read_host(dir + "/image");
  const std::string stored = "SHA256-" + base64_of_sha256_file(dir + "/image");

  // The boot loaders' order: loader, decompressor, decryptor, hasher, source.
  kesh::stream::memreader src({image.data(), image.size()});
  kesh::stream::hasher h(&src, kesh::stream::hasher::SHA256);
  kesh::stream::loader l(&h);
  l.prepend(new kesh::stream::decryptor(nullptr, {kKey.data(), kKey.size()}, kesh::ENC_AES_CBC));
  // source() returns the stream just prepended, and the unique_ptr takes over its ownership. It is
  // declared after the loader, so it is destroyed before it.
  std::unique_ptr<kesh::streamer> dec(l.source());
  // The decompressor is given the stored size of the image, not the unpacked one.
  l.prepend(new kesh::stream::decompressor(nullptr, static_cast<unsigned>(image.size()), kesh::COMP_LZMA));
  std::unique_ptr<kesh::streamer> unz(l.source());
  const auto* at = static_cast<const unsigned char*>(l.load(nullptr, static_cast<unsigned>(plain.size())));
  EXPECT_EQ(l.loaded(), plain.size());
  EXPECT_EQ(std::memcmp(at, plain.data(), plain.size()), 0);
  // The hasher sits next to the source, so the digest is that of the encrypted file and can be
  // checked only after the load.
  EXPECT_TRUE(h.verify(stored.c_str()));
  // Every stored byte has to pass the hasher, or the digest would cover just part of the file.
  EXPECT_EQ(h.count(), image.size());
}
