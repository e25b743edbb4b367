// Whatever flash0 holds, the whole card hands off a set whose images match their manifest or
// reaches fallback mode after a failed flash boot within five boots: one demo set a row, changed
// in one way, booted up to seven times.
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "card_run.h"

namespace {

using namespace card_test;

using Files = std::map<std::string, std::string>;  // flash0's set: path -> bytes
using Change = std::function<void(Files&)>;

const std::string kManifest = "META/Morwen.mf";
// Five counted attempts (each may restart the card), then fallback mode at the latest.
constexpr size_t kLastBoot = 6;

std::string readHost(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), {});
}

// "SHA256-" and the base64 of the bytes' SHA-256, from openssl.
std::string qualifiedHash(const fs::path& scratch, const std::string& bytes) {
  std::ofstream(scratch, std::ios::binary) << bytes;
  const Outcome r = shell("openssl dgst -sha256 -binary " + scratch.string() + " | base64 -w0");
  return "SHA256-" + r.out;
}

// The card's console cut into its boots, each from the card's line that starts it.
std::vector<std::string> bootsOf(const std::string& console) {
  std::vector<std::string> boots;
  std::istringstream in(console);
  for (std::string line; std::getline(in, line);) {
    for (const char* start : {"card: booting on board directory", "card: restarting", "card: power restored"})
      if (line.rfind(start, 0) == 0) boots.emplace_back();
    if (!boots.empty()) boots.back() += line + "\n";
  }
  return boots;
}

// The text between the first marker and the end that follows it; empty without the marker.
std::string textAfter(const std::string& text, const std::string& marker, const std::string& end) {
  const size_t at = text.find(marker);
  if (at == std::string::npos) return "";
  const size_t from = at + marker.size();
  return text.substr(from, text.find(end, from) - from);
}

// The hex SHA-256 that a manifest's qualified hash names.
std::string hexOf(const std::string& qualified) {
  return shell("printf %s '" + qualified.substr(7) + "' | base64 -d | od -An -v -tx1 | tr -d ' \\n'").out;
}

Change manifest(const std::string& from, const std::string& to) {
  return [from, to](Files& f) {
    const size_t at = f[kManifest].find(from);
    ASSERT_NE(at, std::string::npos) << from;
    f[kManifest].replace(at, from.size(), to);
  };
}
Change flip(const std::string& name, size_t at, char mask) {
  return [=](Files& f) { f[name][at] = char(f[name][at] ^ mask); };
}
Change cut(const std::string& name, size_t keep) {
  return [=](Files& f) { f[name].resize(keep); };
}
Change removeFile(const std::string& name) {
  return [=](Files& f) { f.erase(name); };
}
Change both(Change a, Change b) {
  return [=](Files& f) { a(f), b(f); };
}

enum class End { Handoff, Fallback };
std::ostream& operator<<(std::ostream& o, End e) { return o << (e == End::Handoff ? "hand-off" : "fallback mode"); }

class CardFlashContents : public TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    demo_ = dir_ / "demo";
    ASSERT_TRUE(demoBoard(demo_));
    for (const char* name : {"META/Morwen.mf", "app.bin", "app.bin.vecc", "fabric.bit"}) {
      const fs::path host = dir_ / "get.tmp";
      ASSERT_EQ(fsimage(demo_, std::string("flash0 get /") + name + " " + host.string()).status, 0) << name;
      set_[name] = readHost(host);
    }
  }

  // The bitstream with its sync word gone, and the manifest's hashes of it made to match.
  Change refusedBitstream() {
    const fs::path scratch = dir_ / "hash.tmp";
    const std::string old = qualifiedHash(scratch, set_["fabric.bit"]);
    std::string bit = set_["fabric.bit"];
    bit.replace(0, 4, 4, '\0');
    const std::string now = qualifiedHash(scratch, bit);
    return [=](Files& f) {
      f["fabric.bit"] = bit;
      for (size_t at; (at = f[kManifest].find(old)) != std::string::npos;) f[kManifest].replace(at, old.size(), now);
    };
  }

  // Boots the changed set up to seven times; how and in which boot it first ended as the rule asks.
  void expectEnd(const char* what, const Change& change, End expected) {
    SCOPED_TRACE(what);
    Files files = set_;
    change(files);
    const fs::path board = dir_ / "board";
    fs::remove_all(board);
    fs::copy(demo_, board, fs::copy_options::recursive);
    for (const auto& [name, bytes] : set_) {
      const auto now = files.find(name);
      if (now != files.end() && now->second == bytes) continue;
      ASSERT_EQ(fsimage(board, "flash0 rm /" + name).status, 0) << name;
      if (now == files.end()) continue;
      std::ofstream(dir_ / "put.tmp", std::ios::binary) << now->second;
      ASSERT_EQ(fsimage(board, "flash0 put " + (dir_ / "put.tmp").string() + " /" + name).status, 0) << name;
    }
    const Outcome r = card("--board " + board.string() + " --boots 7");
    const std::vector<std::string> boots = bootsOf(r.out);
    for (size_t n = 1; n <= boots.size(); ++n) {
      const std::string& boot = boots[n - 1];
      if (boot.find("card: boot ended: handoff") != std::string::npos) {
        EXPECT_EQ(expected, End::Handoff) << "boot " << n;
        EXPECT_EQ(textAfter(boot, " bytes sha256 ", "\n"), appHash_) << boot;
        EXPECT_LE(n, kLastBoot) << r.out;
        return;
      }
      // Fallback mode after the boot counter's check, not the one an unusable flash0 starts.
      const size_t counter = boot.find("QUARN - Checking Boot counter");
      if (counter != std::string::npos && boot.find("QUARN - Starting fallback mode...", counter) != std::string::npos) {
        EXPECT_EQ(expected, End::Fallback) << "boot " << n << "\n" << boot.substr(0, 20000);
        EXPECT_LE(n, kLastBoot) << r.out;
        return;
      }
    }
    ADD_FAILURE() << "neither a hand-off nor fallback mode in " << boots.size() << " boots\n"
                  << r.out.substr(r.out.size() > 20000 ? r.out.size() - 20000 : 0);
  }

  fs::path demo_;
  Files set_;
  std::string appHash_;
};

TEST_F(CardFlashContents, EachSetHandsOffMatchingImagesOrReachesFallbackMode) {
  appHash_ = hexOf(textAfter(set_[kManifest], "\"phash\": \"", "\""));  // the first component's, the image's
  ASSERT_EQ(appHash_.size(), 64u) << appHash_;
  const std::string key = R"("enckey": "default:0")";
  struct Row {
    const char* what;
    Change change;
    End end;
  };
  const Row rows[] = {
      {"the demo set", [](Files&) {}, End::Handoff},
      {"enckey without a key number", manifest(key, R"("enckey": "default")"), End::Fallback},
      {"enckey's key number not a number", manifest(key, R"("enckey": "default:x")"), End::Fallback},
      {"enckey's key number out of range", manifest(key, R"("enckey": "default:99999999999999999999")"), End::Fallback},
      {"enckey's key number negative", manifest(key, R"("enckey": "default:-1")"), End::Fallback},
      {"enckey naming no key", manifest(key, R"("enckey": "nokey:0")"), End::Fallback},
      {"enckey as a number", manifest(key, R"("enckey": 5)"), End::Fallback},
      {"the image's plain size zero", manifest(R"("size": 200018)", R"("size": 0)"), End::Fallback},
      {"the image's plain size 2^31 - 1", manifest(R"("size": 200018)", R"("size": 2147483647)"), End::Fallback},
      {"the bitstream's size 2^31 - 1", manifest(R"("size": 65536)", R"("size": 2147483647)"), End::Fallback},
      {"the image's stored size negative", manifest(R"("csize": 204464)", R"("csize": -1)"), End::Fallback},
      {"the image's address 0", manifest(R"("address": 1048576)", R"("address": 0)"), End::Fallback},
      {"the image's address as text", manifest(R"("address": 1048576)", R"("address": "0x100000")"), End::Fallback},
      {"an unknown compression", manifest(R"("compression": "lzma")", R"("compression": "zstd")"), End::Fallback},
      {"an unknown encryption", manifest(R"("encryption": "aes-cbc")", R"("encryption": "aes-gcm")"), End::Fallback},
      {"the image stored plain by its manifest", manifest(R"("encryption": "aes-cbc")", R"("encryption": "none")"),
       End::Fallback},
      {"the image of an unknown type", manifest(R"("type": "bin")", R"("type": "exe")"), End::Fallback},
      {"the image's name naming no file", manifest(R"("name": "app.bin",)", R"("name": "missing.bin",)"), End::Fallback},
      {"the image's name a path", manifest(R"("name": "app.bin",)", R"("name": "../app.bin",)"), End::Fallback},
      {"the manifest cut in half", cut(kManifest, 495), End::Fallback},
      {"the manifest missing", removeFile(kManifest), End::Fallback},
      {"one flipped bit in the image, mended by its companion", flip("app.bin", 5000, 0x08), End::Handoff},
      {"a flipped bit in the image without its companion", both(flip("app.bin", 5000, 0x08), removeFile("app.bin.vecc")),
       End::Fallback},
      {"the image cut", cut("app.bin", 100000), End::Fallback},
      {"the image missing", removeFile("app.bin"), End::Fallback},
      {"the bitstream missing", removeFile("fabric.bit"), End::Fallback},
      {"a bitstream the configuration port refuses, its hashes matching", refusedBitstream(), End::Fallback},
  };
  for (const Row& row : rows) expectEnd(row.what, row.change, row.end);
}

}  // namespace
