// The library's file users on volumes of the file-system kit: RAM volumes "tmp" and "flash0".
#include <gtest/gtest.h>

#include <cstring>

#include "cal/fs/CalFile.h"
#include "fixtures.h"
#include "ram_volumes.h"
#include "kesh/hamming.h"
#include "kesh/manifest.h"
#include "kesh/stream.h"
#include "kesh/util.h"

using namespace kesh_test;

namespace {

class Volumes : public ::testing::Environment {
 public:
  void SetUp() override { make_ram_volumes(); }
};
const auto* const g_volumes = ::testing::AddGlobalTestEnvironment(new Volumes);

}  // namespace

TEST(KeshFiles, WholeFileReadAndWrite) {
  const bytes data = random_bytes(70000, 1);
  kesh::writefile("/tmp/whole", data);
  EXPECT_EQ(get("/tmp/whole"), data);
  EXPECT_EQ(kesh::readfile("/tmp/whole"), data);
  kesh::writefile("/tmp/whole", bytes{1, 2, 3});  // replaced, not overwritten in place
  EXPECT_EQ(kesh::readfile("/tmp/whole"), (bytes{1, 2, 3}));
  put("/tmp/empty", {});
  EXPECT_TRUE(kesh::readfile("/tmp/empty").empty());
  EXPECT_TRUE(kesh::file_exists("/tmp/empty"));
  EXPECT_FALSE(kesh::file_exists("/tmp/none"));
  EXPECT_NE(error_of([] { kesh::readfile("/tmp/none"); }).find("failed to open '/tmp/none' for reading"), std::string::npos);
  EXPECT_NE(error_of([] { kesh::writefile("/tmp/no/such/dir/f", bytes{1}); }).find("failed to open '/tmp/no/such/dir/f' for writing"),
            std::string::npos);
}

TEST(KeshFiles, MkdirForPath) {
  EXPECT_EQ(kesh::mkdir_for_path("/flash0/keystore/hwkeys.kdb"), 0);
  EXPECT_EQ(CalIsDir("/flash0/keystore"), 0);
  EXPECT_NE(CalFileExists("/flash0/keystore/hwkeys.kdb"), 0);
  EXPECT_NE(CalIsDir("/flash0/keystore/hwkeys.kdb"), 0);
  EXPECT_EQ(kesh::mkdir_for_path("/tmp/a/b/c/file"), 0);
  for (const char* dir : {"/tmp/a", "/tmp/a/b", "/tmp/a/b/c"}) EXPECT_EQ(CalIsDir(dir), 0) << dir;
  for (const char* path : {"", "/flash0", "/flash1", "/tmp", "name", "/tmp/x", "/flash1/x"})
    EXPECT_EQ(kesh::mkdir_for_path(path), 0) << path;
  put("/tmp/plainfile", {1});
  EXPECT_NE(kesh::mkdir_for_path("/tmp/plainfile/sub/x"), 0);  // a file in the way
  EXPECT_NE(kesh::mkdir_for_path("/nosuchvolume/a/b"), 0);
}

TEST(KeshFiles, DebugMarkersAreFilesTestedOnce) {
  ASSERT_EQ(kesh::mkdir_for_path("/flash0/keystore/x"), 0);
  put("/flash0/keystore/netboot", {});
  ASSERT_EQ(CalMkdir("/flash0/keystore/dirmarker", 0777), 0);
  EXPECT_TRUE(kesh::debug("netboot"));
  EXPECT_FALSE(kesh::debug("dirmarker"));  // a folder is no marker
  EXPECT_FALSE(kesh::debug("secmodesimu"));
  ASSERT_EQ(CalRemove("/flash0/keystore/netboot"), 0);
  put("/flash0/keystore/secmodesimu", {});
  EXPECT_TRUE(kesh::debug("netboot"));  // until the next start
  EXPECT_FALSE(kesh::debug("secmodesimu"));
}

TEST(KeshFiles, ImageSetFromTheToolsLoadsThroughTheChain) {
  const image_set set = make_image_set(250000, 3);
  put("/tmp/app.bin", set.stored);
  put("/tmp/Morwen.mf", set.manifest_doc);

  const bytes doc = kesh::readfile("/tmp/Morwen.mf");
  kesh::manifest m({doc.data(), doc.size()});
  EXPECT_EQ(m.enckey(), "imgkey");
  const kesh::manifest::component* c = m.find_file("app.bin");
  ASSERT_EQ(c->compression, kesh::COMP_LZMA);
  ASSERT_EQ(c->encryption, kesh::ENC_AES_CBC);
  EXPECT_EQ(c->ehash, "SHA256-" + base64_of_sha256_file(set.dir + "/set/app.bin"));

  kesh::stream::filereader file("/tmp/app.bin");
  EXPECT_EQ(file.size(), c->csize);
  bytes image;
  EXPECT_TRUE(load_component(file, *c, set.key, &image));
  EXPECT_EQ(image, set.plain);
}

TEST(KeshFiles, MissingFileEndsTheStreamAtOnce) {
  clear_log();
  kesh::stream::filereader missing("/tmp/missing");
  EXPECT_TRUE(missing.eof());
  EXPECT_EQ(missing.size(), -1);
  unsigned char b[4];
  EXPECT_EQ(missing.read(b, 4), 0u);
  EXPECT_TRUE(logged(kesh::LOG_DEBUG, "Failed to open '/tmp/missing'"));
  EXPECT_TRUE(logged(kesh::LOG_WARNING, "Trying to read non-existent file"));
}

namespace {

// A stored file, its companion and a manifest listing both, all from the independent tools.
struct protected_file {
  std::string host;  // host folder of the fixtures
  bytes data;
  bytes vecc;
  kesh::manifest m;
};

protected_file protect(const bytes& data, const std::string& path) {
  protected_file p{temp_dir(), data, {}, {}};
  write_host(p.host + "/img", data);
  tool("vecc.py", "'" + p.host + "/img' '" + p.host + "/img.vecc' --name img");
  tool("manifest.py", "'" + p.host + "/m.mf' --version t --component name=img,type=bin,plain=" + p.host +
                          "/img,compression=none --component name=img.vecc,type=vecc,plain=" + p.host + "/img.vecc");
  p.vecc = read_host(p.host + "/img.vecc");
  const bytes doc = read_host(p.host + "/m.mf");
  p.m.load({doc.data(), doc.size()});
  put(path, data);
  put(path + ".vecc", p.vecc);
  return p;
}

void flip(bytes& b, size_t bit) { b[bit / 8] = static_cast<unsigned char>(b[bit / 8] ^ (1u << (bit % 8))); }

}  // namespace

TEST(KeshRepair, FlipClasses) {
  const size_t words = 4 + 32 + 4;  // "img" and its NUL
  struct {
    const char* what;
    size_t size;
    std::vector<size_t> data_flips;  // bit numbers in the file
    std::vector<size_t> vecc_flips;  // bit numbers in the companion
    bool result;
    const char* report;
    bool file_repaired;      // the file holds the original content afterwards
    bool companion_repaired; // the companion holds the original content afterwards
  } cases[] = {
      {"one data bit", 3 * 4094, {4094 * 8 + 77}, {}, true, "Fixed successfully, file matches security manifest now", true, true},
      {"data bits in two blocks", 3 * 4094, {5, 2 * 4094 * 8 + 3}, {}, true, "Data error at 65507, fixed", true, true},
      {"last byte of a short block", 4095, {4095 * 8 - 1}, {}, true, "Fixed successfully", true, true},
      {"check bit", 3 * 4094, {}, {words * 8 + 2 * 8 + 3}, false, "There was nothing to fix, return failure", true, true},
      {"parity bit", 4094, {}, {words * 8 + 15}, false, "Parity error at 335, fixed", true, true},
      {"data bit and a check bit elsewhere", 2 * 4094, {9}, {words * 8 + 16 + 1}, true, "Parity error at 337, fixed", true, true},
      {"two flips in a block", 2 * 4094, {100, 200}, {}, false, "Unrecoverable error at block 0, cannot fix", false, true},
  };
  for (const auto& c : cases) {
    const std::string path = "/tmp/flip";
    protected_file p = protect(random_bytes(c.size, unsigned(c.size + c.data_flips.size())), path);
    bytes damaged = p.data, ecc = p.vecc;
    for (size_t bit : c.data_flips) flip(damaged, bit);
    for (size_t bit : c.vecc_flips) flip(ecc, bit);
    put(path, damaged);
    put(path + ".vecc", ecc);
    clear_log();
    EXPECT_EQ(kesh::hamming::try_to_fix(path.c_str(), "img", p.m, ""), c.result) << c.what;
    bool found = false;
    for (const auto& line : log_lines()) found |= line.text.find(c.report) != std::string::npos;
    EXPECT_TRUE(found) << c.what << ": " << c.report;
    EXPECT_EQ(get(path), c.file_repaired ? p.data : damaged) << c.what;
    if (c.companion_repaired && !c.vecc_flips.empty()) {
      EXPECT_EQ(get(path + ".vecc"), p.vecc) << c.what;
    }
  }
}

TEST(KeshRepair, DamagedOrWrongCompanionsNeverTouchTheImage) {
  const std::string path = "/tmp/guard";
  const size_t words = 4 + 32 + 4;
  protected_file p = protect(random_bytes(3 * 4094, 11), path);

  // A flipped bit in the short block's padding is no flip of the file.
  {
    protected_file s = protect(random_bytes(4094 + 10, 12), "/tmp/short");
    bytes data = s.data;
    data[3] ^= 1;
    data[4] ^= 1;  // two flips: the block is uncorrectable whatever the companion says
    put("/tmp/short", data);
    // A companion whose second word points into the padding (bit 200 of the block).
    bytes vecc = s.vecc;
    const auto padded = [&] {
      bytes b(4094, 0);
      std::copy(s.data.begin() + 4094, s.data.end(), b.begin());
      b[25] ^= 1;
      return b;
    }();
    const auto word = kesh::hamming::generateHammingCode(padded.data(), 4094);
    vecc[words + 2] = static_cast<unsigned char>(word);
    vecc[words + 3] = static_cast<unsigned char>(word >> 8);
    put("/tmp/short", s.data);
    put("/tmp/short.vecc", vecc);
    clear_log();
    EXPECT_FALSE(kesh::hamming::try_to_fix("/tmp/short", "img", s.m, ""));
    EXPECT_TRUE(logged(kesh::LOG_WARNING, "Unrecoverable error at block 1, cannot fix"));
    EXPECT_EQ(get("/tmp/short"), s.data);
  }

  // A companion damaged in three syndrome bits of one word looks like one flip of data bit 3: the
  // "repaired" image does not match the signed hash, and nothing is written.
  {
    bytes vecc = p.vecc;
    const unsigned good = vecc[words] | vecc[words + 1] << 8;
    const unsigned bad = good ^ 0x0007u;
    vecc[words] = static_cast<unsigned char>(bad);
    vecc[words + 1] = static_cast<unsigned char>(bad >> 8);
    put(path, p.data);
    put(path + ".vecc", vecc);
    clear_log();
    EXPECT_FALSE(kesh::hamming::try_to_fix(path.c_str(), "img", p.m, ""));
    EXPECT_TRUE(logged(kesh::LOG_WARNING, "Fixing Failed, corrections were made, but hashes don't match"));
    EXPECT_EQ(get(path), p.data);
    EXPECT_EQ(get(path + ".vecc"), vecc);
  }

  // A companion made for a changed file but carrying the signed hash: no flip found, no match.
  {
    bytes data = p.data;
    data[10] ^= 0x03;
    write_host(p.host + "/changed", data);
    tool("vecc.py", "'" + p.host + "/changed' '" + p.host + "/changed.vecc' --name img");
    bytes vecc = read_host(p.host + "/changed.vecc");
    std::copy(p.vecc.begin() + 4, p.vecc.begin() + 36, vecc.begin() + 4);
    put(path, data);
    put(path + ".vecc", vecc);
    clear_log();
    EXPECT_FALSE(kesh::hamming::try_to_fix(path.c_str(), "img", p.m, ""));
    EXPECT_TRUE(logged(kesh::LOG_WARNING, "Fixing Failed, ECC detected no errors, but hashes don't match"));
    EXPECT_EQ(get(path), data);
  }

  // Bytes beyond the covered blocks are part of the stored file: after the one flip is mended the
  // file still differs from the signed one, so the repair is no success and nothing is written.
  {
    bytes data = p.data;
    flip(data, 4094 * 8 + 5);
    data.insert(data.end(), {0xde, 0xad});
    put(path, data);
    put(path + ".vecc", p.vecc);
    clear_log();
    EXPECT_FALSE(kesh::hamming::try_to_fix(path.c_str(), "img", p.m, ""));
    EXPECT_TRUE(logged(kesh::LOG_WARNING, "Fixing Failed, corrections were made, but hashes don't match"));
    EXPECT_EQ(get(path), data);
  }

  // Stale: made for another version of the file.
  {
    bytes vecc = p.vecc;
    vecc[4] ^= 1;
    put(path + ".vecc", vecc);
    bytes data = p.data;
    data[0] ^= 1;
    put(path, data);
    clear_log();
    EXPECT_FALSE(kesh::hamming::try_to_fix(path.c_str(), "img", p.m, ""));
    EXPECT_TRUE(logged(kesh::LOG_WARNING, "the ECC file is stale"));
    EXPECT_EQ(get(path), data);
  }

  struct {
    const char* what;
    bytes vecc;
    std::string message;
  } refused[] = {
      {"bad magic", [&] { bytes v = p.vecc; v[0] = 'X'; return v; }(), "Invalid VECC file '/tmp/guard.vecc' (58313545)"},
      {"too short", bytes(p.vecc.begin(), p.vecc.begin() + 37), "Invalid VECC file"},
      {"name without end", [&] { bytes v(p.vecc.begin(), p.vecc.begin() + 40); v[39] = 'x'; return v; }(), "Invalid VECC file"},
      {"one word missing", bytes(p.vecc.begin(), p.vecc.end() - 2), "Excpected 3 error correcting codewords but got only 2"},
  };
  for (const auto& c : refused) {
    put(path, p.data);
    put(path + ".vecc", c.vecc);
    const std::string e = error_of([&] { kesh::hamming::try_to_fix(path.c_str(), "img", p.m, ""); });
    EXPECT_NE(e.find(c.message), std::string::npos) << c.what << ": " << e;
  }
  EXPECT_NE(error_of([&] { kesh::hamming::try_to_fix(path.c_str(), "other", p.m, ""); }).find("does not contain file 'other'"),
            std::string::npos);
  put(path + ".vecc", p.vecc);
  EXPECT_NE(error_of([&] { kesh::hamming::try_to_fix("/tmp/absent", "img", p.m, ""); }).find("failed to open '/tmp/absent.vecc'"),
            std::string::npos);
}
