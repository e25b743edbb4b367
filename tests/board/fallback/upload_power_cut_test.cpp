// Uploads in fallback mode and the whole card's next boot. Power cuts: the update session stores a
// new set over the demo board's old one while the NOR chip loses power at one program or erase
// after the other. After each cut the whole card boots on the board directory: it must run the old
// set, the new set or fall back again, with flash0 mounted; never a brick, never a mixture of the
// two sets. And an upload too large for flash0 leaves room for the next set.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "board/card/card_run.h"
#include "sim/models/nor/nor_chip.h"
#include "support/tesral_client.h"

namespace {

using namespace tesral_test;
using card_test::Outcome;
using card_test::shell;
namespace fs = std::filesystem;

std::string bytesOf(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The SHA-256 the card reports for the image at the entry, "" without a hand-off.
std::string bootedImage(const std::string& console) {
  const std::string key = "card: image 0x00100000 ";
  const size_t at = console.find(key);
  if (at == std::string::npos) return "";
  const size_t sha = console.find("sha256 ", at);
  return console.substr(sha + 7, 64);
}

class UploadPowerCuts : public TesralBoard {
 protected:
  // The set's files, the images first and the manifest last, as the service tool sends them.
  std::vector<std::pair<std::string, std::string>> newSet(size_t payload = 9000) {
    const fs::path work = dir_.parent_path() / (dir_.filename().string() + "-set");
    fs::create_directories(work);
    shell(std::string(PYTHON3 " -c \"import random,struct,sys;r=random.Random(5);open(sys.argv[1],'wb').write("
                              "struct.pack('<I',0xEAFFFFFE)+r.randbytes(int(sys.argv[2])))\" ") +
          (work / "fw.bin").string() + " " + std::to_string(payload));
    const Outcome made = shell(std::string(PYTHON3 " " IMAGE_SET " --out ") + (work / "set").string() +
                               " --version 2.0 --component name=app.bin,type=bin,file=" + (work / "fw.bin").string() +
                               ",address=0x00100000,compression=lzma,vecc=on");
    EXPECT_EQ(made.status, 0) << made.out;
    newSha_ = shell("sha256sum " + (work / "fw.bin").string()).out.substr(0, 64);
    std::vector<std::pair<std::string, std::string>> files;
    for (const char* rel : {"app.bin", "app.bin.vecc", "META/Morwen.mf"})
      files.emplace_back(rel, bytesOf(work / "set" / rel));
    fs::remove_all(work);
    return files;
  }

  // The files one after the other on one connection.
  static void upload(const std::vector<std::pair<std::string, std::string>>& files) {
    Client c;
    for (const auto& [rel, bytes] : files) ASSERT_EQ(sendFile(c, "/update/files/set/" + rel, bytes), 0) << rel;
  }

  Outcome boot() const { return card_test::card("--board " + dir_.string() + " --boots 1"); }

  // One file as the service tool sends it: open, writes of 16 KiB, close, each answered before the
  // next; the first status that is not 0 ends it (1: no reply).
  static int sendFile(Client& c, const std::string& path, const std::string& bytes) {
    constexpr size_t kPiece = 16 * 1024;
    c.sendRaw(Client::frame(Request().open(path, 0x20).bytes(1)));
    auto body = c.reply();
    const fb::SessionReply* reply = parse(body);
    if (!reply) return 1;
    const int handle = reply->items()->Get(0)->open()->handle();
    if (handle < 1) return reply->items()->Get(0)->open()->status();
    for (size_t offset = 0; offset < bytes.size(); offset += kPiece) {
      c.sendRaw(Client::frame(Request().write(bytes.substr(offset, kPiece), int(offset), handle).bytes(2)));
      body = c.reply();
      if (!(reply = parse(body))) return 1;
      if (int status = reply->items()->Get(0)->write()->status()) return status;
    }
    c.sendRaw(Client::frame(Request().close(handle).bytes(3)));
    body = c.reply();
    if (!(reply = parse(body))) return 1;
    return reply->items()->Get(0)->close()->status();
  }

  std::string newSha_;
};

TEST_F(UploadPowerCuts, EveryCutLeavesTheOldSetTheNewSetOrFallbackMode) {
  ASSERT_TRUE(card_test::demoBoard(dir_));
  const Outcome first = boot();
  const std::string oldSha = bootedImage(first.out);
  ASSERT_EQ(first.status, 0);
  ASSERT_EQ(oldSha.size(), 64u);
  const auto files = newSet();
  const fs::path image = dir_ / "qspi0.img", saved = dir_ / "before-upload.img";
  fs::copy_file(image, saved);

  // The whole upload once: how many programs and erases it takes, and the new set boots.
  uint64_t operations = 0;
  sim::nor::Chip* chip0 = nullptr;
  auto keep = [&](sim::qspi::Board& b) { chip0 = b.chip(0); };
  const auto whole = withServer(
      [&](Server&) {
        const uint64_t before = chip0->programs() + chip0->erases();
        upload(files);
        operations = chip0->programs() + chip0->erases() - before;
      },
      keep);
  ASSERT_TRUE(whole.returned) << whole.detail << whole.console;
  ASSERT_GT(operations, 20u);
  EXPECT_EQ(bootedImage(boot().out), newSha_);

  std::map<std::string, int> outcomes;
  int cuts = 0;
  for (uint64_t n = 1; n <= operations + 8; ++n) {
    fs::copy_file(saved, image, fs::copy_options::overwrite_existing);
    const auto cut = withServer([&](Server&) { upload(files); },
                                [&](sim::qspi::Board& b) {
                                  keep(b);
                                  b.chip(0)->faults().powerCutAt = n;
                                  b.chip(0)->faults().cutFraction = double(n % 10) / 10;
                                });
    if (cut.end != sim::BootEnd::PowerLoss) continue;
    ++cuts;
    const Outcome after = boot();
    const std::string& next = after.out;
    const std::string sha = bootedImage(next);
    std::string outcome = sha == oldSha ? "old set" : sha == newSha_ ? "new set" : !sha.empty() ? "MIXED" : "";
    if (outcome.empty())
      outcome =
          after.status == 3 && next.find("Starting fallback mode") != std::string::npos ? "fallback mode" : "BRICKED";
    if (next.find("VOL: flash0\r\nis unformatted") != std::string::npos || next.find("Halt") != std::string::npos)
      outcome = "BRICKED";
    ++outcomes[outcome];
    EXPECT_TRUE(outcome != "MIXED" && outcome != "BRICKED") << "cut at operation " << n << ": " << cut.detail << "\n"
                                                            << next;
  }
  std::printf("upload power cuts: %d (%llu operations)", cuts, static_cast<unsigned long long>(operations));
  for (const auto& [what, count] : outcomes) std::printf(", %s %d", what.c_str(), count);
  std::printf("\n");
  EXPECT_GT(cuts, int(operations) / 2);
}

TEST_F(UploadPowerCuts, AnUploadLargerThanFlash0LeavesRoomForTheNextSet) {
  ASSERT_TRUE(card_test::demoBoard(dir_));
  const auto files = newSet(1 << 20);  // more than the old set left
  const auto r = withServer([&](Server&) {
    {
      Client c;  // the service tool stops at the refusal and ends the connection
      EXPECT_EQ(sendFile(c, "/update/files/fill/fill.bit", std::string(34u << 20, 'f')), quarn::kIoError);
    }
    upload(files);
  });
  ASSERT_TRUE(r.returned) << r.detail << r.console;
  const std::string listing = card_test::fsimage(dir_, "flash0 ls /").out;
  EXPECT_EQ(listing.find("fill.bit"), std::string::npos) << "the refused upload is gone:\n" << listing;
  EXPECT_EQ(bootedImage(boot().out), newSha_);
}

}  // namespace
