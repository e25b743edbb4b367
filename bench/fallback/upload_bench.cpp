// Upload throughput of fallback mode's update session: a client writes an image into flash0 through
// the session in the service tool's 16 KiB pieces, against the same bytes written into flash0 by the
// file system's own calls, both with board time on the wall clock on the NOR chip model, each on a
// freshly formatted volume. The client talks over the card's loopback interface: the wire is not
// what limits an upload (the TCP benchmark's figure is many times the flash's).
//   upload_bench [MiB]   (default 12: flash0 holds 14 MB)
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include "support/tesral_client.h"

namespace {

using namespace tesral_test;

struct UploadBench : TesralBoard {
  void TestBody() override {}
  void begin() { SetUp(); }
  void end() { TearDown(); }

  // Seconds of one way of writing the bytes into flash0.
  template <typename Body>
  double timed(const Body& body) {
    std::filesystem::copy_file(formatted(), dir_ / "qspi0.img", std::filesystem::copy_options::overwrite_existing);
    time_ = sim::TimeMode::Real;
    double seconds = -1;
    const auto r = withServer([&](Server&) {
      const auto start = std::chrono::steady_clock::now();
      if (body()) seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    });
    if (!r.returned) std::fprintf(stderr, "upload_bench: the board stopped: %s\n", r.detail.c_str());
    return seconds;
  }

  // A formatted flash0, made once in virtual time (a real-time format takes the chip's minutes).
  std::filesystem::path formatted() {
    const auto saved = dir_ / "formatted.img";
    if (!std::filesystem::exists(saved)) {
      time_ = sim::TimeMode::Virtual;
      boot([] { FileSystemInit(); });
      std::filesystem::copy_file(dir_ / "qspi0.img", saved);
    }
    return saved;
  }
};

constexpr size_t kPiece = 16 * 1024;

}  // namespace

int main(int argc, char** argv) {
  const char* const usage = "usage: upload_bench [MiB]   (a whole number of 1 or more; default 12)\n";
  if (argc == 2 && (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0)) {
    std::fputs(usage, stdout);
    return 0;
  }
  size_t mib = 12;
  if (argc > 1) {
    char* end = nullptr;
    mib = std::strtoul(argv[1], &end, 10);
    if (argc > 2 || *end || mib == 0 || !std::isdigit(static_cast<unsigned char>(argv[1][0])) || mib > 4096) {
      std::fputs(usage, stderr);
      return 2;
    }
  }
  const size_t bytes = mib << 20;
  const std::string piece(kPiece, 'u');
  UploadBench bench;
  bench.begin();
  const double direct = bench.timed([&] {
    file_TFS* f = CalFopen("/flash0/app.bin", "w");
    if (!f) return false;
    for (size_t at = 0; at < bytes; at += kPiece)
      if (CalFwrite(piece.data(), 1, kPiece, f) != kPiece) return false;
    return CalFclose(f) == 0;
  });
  const double upload = bench.timed([&] {
    Client c;
    c.sendRaw(Client::frame(Request().open("/update/files/set/app.bin", 0x20).bytes(1)));
    if (!parse(c.reply())) return false;
    int id = 2;
    for (size_t at = 0; at < bytes; at += kPiece) {
      c.sendRaw(Client::frame(Request().write(piece, int(at)).bytes(id++)));
      const auto body = c.reply();
      const fb::SessionReply* reply = parse(body);
      if (!reply || reply->items()->Get(0)->write()->count() != int(kPiece)) return false;
    }
    c.sendRaw(Client::frame(Request().close().bytes(id)));
    return parse(c.reply()) != nullptr;
  });
  bench.end();
  if (direct <= 0 || upload <= 0) {
    std::fprintf(stderr, "upload_bench: a write failed\n");
    return 1;
  }
  const double mb = double(bytes) / (1 << 20);
  std::printf("%zu MiB into flash0: file system %.2f s (%.2f MiB/s), update session %.2f s (%.2f MiB/s), ratio %.2f\n",
              mib, direct, mb / direct, upload, mb / upload, direct / upload);
  return 0;
}
