// Boot image chain: a 16 MiB image stored as LZMA inside ENCF, read through hasher, decryptor,
// decompressor and loader. Each stage is also timed alone over the same data, in the same run;
// the ratio of the chain's time to the sum of the stages' times shows what the chaining costs.
//
//   kesh_chain_bench [work folder] [rounds]
#include <mbedtls/sha256.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "kesh/stream.h"

namespace {

using bytes = std::vector<unsigned char>;
// 16u << 20 is 16,777,216 bytes, the image size when neither --size nor --file is given.
constexpr size_t kDefaultImageSize = 16u << 20;
// Serves twice: it is the block size handed to encf.py when the stored image is made, and the most
// that read_all asks of a stage in one call.
constexpr unsigned kBlock = 4096;

// A file that cannot be opened comes back as an empty vector, not as an error. main relies on
// this: a work folder with no plain file compares unequal and gets its fixtures made, and an
// unreadable --file ends as "no image".
bytes read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Firmware-like content: code-like runs, tables and some incompressible data.
bytes make_image(size_t size) {
  // The seed is fixed, so the same size gives the same bytes in every run. That lets main
  // recognise the plain file of an earlier run and reuse its fixtures.
  std::mt19937 gen(1234);
  bytes b;
  b.reserve(size);
  std::vector<bytes> motifs;
  for (int i = 0; i < 64; ++i) {
    // Motif lengths run from 4 to 63 bytes.
    bytes m(4 + gen() % 60);
    for (auto& x : m) x = static_cast<unsigned char>(gen());
    motifs.push_back(m);
  }
  while (b.size() < size) {
    const unsigned kind = gen() % 10;
    // Of ten equally likely kinds, 0 to 6 repeat a whole motif, 7 and 8 add 16 bytes with values 0
    // to 3, and 9 adds 32 random bytes. The shares count pieces, not bytes, as the pieces differ
    // in length.
    if (kind < 7) {
      const bytes& m = motifs[gen() % motifs.size()];
      b.insert(b.end(), m.begin(), m.end());
    } else if (kind < 9) {
      for (unsigned i = 0; i < 16; ++i) b.push_back(static_cast<unsigned char>(gen() % 4));
    } else {
      for (unsigned i = 0; i < 32; ++i) b.push_back(static_cast<unsigned char>(gen()));
    }
  }
  // The last piece can run past the end, by at most 62 bytes (a 63-byte motif added when one byte
  // was wanting), and is cut here.
  b.resize(size);
  return b;
}

int sh(const std::string& cmd) { return std::system(cmd.c_str()); }

// Keeps the smallest sample, the round least disturbed by the rest of the host. The huge start
// value makes the first sample replace it.
struct timing {
  double best = 1e99;
  void add(double s) { best = std::min(best, s); }
};

// Whatever fn builds and destroys is timed with it, so a stage's construction and destruction are
// part of its figure.
double seconds(const std::function<void()>& fn) {
  const auto t0 = std::chrono::steady_clock::now();
  fn();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// Pulls exactly n bytes through a stage. Short reads are accepted and a read of 0 ends the loop;
// with full reads, n = 10000 is asked for as 4096, 4096 and 1808. A stream that ends early stops
// the whole program, so no time is ever reported for a truncated stage.
void read_all(kesh::streamer& s, unsigned char* out, size_t n) {
  size_t at = 0;
  while (at < n) {
    const unsigned got = s.read(out + at, static_cast<unsigned>(std::min<size_t>(n - at, kBlock)));
    if (!got) break;
    at += got;
  }
  if (at != n) {
    std::fprintf(stderr, "short stream: %zu of %zu bytes\n", at, n);
    std::exit(1);
  }
}

}  // namespace

int usage() {
  std::fprintf(stderr, "usage: kesh_chain_bench [--size BYTES | --file PLAIN_IMAGE] [--rounds N] [WORK_DIR]\n");
  return 2;
}

int main(int argc, char** argv) {
  std::string dir = (std::filesystem::temp_directory_path() / "kesh-chain-bench").string();
  int rounds = 5;
  size_t size = kDefaultImageSize;
  std::string file;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    // An option given last, without its value, fails the i + 1 < argc test, matches no later
    // branch because of its leading dash, and so ends in usage().
    if (a == "--size" && i + 1 < argc) {
      // Base 0 also takes hexadecimal, so 0x1000 means 4096. Text that is not a number gives 0 and
      // is refused.
      size = std::strtoull(argv[++i], nullptr, 0);
      if (size == 0) return usage();
    } else if (a == "--file" && i + 1 < argc) {
      file = argv[++i];
    } else if (a == "--rounds" && i + 1 < argc) {
      rounds = std::atoi(argv[++i]);
      if (rounds < 1) return usage();
    } else if (!a.empty() && a[0] != '-') {
      dir = a;
    } else {
      return usage();
    }
  }
  std::filesystem::create_directories(dir);
  const std::string hexkey(64, 'c');  // 32 bytes of 0xcc
  // The same key as hexkey in binary form: encf.py encrypts with the text, the decryptors below
  // use these bytes, so the two must change together.
  const bytes k(32, 0xcc);

  const bytes plain = file.empty() ? make_image(size) : read_file(file);
  if (plain.empty()) {
    std::fprintf(stderr, "chain_bench: %s: no image\n", file.c_str());
    return 1;
  }
  // The fixtures are made again only when the plain bytes differ. After a change to the key,
  // kBlock or the tools, use a fresh work folder.
  if (read_file(dir + "/plain") != plain) {
    std::ofstream(dir + "/plain", std::ios::binary).write(reinterpret_cast<const char*>(plain.data()), plain.size());
    std::printf("making fixtures (lzma_alone, ENCF writer)...\n");
    // The output of the first tool is the input of the second, and || skips the second when the
    // first returns nonzero.
    if (sh(std::string(KESH_PYTHON) + " " + KESH_TOOLS_DIR + "/lzma_sized.py " + dir + "/plain " + dir + "/packed") ||
        sh(std::string(KESH_PYTHON) + " " + KESH_TOOLS_DIR + "/encf.py " + dir + "/packed " + dir + "/image --key " +
           hexkey + " --block " + std::to_string(kBlock))) {
      std::fprintf(stderr, "fixture tools failed\n");
      return 1;
    }
  }
  const bytes packed = read_file(dir + "/packed");
  const bytes image = read_file(dir + "/image");
  // scratch takes the output of the source, hash and decrypt runs, so it must hold the larger of
  // the two stored forms.
  bytes target(plain.size() + 64), scratch(std::max(packed.size(), image.size()));
  kesh_gsl::span<unsigned char const> kspan(k.data(), k.size());

  timing source_t, hash_t, decrypt_t, unpack_t, load_t, chain_t;
  for (int r = 0; r < rounds; ++r) {
    // Every stage below also reads from a memreader of its own, so the sum of the stages contains
    // the source's cost several times, the chain's time only once.
    source_t.add(seconds([&] {
      kesh::stream::memreader src({image.data(), image.size()});
      read_all(src, scratch.data(), image.size());
    }));
    hash_t.add(seconds([&] {
      kesh::stream::memreader src({image.data(), image.size()});
      kesh::stream::hasher h(&src, kesh::stream::hasher::SHA256);
      read_all(h, scratch.data(), image.size());
      h.verify("");
    }));
    decrypt_t.add(seconds([&] {
      kesh::stream::memreader src({image.data(), image.size()});
      kesh::stream::decryptor d(&src, kspan, kesh::ENC_AES_CBC);
      read_all(d, scratch.data(), packed.size());
    }));
    unpack_t.add(seconds([&] {
      kesh::stream::memreader src({packed.data(), packed.size()});
      kesh::stream::decompressor d(&src, static_cast<unsigned>(packed.size()), kesh::COMP_LZMA);
      read_all(d, target.data(), plain.size());
    }));
    load_t.add(seconds([&] {
      kesh::stream::memreader src({plain.data(), plain.size()});
      kesh::stream::loader l(&src);
      l.load(target.data(), static_cast<unsigned>(plain.size()));
    }));
    bool ok = false;
    chain_t.add(seconds([&] {
      kesh::stream::memreader src({image.data(), image.size()});
      kesh::stream::hasher h(&src, kesh::stream::hasher::SHA256);
      kesh::stream::loader l(&h);
      // These two start without a source and get one from prepend. The decryptor goes in first,
      // then the decompressor, because the LZMA data lies inside ENCF: bytes run from memreader
      // through hasher, decryptor and decompressor to the loader.
      kesh::stream::decryptor dec(nullptr, kspan, kesh::ENC_AES_CBC);
      kesh::stream::decompressor unz(nullptr, static_cast<unsigned>(image.size()), kesh::COMP_LZMA);
      l.prepend(&dec);
      l.prepend(&unz);
      l.load(target.data(), static_cast<unsigned>(plain.size()));
      // The hasher's count must reach the full stored size as well, so a chain that delivers the
      // plain image but leaves stored bytes unread also fails.
      ok = l.loaded() == plain.size() && h.count() == image.size();
    }));
    if (!ok || std::memcmp(target.data(), plain.data(), plain.size()) != 0) {
      std::fprintf(stderr, "chain produced a wrong image\n");
      return 1;
    }
  }
  // The best times may come from different rounds.
  const double sum = source_t.best + hash_t.best + decrypt_t.best + unpack_t.best + load_t.best;
  std::printf("image: %zu bytes plain, %zu LZMA, %zu ENCF (block %u); best of %d rounds\n", plain.size(), packed.size(),
              image.size(), kBlock, rounds);
  // Each stage at the bytes it handles itself: a stage that sees fewer bytes than the plain image
  // (the stored image is compressed) is not credited with the plain image's size.
  auto row = [&](const char* name, double s, size_t handled, const char* what) {
    // MB here means 10^6 bytes: 16,777,216 bytes in 0.1 s print as 100.0 ms and 167.8 MB/s.
    std::printf("  %-22s %8.1f ms  %8.1f MB/s  of %zu bytes %s\n", name, s * 1e3, handled / s / 1e6, handled, what);
  };
  row("source read", source_t.best, image.size(), "stored");
  row("SHA-256 of stored", hash_t.best, image.size(), "stored");
  row("ENCF decrypt", decrypt_t.best, image.size(), "stored in");
  row("LZMA decode", unpack_t.best, plain.size(), "plain out");
  row("load copy", load_t.best, plain.size(), "plain");
  std::printf("  %-22s %8.1f ms\n", "sum of stages", sum * 1e3);
  row("chain", chain_t.best, plain.size(), "plain delivered");
  std::printf("ratio chain / sum of stages: %.3f\n", chain_t.best / sum);
  return 0;
}
