// The update client's file view on the card's volumes: the volume check before an upload, uploads
// into flash0, the generated information files (read back with flatc from the schema).
#include <gtest/gtest.h>

#include <fstream>

#include "console.h"
#include "flash_session.h"
#include "flash_session_generated.h"
#include "support/fs_board.h"
#include "support/scratch_dir.h"

namespace {

using fsboard::FsBoard;
using fsboard::has;
using quarn::FlashSession;

// Mode 0 asks only whether the path exists, so a folder counts as well as a file.
bool exists(const char* path) { return xfs_access(path, 0) == 0; }
bool isDir(const char* path) { return CalIsDir(path) == 0; }

// A generated file as flatc reads it with the schema (without defaults).
std::string as_json(const std::vector<unsigned char>& data, const char* root) {
  // A new folder for each call, so a file.json from an earlier call can't be taken for this one's
  // result.
  const std::string dir = test_support::scratch_dir("session");
  // The temporary stream closes at the end of the statement, so the file is complete before flatc
  // opens it.
  std::ofstream(dir + "/file.bin", std::ios::binary).write(reinterpret_cast<const char*>(data.data()), long(data.size()));
  // The buffers carry no file identifier, so --raw-binary makes flatc accept them and the root
  // type has to be named.
  const std::string cmd = std::string(QUARN_FLATC) + " --json --strict-json --raw-binary --root-type quarn.fb." + root +
                          " -o " + dir + " " + QUARN_SESSION_SCHEMA + " -- " + dir + "/file.bin";
  EXPECT_EQ(std::system(cmd.c_str()), 0) << cmd;
  std::ifstream in(dir + "/file.json");
  std::string out((std::istreambuf_iterator<char>(in)), {}), compact;
  for (char c : out)
    if (c != ' ' && c != '\n') compact += c;
  return compact;
}

// Asks for the size first and then reads everything from offset 0. A size of zero or a negative
// error code gives an empty vector.
std::vector<unsigned char> content(FlashSession& s, int handle) {
  const int n = s.size(handle);
  std::vector<unsigned char> out(n > 0 ? size_t(n) : 0);
  if (n > 0) {
    EXPECT_EQ(s.read(handle, out.data(), unsigned(n), 0), n);
  }
  return out;
}

// Each pair is a first and a last id, both included. The bytes are copied because the buffer goes
// away with the builder.
std::vector<unsigned char> accessRequest(const std::vector<std::pair<uint32_t, uint32_t>>& pairs) {
  flatbuffers::FlatBufferBuilder b;
  std::vector<quarn::fb::IdRange> ranges;
  for (const auto& p : pairs) ranges.emplace_back(p.first, p.second);
  quarn::fb::AccessRequestBuilder a(b);
  const auto v = b.CreateVectorOfStructs(ranges);
  a.add_ranges(v);
  b.Finish(a.Finish());
  return {b.GetBufferPointer(), b.GetBufferPointer() + b.GetSize()};
}

TEST_F(FsBoard, VolumeCheckRemovesTheOldFirmwareAndKeepsTheRest) {
  auto r = boot([&] {
    mutexCreate(&printMutex, "print_mtx");  // the session logs through the console
    FileSystemInit();
    // Parents stand before their children, as /flash0/dataModels before its firmware folder. The
    // folder named x.bin tests that a firmware-like name alone does not get a folder removed.
    for (const char* dir : {"/flash0/META", "/flash0/x.bin", "/flash0/dataModels", "/flash0/dataModels/firmware",
                            "/flash0/appl", "/flash1/pluginOptions", "/flash0/logs"})
      ASSERT_EQ(CalMkdir(dir, 0777), 0) << dir;
    for (const char* file : {"/flash0/META/Morwen.mf", "/flash0/app.bin", "/flash0/app.bin.vecc", "/flash0/app.BIN",
                             "/flash0/fpga.cbit", "/flash0/startup.mon", "/flash0/dataModels/firmware/m.json",
                             "/flash0/appl/a", "/flash1/pluginOptions/p", "/flash0/logs/quarn.log", "/flash0/notes.txt"})
      write(file, "old");
    XFS_volume_mount_status_s status{};
    // The session works on this very status object: the flag set further down, after construction,
    // is seen by the session and cleared by it.
    FlashSession session(status);
    EXPECT_EQ(session.handleFlashMountStatus(), 0);
    // Some files go for their ending or name, such as app.bin and startup.mon, others for the
    // folder they lie in, such as appl/a.
    for (const char* gone : {"/flash0/app.bin", "/flash0/app.bin.vecc", "/flash0/fpga.cbit", "/flash0/startup.mon",
                             "/flash0/META/Morwen.mf", "/flash0/dataModels/firmware/m.json", "/flash0/appl/a",
                             "/flash1/pluginOptions/p"})
      EXPECT_FALSE(exists(gone)) << gone;
    // The match is case-sensitive, so app.BIN stays although app.bin goes.
    for (const char* kept : {"/flash0/app.BIN", "/flash0/logs/quarn.log", "/flash0/notes.txt"})
      EXPECT_TRUE(exists(kept)) << kept;
    // The folders are emptied but not removed.
    for (const char* dir : {"/flash0/x.bin", "/flash0/META", "/flash0/dataModels/firmware", "/flash1/pluginOptions"})
      EXPECT_TRUE(isDir(dir)) << dir;
    EXPECT_FALSE(isDir("/flash0/nodes"));  // a folder of the list that did not exist stays absent

    quarn::CalMkdirRecursive("/flash0/a/b/c", 0777);
    EXPECT_TRUE(isDir("/flash0/a/b/c"));
    write("/flash0/plain", "x");
    // A plain file where a folder is needed can't be passed through, so the call throws instead of
    // returning.
    EXPECT_THROW(quarn::CalMkdirRecursive("/flash0/plain/sub", 0777), std::runtime_error);

    // A volume start-up could not create is formatted again first.
    status.creationFailed = 1;
    EXPECT_EQ(session.handleFlashMountStatus(), 0);
    // Cleared after the format; left set, it would make the next check format the volume again.
    EXPECT_EQ(status.creationFailed, 0u);
    // The first check kept this file, so its absence shows that the volume was really formatted
    // and not just swept.
    EXPECT_FALSE(exists("/flash0/app.BIN"));
  });
  ASSERT_TRUE(r.returned) << r.detail << r.console;
  for (const char* line : {"QUARN - flash0 volume is corrupted. Starting to recreate the volume.",
                           "QUARN - Trying to format flash0!", "QUARN - Format succesful."})
    EXPECT_TRUE(has(r.console, line)) << line << "\n" << r.console;
}

// What the check removes beyond the image suffixes: the files the old set's manifest lists, and
// every file an earlier upload created in the root (a cut or failed upload, a set of other names).
// The card's own files stay, whatever a manifest lists.
TEST_F(FsBoard, VolumeCheckRemovesTheOldSetAndEveryEarlierUpload) {
  auto r = boot([&] {
    mutexCreate(&printMutex, "print_mtx");
    FileSystemInit();
    ASSERT_EQ(CalMkdir("/flash0/META", 0777), 0);
    ASSERT_EQ(CalMkdir("/flash0/keystore", 0777), 0);
    write("/flash0/META/Morwen.mf",
          R"({"version": "1.0", "components": [{"name": "fabric.bit", "type": "bit", "phash": "x"},)"
          R"( {"name": "firmware.img", "type": "bin", "phash": "x"},)"
          R"( {"name": "keystore.sw", "type": "data", "phash": "x"}]})");
    const char* const own[] = {"/flash0/keystore/swkeys.kdb", "/flash0/keystore.sw", "/flash0/notes.txt"};
    for (const char* file : {"/flash0/fabric.bit", "/flash0/firmware.img", own[0], own[1], own[2]})
      write(file, "old");
    XFS_volume_mount_status_s status{};
    {
      FlashSession first(status);
      const int fill = first.open("/update/files/set/fill.dat", 0x20);
      ASSERT_GT(fill, 0);
      EXPECT_FALSE(exists("/flash0/fabric.bit"));
      EXPECT_FALSE(exists("/flash0/firmware.img"));
      ASSERT_EQ(first.write(fill, "fill", 4, 0), 4);
      EXPECT_EQ(first.close(fill), 0);
      const int cut = first.open("/update/files/set/other.bit", 0x20);
      ASSERT_EQ(first.write(cut, "part", 4, 0), 4);
    }  // the connection ends with the upload open, before any manifest
    for (const char* file : {"/flash0/fill.dat", "/flash0/other.bit"}) EXPECT_TRUE(exists(file)) << file;
    FlashSession second(status);
    EXPECT_EQ(second.handleFlashMountStatus(), 0);
    for (const char* gone : {"/flash0/fill.dat", "/flash0/other.bit"}) EXPECT_FALSE(exists(gone)) << gone;
    for (const char* kept : own) EXPECT_EQ(read(kept), "old") << kept;
    // Nothing is recorded for a folder's files: the check empties those folders anyway.
    const int model = second.open("/update/files/set/m.json", 0x20);
    EXPECT_EQ(second.close(model), 0);
    EXPECT_EQ(second.handleFlashMountStatus(), 0);
    for (const char* kept : own) EXPECT_EQ(read(kept), "old") << kept;
  });
  ASSERT_TRUE(r.returned) << r.detail << r.console;
}

TEST_F(FsBoard, SessionStoresUploadsWhereTheyBelongAndRefusesTheRest) {
  struct Case {
    const char* path;
    int mode;
    const char* stored;  // where the upload lands, or null
    int result;          // expected when not a handle (0: a handle)
  };
  const Case cases[] = {
      {"/hmi/status", 0, nullptr, 0},
      {"/hmi/other", 0, nullptr, quarn::kNotSupported},
      {"/HMI/STATUS", 0, nullptr, quarn::kNotSupported},
      {"/update/files/pkg/app.bin", 0x20, "/flash0/app.bin", 0},
      {"/update/files/pkg/meta/Morwen.mf", 0x20, "/flash0/META/Morwen.mf", 0},
      {"/Update/Files/pkg/Model.json", 0x29, "/flash0/dataModels/firmware/Model.json", 0},
      {"/update/files/pkg/Model.JSON", 0x29, "/flash0/Model.JSON", 0},
      {"/update/files/pkg/package.json", 0x20, nullptr, 0},
      // Manifest files that would be dropped, and names that would reach what the loader keeps.
      {"/update/files/other/meta/Morwen.crt", 0x20, nullptr, quarn::kNotSupported},
      {"/update/files/meta/Morwen.mf", 0x20, nullptr, quarn::kNotSupported},
      {"/elsewhere/app.bin", 0x20, nullptr, quarn::kNotSupported},
      {"/update/files/pkg/..", 0x20, nullptr, quarn::kBadHandle},
      {"/update/files/pkg/", 0x20, nullptr, quarn::kBadHandle},
      {"/update/files/pkg/startup.mon", 0x20, nullptr, quarn::kBadHandle},
      {"/update/files/pkg/uploads.lst", 0x20, nullptr, quarn::kBadHandle},
      {"/update/files/pkg/a\\..\\b", 0x20, nullptr, quarn::kBadHandle},
  };
  auto r = boot([&] {
    FileSystemInit();
    XFS_volume_mount_status_s status{};
    FlashSession session(status);
    int last = 0;
    for (const Case& c : cases) {
      const int h = session.open(c.path, c.mode);
      if (c.result != 0) {
        EXPECT_EQ(h, c.result) << c.path;
        continue;
      }
      ASSERT_GT(h, last) << c.path;  // handles grow and are never reused
      last = h;
      if (!c.stored) continue;
      const std::string data = std::string("data of ") + c.path;
      EXPECT_EQ(session.write(h, data.data(), unsigned(data.size()), 0), int(data.size()));
      EXPECT_EQ(session.write(h, "x", 1, 3), quarn::kBadOffset) << "the file stays open";
      EXPECT_EQ(session.write(h, "!", 1, int(data.size())), 1);
      EXPECT_EQ(session.size(h), 0);
      EXPECT_EQ(session.close(h), 0);
      EXPECT_EQ(read(c.stored), data + "!") << c.stored;
    }
    EXPECT_FALSE(exists("/flash0/startup.mon"));
    EXPECT_EQ(session.close(999), quarn::kBadHandle);
    EXPECT_TRUE(session.error());
  });
  ASSERT_TRUE(r.returned) << r.detail << r.console;
}

TEST_F(FsBoard, GeneratedFilesAndTheUpdateStatus) {
  auto r = boot([&] {
    FileSystemInit();
    write("/flash0/old.bin", "old image");
    XFS_volume_mount_status_s status{};
    FlashSession session(status);

    const int version = session.open("/status/hmi.ver", 0);
    EXPECT_EQ(as_json(content(session, version), "ProtocolVersion"),
              R"({"major":1,"minor":34,"patch":1,"text":"","revision":1})");
    unsigned char byte;
    EXPECT_EQ(session.read(version, &byte, 1, -1), quarn::kBadOffset);
    // Reading exactly at the end is no error: it returns 0 bytes, unlike the negative offset
    // above.
    EXPECT_EQ(session.read(version, &byte, 1, session.size(version)), 0);

    const int hmi = session.open("/hmi/status", 0);
    // Both handles stay open through the test while their contents change, so the contents follow
    // the session's state and are not fixed at open.
    const int update = session.open("/update/status", 0);
    EXPECT_EQ(as_json(content(session, hmi), "HmiStatus"), R"({"state":255})");
    // An empty object means that state has its default value, which flatc leaves out here.
    EXPECT_EQ(as_json(content(session, update), "UpdateStatus"), "{}");

    // The first upload prepares the volume: the old firmware is gone before a byte is stored.
    const int up = session.open("/update/files/set/new.bin", 0x20);
    ASSERT_GT(up, 0);
    // Opening the upload is enough to remove the old image; nothing has been written yet.
    EXPECT_FALSE(exists("/flash0/old.bin"));
    EXPECT_EQ(as_json(content(session, hmi), "HmiStatus"), R"({"state":255,"prepared":true})");
    // While the upload is open a status read keeps the preparation, so the next open does not
    // remove what this one stores.
    EXPECT_EQ(as_json(content(session, update), "UpdateStatus"), R"({"state":1})");
    ASSERT_EQ(session.write(up, "new", 3, 0), 3);
    EXPECT_EQ(session.close(up), 0);
    const int second = session.open("/update/files/set/more.bin", 0x20);
    EXPECT_EQ(session.close(second), 0);
    // The second open did not prepare the volume again, or this file would be gone.
    EXPECT_EQ(read("/flash0/new.bin"), "new");
    EXPECT_EQ(as_json(content(session, update), "UpdateStatus"), R"({"state":1})");
    EXPECT_EQ(as_json(content(session, update), "UpdateStatus"), "{}");  // reported once
    // A write to an unknown handle is remembered as an error, and the next status read reports it
    // as state 3.
    EXPECT_EQ(session.write(12345, "x", 1, 0), quarn::kBadHandle);
    EXPECT_EQ(as_json(content(session, update), "UpdateStatus"), R"({"state":3})");

    // Requested about items: ranges add up, survive repeated size calls, reversed ranges add nothing.
    const int access = session.open("/manifest/access", 0);
    // {5, 7} adds 5, 6 and 7, {9, 9} adds 9 alone, and {20, 10} runs backwards and adds nothing.
    const auto first = accessRequest({{5, 7}, {9, 9}, {20, 10}});
    EXPECT_EQ(session.write(access, first.data(), unsigned(first.size()), 0), int(first.size()));
    EXPECT_EQ(session.requestedIds(), (std::vector<uint32_t>{5, 6, 7, 9}));
    const auto second_request = accessRequest({{410100002, 410100002}});
    // The offset plays no part for requests: 77 is accepted and the one new id brings the list
    // from four to five.
    session.write(access, second_request.data(), unsigned(second_request.size()), 77);
    EXPECT_EQ(session.requestedIds().size(), 5u);
    const auto once = content(session, access);
    // Reading does not use up the list, so a second read gives the same bytes.
    EXPECT_EQ(content(session, access), once);
    const unsigned char garbage[] = {1, 2, 3};
    EXPECT_EQ(session.write(access, garbage, 3, 0), 3);  // does not verify: nothing added
    // This range covers every 32-bit number. The list has to stop at 4096 entries, and the loop
    // over it must end although its last id is the largest the type can hold.
    const auto huge = accessRequest({{0, 0xFFFFFFFF}});
    session.write(access, huge.data(), unsigned(huge.size()), 0);
    EXPECT_LE(session.requestedIds().size(), 4096u);
  });
  ASSERT_TRUE(r.returned) << r.detail << r.console;
}

}  // namespace
