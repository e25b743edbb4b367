/*
 * Checks a stored image block by block against 16-bit Hamming codewords from its ".vecc" companion
 * and repairs single flipped bits. try_to_fix drives the work: it parses the companion, ties it to
 * the manifest by hash, then checks and corrects each covered block in memory while hashing the
 * result. Corrected bytes go to the image file only after that hash equals the manifest's, and a
 * corrected companion is written back only if it matches its own manifest hash. The codeword
 * functions share one lookup table, built on first use.
 */
#include "kesh/hamming.h"

#include <mbedtls/sha256.h>

#include <array>
#include <cstring>

#include "common/endian/LittleEndian.h"
#include "core/fileapi.h"
#include "kesh/error.h"
#include "kesh/hash.h"
#include "kesh/util.h"

namespace kesh::hamming {
namespace {

constexpr unsigned kMagicSize = 4;
constexpr unsigned kHashOffset = 4;
constexpr unsigned kNameOffset = 36;
constexpr unsigned kMinCompanion = 38;

// Per byte of a block and per byte value: the XOR of the positions of its 1 bits.
struct syndrome_tables {
  // Data bits are numbered from 3 upwards with powers of two left out, so the bits of byte 0 sit
  // at positions 3, 5, 6, 7, 9, 10, 11 and 12. The powers of two belong to the check bits, which
  // is how checkHammingCode tells the two kinds of error apart.
  std::vector<std::array<uint16_t, 256>> t;
  syndrome_tables() : t(kBlockSize) {
    unsigned position = 1;
    for (unsigned i = 0; i < kBlockSize; ++i) {
      uint16_t bit_pos[8];
      for (unsigned b = 0; b < 8; ++b) {
        while ((position & (position - 1)) == 0) ++position;  // skip the check positions
        bit_pos[b] = static_cast<uint16_t>(position++);
      }
      t[i][0] = 0;
      for (unsigned v = 1; v < 256; ++v) {
        const unsigned low = v & (0u - v);
        // Each entry extends a smaller one by its lowest set bit, so ascending order of v matters.
        // For byte 0, t[3] is t[2] ^ 3 = 5 ^ 3 = 6.
        t[i][v] = static_cast<uint16_t>(t[i][v ^ low] ^ bit_pos[__builtin_ctz(low)]);
      }
    }
  }
};

const syndrome_tables& tables() {
  static const syndrome_tables s;
  return s;
}

unsigned data_parity(const unsigned char* block) {
  unsigned ones = 0;
  for (unsigned i = 0; i < kBlockSize; ++i) ones += __builtin_popcount(block[i]);
  return ones & 1;
}

void check_size(unsigned size) {
  if (size != kBlockSize) KESH_FAIL("Input size %u is not %u", size, kBlockSize);
}

std::string qualified(const unsigned char digest[32]) { return sha256_text(digest); }

std::string qualified_hash_of(const std::vector<unsigned char>& data) {
  unsigned char digest[32];
  // The final 0 selects SHA-256 rather than SHA-224.
  KESH_MBEDTLS(mbedtls_sha256_ret(data.data(), data.size(), digest, 0));
  return qualified(digest);
}

// Closes the image on early returns. The explicit close() hands back the result code, which the
// destructor could not report, and clears f so that the file is not closed twice.
struct fix_file {
  lib::fs::file* f = nullptr;
  ~fix_file() {
    if (f) lib::fs::close(f);
  }
  int close() {
    const int rc = lib::fs::close(f);
    f = nullptr;
    return rc;
  }
};

struct correction {
  uint64_t offset;
  unsigned char value;
};

}  // namespace

// Does no bounds check: k must be below words, the count that read_companion derived from the file
// size.
HammingCode companion::word(const std::vector<unsigned char>& file, unsigned k) const {
  const size_t at = words_at + 2 * size_t(k);
  return static_cast<HammingCode>(cc::le::get16(&file[at]));
}

companion read_companion(const std::vector<unsigned char>& file, const std::string& path) {
  if (file.size() < kMinCompanion || std::memcmp(file.data(), "H15E", kMagicSize) != 0)
    KESH_FAIL("Invalid VECC file '%s' (%s)", path.c_str(),
              to_hex(file.data(), static_cast<unsigned>(std::min<size_t>(file.size(), 4))).c_str());
  // The recorded name must end inside the file.
  const char* name = reinterpret_cast<const char*>(file.data() + kNameOffset);
  // Offset 4 holds a 32-byte digest, offset 36 a NUL-terminated name, and the little-endian
  // codewords follow directly. With the name "a.bin" the words start at 36 + 5 + 1 = 42, and a
  // 48-byte file holds three of them. An odd byte at the end is not counted.
  const void* name_end = std::memchr(name, '\0', file.size() - kNameOffset);
  const size_t name_len = name_end ? size_t(static_cast<const char*>(name_end) - name) : file.size() - kNameOffset;
  if (kNameOffset + name_len >= file.size()) KESH_FAIL("Invalid VECC file '%s' (%s)", path.c_str(), "name not terminated");
  companion c;
  c.name.assign(name, name_len);
  c.hash = qualified(file.data() + kHashOffset);
  c.words_at = kNameOffset + name_len + 1;
  c.words = static_cast<unsigned>((file.size() - c.words_at) / 2);
  return c;
}

// Bits 0 to 14 hold the syndrome and bit 15 the parity over data and syndrome together. A block
// whose one set bit is bit 0 of byte 0 has syndrome 3; two ones there plus one in the data make an
// odd total, so the code is 0x8003.
HammingCode generateHammingCode(const unsigned char* block, unsigned size) {
  check_size(size);
  const auto& t = tables().t;
  unsigned syndrome = 0;
  for (unsigned i = 0; i < kBlockSize; ++i) syndrome ^= t[i][block[i]];
  const unsigned parity = (__builtin_popcount(syndrome) + data_parity(block)) & 1;
  return static_cast<HammingCode>(syndrome | parity << 15);
}

unsigned calculateParityBit(const unsigned char* block, unsigned size, const HammingCode& code) {
  check_size(size);
  // Uses the check bits as stored, not recomputed ones, so that a flip among them changes the
  // parity just as a flip in the data does.
  return (__builtin_popcount(code & 0x7fffu) + data_parity(block)) & 1;
}

unsigned checkHammingCode(const unsigned char* block, unsigned size, const HammingCode& stored, unsigned& position) {
  const unsigned d = (generateHammingCode(block, size) ^ stored) & 0x7fffu;
  // Matching parity means an even number of flips. With equal syndromes that is taken as no error;
  // with different ones at least two bits changed, and they cannot be located.
  if (calculateParityBit(block, size, stored) == (stored >> 15)) return d ? UNCORRECTABLE : NO_ERROR;
  // From here the number of flips is odd and is treated as one. No syndrome difference leaves the
  // parity bit itself, a power of two names a check bit, and other values are the position of a
  // data bit.
  if (d == 0) {
    position = 15;
    return CODE_ERROR;
  }
  if ((d & (d - 1)) == 0) {
    position = static_cast<unsigned>(__builtin_ctz(d));
    return CODE_ERROR;
  }
  unsigned powers_below = 0;
  while ((1u << powers_below) < d) ++powers_below;
  // Turns a position into a data bit index by taking off the powers of two below it and the start
  // at 1. For d = 9 the loop stops at 4 (1, 2, 4, 8), giving 9 - 4 - 1 = 4, the fifth bit of byte
  // 0.
  position = d - powers_below - 1;
  return DATA_ERROR;
}

// Leaves the input untouched and returns a changed copy. Bit 13, for example, is bit 5 of byte 1,
// mask 0x20.
std::vector<unsigned char> invert_bit(kesh_gsl::span<unsigned char const> data, unsigned bit) {
  if (bit / 8 >= data.size()) KESH_FAIL("Bit #%u is outside %u bytes", bit, unsigned(data.size()));
  std::vector<unsigned char> out(data.begin(), data.end());
  KESH_LOG(LOG_DEBUG, "Invert bit #%u at offset %u", bit % 8, bit / 8);
  KESH_LOG(LOG_DEBUG, "Byte before change %hx", static_cast<unsigned short>(out[bit / 8]));
  out[bit / 8] = static_cast<unsigned char>(out[bit / 8] ^ (1u << (bit % 8)));
  KESH_LOG(LOG_DEBUG, "Byte after change %hx", static_cast<unsigned short>(out[bit / 8]));
  return out;
}

// Corrections to the image are kept in memory and written only once the corrected image matches
// its signed hash, so a damaged companion can never damage a good image.
bool try_to_fix(const char* path, const char* name, const manifest& m, std::string report) {
  const manifest::component* file_entry = m.find_file(name);
  const std::string companion_path = std::string(path) + ".vecc";
  const manifest::component* vecc_entry = m.find_file((std::string(name) + ".vecc").c_str());

  std::vector<unsigned char> ecc = readfile(companion_path.c_str());
  const companion parts = read_companion(ecc, companion_path);
  const std::string& source_hash = parts.hash;
  KESH_LOG(LOG_DEBUG, "ECC data of '%s' with hash '%s'", parts.name.c_str(), source_hash.c_str());

  // Codewords made for another image would "correct" good bits into bad ones, so a companion whose
  // recorded hash differs from the manifest's is turned away before the image is opened.
  if (source_hash != file_entry->ehash) {
    report = "ECC data source hash does not match security manifest, the ECC file is stale\n";
    KESH_LOG(LOG_WARNING, "%s", report.c_str());
    KESH_LOG(LOG_DEBUG, "Security manifest hash     '%s'", file_entry->ehash.c_str());
    return false;
  }

  fix_file file;
  file.f = lib::fs::open(path, "rb+");
  if (!file.f) KESH_FAIL("Could not open '%s'", path);

  const size_t words_at = parts.words_at;
  const unsigned present = parts.words;
  // Rounds up, since a partial last block has a codeword too: two full blocks and one byte need
  // three.
  const uint64_t expected = (static_cast<uint64_t>(file_entry->csize) + kBlockSize - 1) / kBlockSize;
  if (expected != present)
    KESH_FAIL("Excpected %u error correcting codewords but got only %u", unsigned(expected), present);

  KESH_LOG(LOG_DEBUG, "Starting to fix");
  mbedtls_sha256_context sha;
  mbedtls_sha256_init(&sha);
  // Frees the hash context on every way out, including the early return for an unrecoverable
  // block.
  struct sha_guard {
    mbedtls_sha256_context* c;
    ~sha_guard() { mbedtls_sha256_free(c); }
  } sha_scope{&sha};
  KESH_MBEDTLS(mbedtls_sha256_starts_ret(&sha, 0));

  std::vector<correction> corrections;
  bool code_fixed = false;
  std::vector<unsigned char> block(kBlockSize);
  bool short_block = false;
  for (unsigned k = 0; k < present; ++k) {
    const size_t got = lib::fs::read(block.data(), kBlockSize, file.f);
    // The tail of a short block is zeroed for the codeword check, while the hash below takes just
    // the bytes read.
    std::memset(block.data() + got, 0, kBlockSize - got);
    const size_t at = words_at + 2 * size_t(k);
    const HammingCode stored = parts.word(ecc, k);
    unsigned position = 0;
    unsigned result = checkHammingCode(block.data(), kBlockSize, stored, position);
    // A flip reported in the zero padding of a short block is not a flip of the file.
    if (result == DATA_ERROR && position / 8 >= got) result = UNCORRECTABLE;
    if (result == DATA_ERROR) {
      const std::vector<unsigned char> fixed = invert_bit(block, position);
      block[position / 8] = fixed[position / 8];
      corrections.push_back({uint64_t(k) * kBlockSize + position / 8, fixed[position / 8]});
      report += fmt("Data error at %u, fixed\n", unsigned(position + uint64_t(k) * kDataBits));
    } else if (result == UNCORRECTABLE) {
      report += fmt("Unrecoverable error at block %u, cannot fix\n", k);
      KESH_LOG(LOG_WARNING, "%s", report.c_str());
      return false;
    } else if (result == CODE_ERROR) {
      // The codeword is little-endian, so position / 8 selects its low or high byte; position 15
      // flips 0x80 in the second one. The change stays in memory until the companion's own hash
      // has been checked.
      ecc[at + position / 8] = static_cast<unsigned char>(ecc[at + position / 8] ^ (1u << (position % 8)));
      code_fixed = true;
      report += fmt("Parity error at %u, fixed\n", unsigned(at * 8 + position));
    }
    KESH_MBEDTLS(mbedtls_sha256_update_ret(&sha, block.data(), got));
    if (got < kBlockSize) {
      short_block = true;
      break;
    }
  }
  // Bytes past the covered blocks are still part of the stored file, so they reach the hash too.
  while (!short_block) {
    const size_t got = lib::fs::read(block.data(), kBlockSize, file.f);
    KESH_MBEDTLS(mbedtls_sha256_update_ret(&sha, block.data(), got));
    short_block = got < kBlockSize;
  }

  KESH_LOG(LOG_DEBUG, "File closed, checking hashes");
  unsigned char digest[32];
  KESH_MBEDTLS(mbedtls_sha256_finish_ret(&sha, digest));
  const std::string computed = qualified(digest);
  const bool data_fixed = !corrections.empty();
  bool result = false;
  // Several flips can pass for a single one and be "corrected" wrongly, so the hash decides, not
  // the codewords. On a mismatch the corrections are dropped and the file keeps its bytes.
  if (computed != file_entry->ehash) {
    report += fmt(data_fixed ? "Fixing Failed, corrections were made, but hashes don't match\n  computed: %s\n  signed:   %s\n"
                             : "Fixing Failed, ECC detected no errors, but hashes don't match\n  computed: %s\n  signed:   %s\n",
                  computed.c_str(), file_entry->ehash.c_str());
    KESH_LOG(LOG_WARNING, "%s", report.c_str());
  } else {
    for (const correction& c : corrections) {
      if (lib::fs::seek(file.f, static_cast<long>(c.offset), SEEK_SET) != 0) KESH_FAIL("Seek returned error");
      if (lib::fs::write(&c.value, 1, file.f) != 1) {
        file.close();
        KESH_FAIL("Write of block %u failed, only %u bytes could be written in stead of %u",
                  unsigned(c.offset / kBlockSize), 0u, 1u);
      }
    }
    if (data_fixed) {
      report += "Fixed successfully, file matches security manifest now\n";
      // True means that image bytes were changed and now match. An image that was already good
      // gives false, even if the companion had a bit corrected.
      result = true;
    } else {
      report += "There was nothing to fix, return failure\n";
    }
    KESH_LOG(LOG_INFO, "%s", report.c_str());
  }
  if (file.close() != 0) KESH_FAIL("Could not close '%s'", path);

  if (data_fixed || code_fixed) {
    if (qualified_hash_of(ecc) == vecc_entry->ehash) {
      report += "ECC used to fix data matches integrity check\n";
      if (code_fixed) {
        writefile(companion_path.c_str(), ecc);
        report += "A bit error was successfully corrected in the ECC data\n";
      }
    }
    lib::fs::sync(path);
  }
  if (!result) KESH_LOG(LOG_WARNING, "%s", report.c_str());
  return result;
}

}  // namespace kesh::hamming
