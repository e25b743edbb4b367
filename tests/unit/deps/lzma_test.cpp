/*
 * Compresses generated text with the external LZMA_ALONE program, decodes the file with the SDK's
 * LzmaDecode and compares the result with the original. The packed file is read as a properties
 * block, an eight-byte plain size and then the compressed stream.
 */
#include <gtest/gtest.h>

#include <lzma/LzmaDec.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "support/scratch_dir.h"

namespace {

void* lzma_alloc(void*, size_t size) { return std::malloc(size); }
void lzma_free(void*, void* p) { std::free(p); }
ISzAlloc g_alloc = {lzma_alloc, lzma_free};

std::vector<unsigned char> read_all(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

TEST(LzmaSdk, DecodesWhatLzmaAloneEncoded) {
  const std::string dir = test_support::scratch_dir("lzma");
  const std::string plain_path = dir + "/plain.bin";
  const std::string packed_path = dir + "/plain.lzma";
  std::string plain;
  for (int i = 0; i < 20000; ++i) plain += "line " + std::to_string(i % 97) + "\n";
  std::ofstream(plain_path, std::ios::binary) << plain;

  const std::string cmd = std::string(LZMA_ALONE) + " e " + plain_path + " " + packed_path + " >/dev/null 2>&1";
  ASSERT_EQ(0, std::system(cmd.c_str()));
  const std::vector<unsigned char> packed = read_all(packed_path);
  ASSERT_GT(packed.size(), size_t{LZMA_PROPS_SIZE + 8});

  // The header carries the real size, not the "unknown" marker.
  unsigned long long size = 0;
  // The size is stored low byte first. The 20000 lines make 157930 bytes, 0x268EA, so the first
  // three bytes are EA, 68 and 02 and the rest are zero.
  for (int i = 0; i < 8; ++i) size |= static_cast<unsigned long long>(packed[LZMA_PROPS_SIZE + i]) << (8 * i);
  ASSERT_EQ(plain.size(), size);

  std::vector<unsigned char> out(size);
  // Both lengths go in as capacities and come back as the bytes produced and consumed, so the
  // later check of out_len tests the decoder's own count.
  SizeT out_len = out.size();
  SizeT in_len = packed.size() - LZMA_PROPS_SIZE - 8;
  ELzmaStatus status;
  ASSERT_EQ(SZ_OK, LzmaDecode(out.data(), &out_len, packed.data() + LZMA_PROPS_SIZE + 8, &in_len, packed.data(),
                              LZMA_PROPS_SIZE, LZMA_FINISH_END, &status, &g_alloc));
  EXPECT_EQ(plain.size(), out_len);
  EXPECT_EQ(plain, std::string(out.begin(), out.end()));
}

}  // namespace
