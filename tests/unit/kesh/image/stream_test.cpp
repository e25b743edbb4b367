/*
 * Exercises the chained streams, in which each one pulls its bytes from the source below it: the
 * hasher, the loader and the LZMA decompressor, then the one-shot decompress calls. Inputs come
 * from seeded generators and from lzma_sized.py, and digests are compared with openssl's, so the
 * library is not checked against itself. Sources that hand out fewer bytes than asked, odd read
 * sizes and damaged headers cover the paths where a stream could lose count or stop early. Streams
 * and sources hold pointers or views, so every buffer and lower stream is declared before its user
 * and outlives it.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "fixtures.h"
#include "kesh/compress.h"
#include "kesh/manifest.h"
#include "kesh/stream.h"

using namespace kesh_test;

namespace {

// The folder is kept along with the bytes so that a test can have openssl hash the packed file
// itself.
struct lzma_fixture {
  std::string dir;
  bytes plain;
  bytes packed;
};

lzma_fixture make_lzma(const bytes& plain, const std::string& options) {
  lzma_fixture f{temp_dir(), plain, {}};
  write_host(f.dir + "/plain", plain);
  tool("lzma_sized.py", "'" + f.dir + "/plain' '" + f.dir + "/packed' " + options);
  f.packed = read_host(f.dir + "/packed");
  return f;
}

}  // namespace

TEST(KeshStreams, HasherSeesEveryByteAndVerifies) {
  const std::string dir = temp_dir();
  const bytes data = random_bytes(10000, 21);
  write_host(dir + "/d", data);
  const std::string b64 = base64_of_sha256_file(dir + "/d");

  // The source gives at most 999 bytes a call while 4096 are asked for, so the hasher must go by
  // the count returned, not the count requested.
  recording_source src(data, 999);
  kesh::stream::hasher h(&src, kesh::stream::hasher::SHA256);
  EXPECT_EQ(drain(h, 4096), data);
  EXPECT_TRUE(h.eof());
  EXPECT_EQ(h.as_base64(false), b64);
  // A reference may be bare base64 or carry the SHA256- prefix, and it must match to its last
  // character. A SHA1- prefix or an empty text is merely a mismatch, but the SHA512- prefix below
  // throws.
  struct {
    std::string reference;
    bool same;
  } cases[] = {{"SHA256-" + b64, true}, {b64, true}, {"SHA1-" + b64, false}, {"SHA256-" + b64 + "x", false}, {"", false}};
  for (const auto& c : cases) EXPECT_EQ(h.verify(c.reference.c_str()), c.same) << c.reference;
  EXPECT_FALSE(h.verify(nullptr));
  EXPECT_NE(error_of([&] { h.verify(("SHA512-" + b64).c_str()); }).find("Unsupported qualified hash 'SHA512-"), std::string::npos);

  // Empty source: finished on the first read with the digest of nothing.
  bytes none;
  kesh::stream::memreader empty({none.data(), none.size()});
  kesh::stream::hasher e(&empty, kesh::stream::hasher::SHA256);
  unsigned char b[8];
  EXPECT_EQ(e.read(b, 8), 0u);
  EXPECT_TRUE(e.eof());
  EXPECT_EQ(e.as_base64(true), "SHA256-47DEQpj8HBSa+/TImW+5JCeuQeRkm5NMpJWZG3hSuFU=");

  // A null source is accepted at construction and reported at the first read, which lets Prepend
  // build a hasher first and link it afterwards.
  kesh::stream::hasher orphan(nullptr, kesh::stream::hasher::SHA256);
  EXPECT_NE(error_of([&] { orphan.read(b, 8); }).find("NULL source"), std::string::npos);
  EXPECT_THROW(kesh::stream::hasher(&src, static_cast<kesh::stream::hasher::hash_type>(1)), kesh::error);
}

TEST(KeshStreams, LoaderPiecesAndAlignment) {
  const bytes data = random_bytes(10000, 22);
  recording_source src(data);
  kesh::stream::loader l(&src);
  // Given no target, the loader provides the memory itself, aligned to 64 bytes.
  auto* at = static_cast<unsigned char*>(l.load(nullptr, 10000));
  EXPECT_EQ(reinterpret_cast<uintptr_t>(at) % 64, 0u);
  EXPECT_EQ(std::memcmp(at, data.data(), data.size()), 0);
  // The loader asks in pieces of at most 4096 bytes: 4096 + 4096 + 1808 = 10000. The word count
  // below is in units of 4 bytes, hence 2500.
  EXPECT_EQ(src.requests, (std::vector<unsigned>{4096, 4096, 1808}));
  EXPECT_EQ(l.wordcount(), 2500u);
  EXPECT_EQ(l.loaded(), 10000u);

  // A short source leaves the load short, and says so.
  bytes target(8192, 0xee);
  // Has to be a named object, because recording_source only views the bytes and its overload for
  // temporaries is deleted.
  const bytes five_thousand(5000, 1);
  recording_source small(five_thousand);
  kesh::stream::loader s(&small);
  EXPECT_EQ(s.load(target.data(), 8192), target.data());
  EXPECT_EQ(s.loaded(), 5000u);
  EXPECT_EQ(target[4999], 1);
  // The 0xee fill survives just past the last loaded byte, so a short load neither clears nor
  // overwrites the rest. A caller has to check loaded(), since the returned pointer is the same as
  // for a full load.
  EXPECT_EQ(target[5000], 0xee);
}

TEST(KeshStreams, Prepend) {
  bytes data = {1, 2, 3};
  kesh::stream::memreader src({data.data(), data.size()});
  kesh::stream::loader l(&src);
  kesh::stream::hasher h(nullptr, kesh::stream::hasher::SHA256);
  // The new stream takes over the loader's source and becomes the loader's source in turn: l reads
  // from h, and h from src.
  EXPECT_EQ(l.prepend(&h), &h);
  EXPECT_EQ(l.source(), &h);
  EXPECT_EQ(h.source(), &src);
  EXPECT_THROW(l.prepend(nullptr), kesh::error);
  kesh::streamer lone;
  kesh::stream::hasher h2(&src, kesh::stream::hasher::SHA256);
  clear_log();
  // lone has no source to pass on, so h2 keeps the one it was built with instead of having it
  // replaced by null.
  lone.prepend(&h2);
  EXPECT_EQ(h2.source(), &src);
  EXPECT_TRUE(logged(kesh::LOG_DEBUG, "Warning, inheriting NULL stream source"));
}

TEST(KeshDecompressor, DecodesLzmaAloneInAnyPieces) {
  struct {
    const char* what;
    bytes plain;
    const char* options;
  } cases[] = {
      {"text", text_bytes(200000, 1), ""},
      {"text with end mark", text_bytes(200000, 2), "--eos"},
      {"random", random_bytes(70000, 3), ""},
      {"random with end mark", random_bytes(70000, 4), "--eos"},
      {"one byte", bytes{7}, "--eos"},
      {"small dictionary", text_bytes(100000, 5), "--dict 12"},
  };
  for (const auto& c : cases) {
    const lzma_fixture f = make_lzma(c.plain, c.options);
    const std::string stored_hash = base64_of_sha256_file(f.dir + "/packed");
    for (unsigned piece : {1u, 777u, 4096u, 1u << 20}) {
      // Reading one byte at a time is kept to the smaller inputs to limit the run time; the texts
      // of 100000 and 200000 bytes skip it.
      if (piece == 1 && c.plain.size() > 70000) continue;
      // Chunks of up to 5000 bytes do not line up with the output pieces, so the decoder has to
      // carry input over from one read to the next.
      recording_source src(f.packed, 5000);
      kesh::stream::hasher h(&src, kesh::stream::hasher::SHA256);
      kesh::stream::decompressor d(&h, static_cast<unsigned>(f.packed.size()), kesh::COMP_LZMA);
      bytes out, buf(piece);
      while (!d.eof()) {
        const unsigned n = d.read(buf.data(), piece);
        // A read of nothing before the end would otherwise loop forever; the eof check after the
        // loop then reports it.
        if (n == 0) break;
        out.insert(out.end(), buf.begin(), buf.begin() + n);
      }
      EXPECT_EQ(out, c.plain) << c.what << " piece " << piece;
      EXPECT_TRUE(d.eof()) << c.what;
      // Every stored byte, end mark included, went through the hash below.
      EXPECT_EQ(h.count(), f.packed.size()) << c.what;
      EXPECT_TRUE(h.verify(stored_hash.c_str())) << c.what;
    }
  }
}

TEST(KeshDecompressor, InputSizeFromTheSource) {
  const lzma_fixture f = make_lzma(text_bytes(30000, 6), "");
  kesh::stream::memreader src({f.packed.data(), f.packed.size()});
  // unsigned(-1) means the input size is not given, and the decompressor gets it from its source.
  // A memreader knows its size; the hasher used below does not supply one, and the error comes at
  // the first read, not at construction.
  kesh::stream::decompressor d(&src, unsigned(-1), kesh::COMP_LZMA);
  EXPECT_EQ(drain(d, 4096), f.plain);

  kesh::stream::memreader src2({f.packed.data(), f.packed.size()});
  kesh::stream::hasher unsized(&src2, kesh::stream::hasher::SHA256);
  kesh::stream::decompressor d2(&unsized, unsigned(-1), kesh::COMP_LZMA);
  unsigned char b[16];
  EXPECT_NE(error_of([&] { d2.read(b, 16); }).find("Decompressor needs to know input size at this point"), std::string::npos);
}

TEST(KeshDecompressor, RefusedStreams) {
  const lzma_fixture f = make_lzma(text_bytes(50000, 7), "");
  // Cuts the packed stream to keep bytes, or leaves it whole for ~size_t(0), then edits the copy.
  // An LZMA header is 13 bytes: one of properties, four of dictionary size and eight of unpacked
  // size, both little endian. Keeping 3 therefore ends inside the first five bytes and keeping 9
  // inside the size field, while the garbage row starts at byte 13 to leave the header intact.
  auto with = [&](size_t keep, std::function<void(bytes&)> change) {
    bytes b(f.packed.begin(), f.packed.begin() + std::min(keep, f.packed.size()));
    change(b);
    return b;
  };
  auto none = [](bytes&) {};
  // The little-endian bytes 00 00 00 40 ask for a dictionary of 1 GiB for an image of 50000 bytes.
  bytes huge_dictionary = with(~size_t(0), [](bytes& b) { b[1] = 0; b[2] = 0; b[3] = 0; b[4] = 0x40; });
  struct {
    const char* what;
    bytes stream;
    std::string message;
  } cases[] = {
      {"truncated", with(f.packed.size() / 2, none), "All input data consumed but some output still missing"},
      {"size missing", with(~size_t(0), [](bytes& b) { std::memset(&b[5], 0xff, 8); }), "LZMA stream size is missing"},
      {"size beyond 32 bits", with(~size_t(0), [](bytes& b) { b[12] = 1; }), "is too large"},
      {"no header", with(3, none), "failed to read LZMA header"},
      {"no size", with(9, none), "failed to read size field"},
      {"bad properties", with(~size_t(0), [](bytes& b) { b[0] = 225; }), "failed to alloc LzmaDec"},
      {"garbage", with(~size_t(0), [](bytes& b) { for (size_t i = 13; i < b.size(); i += 7) b[i] ^= 0x55; }), "LZMA"},
  };
  for (const auto& c : cases) {
    kesh::stream::memreader src({c.stream.data(), c.stream.size()});
    kesh::stream::decompressor d(&src, static_cast<unsigned>(c.stream.size()), kesh::COMP_LZMA);
    const std::string e = error_of([&] { drain(d, 4096); });
    EXPECT_NE(e.find(c.message), std::string::npos) << c.what << ": " << e;
  }
  // A dictionary larger than the image is not allocated as asked.
  kesh::stream::memreader src({huge_dictionary.data(), huge_dictionary.size()});
  kesh::stream::decompressor d(&src, static_cast<unsigned>(huge_dictionary.size()), kesh::COMP_LZMA);
  EXPECT_EQ(drain(d, 4096), f.plain);
  // An unsupported algorithm is refused by the constructor, whereas a null source shows only at
  // the first read.
  EXPECT_THROW(kesh::stream::decompressor(&src, 100, kesh::COMP_NONE), kesh::error);
  kesh::stream::decompressor orphan(nullptr, 100, kesh::COMP_LZMA);
  unsigned char b[4];
  EXPECT_NE(error_of([&] { orphan.read(b, 4); }).find("Cannot init decompressor with a NULL source"), std::string::npos);
}

TEST(KeshDecompressor, OneShot) {
  const lzma_fixture f = make_lzma(text_bytes(40000, 8), "--eos");
  // This form sizes its result from the header; the next one fills the caller's buffer and returns
  // the number of bytes written.
  EXPECT_EQ(kesh::compress::decompress({f.packed.data(), f.packed.size()}), f.plain);
  bytes out(40000);
  EXPECT_EQ(kesh::compress::decompress({f.packed.data(), f.packed.size()}, {out.data(), out.size()}), 40000u);
  EXPECT_EQ(out, f.plain);

  // len carries the capacity in and is passed by pointer, so it is set again before each later
  // call. The codes differ by cause: -1 for a buffer one byte too small or a header without a
  // size, -2 for input that ends early, -3 for null input.
  size_t len = 39999;  // too small
  EXPECT_EQ(kesh::compress::decompress(f.packed.data(), f.packed.size(), out.data(), &len), -1);
  bytes unsized = f.packed;
  std::memset(&unsized[5], 0xff, 8);
  len = out.size();
  EXPECT_EQ(kesh::compress::decompress(unsized.data(), unsized.size(), out.data(), &len), -1);
  bytes broken(f.packed.begin(), f.packed.begin() + f.packed.size() / 2);
  len = out.size();
  EXPECT_EQ(kesh::compress::decompress(broken.data(), broken.size(), out.data(), &len), -2);
  len = out.size();
  EXPECT_EQ(kesh::compress::decompress(nullptr, 100, out.data(), &len), -3);

  // 12 bytes are one short of a complete header.
  EXPECT_NE(error_of([&] { kesh::compress::decompress({f.packed.data(), 12}); })
                .find("Invalid input, nothing to decompress, len = 12"),
            std::string::npos);
  // Only the header is left, with an unpacked size of 0; the vector form turns the code -3 into an
  // exception.
  bytes zero(f.packed.begin(), f.packed.begin() + 13);
  std::memset(&zero[5], 0, 8);
  EXPECT_NE(error_of([&] { kesh::compress::decompress({zero.data(), zero.size()}); }).find("decompression error, code: -3"),
            std::string::npos);
  bytes big = f.packed;
  big[5] = 0;
  big[6] = 0;
  big[7] = 0;
  big[8] = 0x01;  // 16 MiB + 0: above the vector form's limit
  // The size field now reads 01 00 00 01, that is 0x01000001 or 16777217 bytes, one more than 16
  // MiB. The upper four bytes are already zero, as the real size is 40000.
  big[5] = 1;
  EXPECT_NE(error_of([&] { kesh::compress::decompress({big.data(), big.size()}); }).find("above the limit"), std::string::npos);
}
