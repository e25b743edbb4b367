// The library's file users on the card's own volumes: kernel running, the file-system kit on the
// platform's port, "flash0" on the NOR model.
#include <gtest/gtest.h>

#include "fixtures.h"
#include "kesh/hamming.h"
#include "kesh/manifest.h"
#include "kesh/stream.h"
#include "kesh/util.h"
#include "support/fs_board.h"

using namespace kesh_test;

class KeshOnBoard : public fsboard::FsBoard {};

TEST_F(KeshOnBoard, ImageSetLoadsAndIsRepairedOnFlash0) {
  const image_set set = make_image_set(100000, 32, ",vecc=on");
  const sim::BoardResult r = boot([&] {
    // The file system has to be started before the first path under /flash0 is used.
    FileSystemInit();
    ASSERT_EQ(kesh::mkdir_for_path("/flash0/boot/META/Morwen.mf"), 0);
    kesh::writefile("/flash0/boot/META/Morwen.mf", set.manifest_doc);
    kesh::writefile("/flash0/boot/app.bin.vecc", set.companion);
    bytes damaged = set.stored;
    // A single flipped bit is the kind of damage a Hamming code can locate and correct.
    damaged[5000] ^= 0x10;  // one flipped bit in the stored file
    kesh::writefile("/flash0/boot/app.bin", damaged);

    const bytes text = kesh::readfile("/flash0/boot/META/Morwen.mf");
    kesh::manifest m({text.data(), text.size()});
    const kesh::manifest::component* c = m.find_file("app.bin");
    // Opens the file again on each call, so the second call reads the repaired contents. An
    // exception counts as a failed load, just like a false result.
    auto load = [&] {
      kesh::stream::filereader file("/flash0/boot/app.bin");
      bytes image;
      try {
        return load_component(file, *c, set.key, &image) && image == set.plain;
      } catch (const kesh::error&) {
        return false;
      }
    };
    // The damage must be noticed first; otherwise the later success would say nothing about the
    // repair.
    EXPECT_FALSE(load());
    EXPECT_TRUE(kesh::hamming::try_to_fix("/flash0/boot/app.bin", "app.bin", m, ""));
    EXPECT_TRUE(load());
    // Compares the file on the volume byte for byte, which shows that the repair was written back
    // and not just made in memory.
    EXPECT_EQ(kesh::readfile("/flash0/boot/app.bin"), set.stored);
  });
  ASSERT_TRUE(r.returned) << r.detail << r.console;
  EXPECT_TRUE(logged(kesh::LOG_INFO, "Fixed successfully, file matches security manifest now"));
}
