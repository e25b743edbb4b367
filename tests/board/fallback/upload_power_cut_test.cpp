// Power cuts during an upload in fallback mode: the update session stores a new set over the demo
// board's old one while the NOR chip loses power at one program or erase after the other. After
// each cut the whole card boots on the board directory: it must run the old set, the new set or
// fall back again, with flash0 mounted; never a brick, never a mixture of the two sets.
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
  std::vector<std::pair<std::string, std::string>> newSet() {
    const fs::path work = dir_.parent_path() / (dir_.filename().string() + "-set");
    fs::create_directories(work);
    shell(std::string(PYTHON3 " -c \"import random,struct,sys;r=random.Random(5);open(sys.argv[1],'wb').write("
                              "struct.pack('<I',0xEAFFFFFE)+bytes(r.getrandbits(8) for _ in range(9000)))\" ") +
          (work / "fw.bin").string());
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

  // One request a file: open for upload, its bytes, close; each answered before the next.
  static void upload(const std::vector<std::pair<std::string, std::string>>& files) {
    Client c;
    int id = 1;
    for (const auto& [rel, bytes] : files) {
      c.sendRaw(Client::frame(Request().open("/update/files/set/" + rel, 0x20).write(bytes, 0).close().bytes(id++)));
      const auto body = c.reply();
      const fb::SessionReply* reply = parse(body);
      ASSERT_NE(reply, nullptr) << rel;
      ASSERT_EQ(reply->items()->Get(1)->write()->count(), int(bytes.size())) << rel;
    }
  }

  Outcome boot() const { return card_test::card("--board " + dir_.string() + " --boots 1"); }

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

}  // namespace
