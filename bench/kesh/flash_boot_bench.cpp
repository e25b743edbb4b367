// The flash boot of a 16 MiB compressed and encrypted image on the simulated board: the board time
// from the start of loading to the loaded image, against the time the flash reads of the stored
// bytes take at the driver's clock (measured in the same run), and the host time of the load.
#include <unistd.h>

#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "cal/flash/QspiNor.h"
#include "cal/fs/CalFile.h"
#include "cal/fs/CalVolumes.h"
#include "kesh/flash_boot.h"
#include "kesh/storage.h"
#include "kesh/util.h"
#include "sim/bus.h"
#include "sim/clock.h"
#include "sim/harness.h"
#include "sim/models/qspi/qspi_controller.h"
#include "sim/models/slcr/slcr.h"

#include "host_noise.h"

namespace {

int sh(const std::string& cmd) { return std::system(cmd.c_str()); }

}  // namespace

int main() {
  feed_host_noise();
  kesh::set_logger(nullptr, [](std::shared_ptr<void>, kesh::log_msg_type, const char* line) {
    std::fprintf(stderr, "%s\n", line);
  }, kesh::LOG_WARNING);

  char tmpl[] = "/tmp/bootbench.XXXXXX";
  if (!::mkdtemp(tmpl)) return 1;
  const std::filesystem::path dir = tmpl;
  const std::string work = (dir / "work").string(), board_dir = (dir / "board").string();
  std::filesystem::create_directories(work);
  std::filesystem::create_directories(board_dir);
  // 16 MiB of firmware-like data: words from a small vocabulary, so that LZMA has work to do.
  {
    std::mt19937 rng(7);
    std::vector<uint32_t> words(4u << 20);
    for (auto& w : words) w = 0xE3A00000u | (rng() & 0xFFF) | ((rng() % 16) << 12);
    FILE* f = std::fopen((work + "/app.bin").c_str(), "wb");
    std::fwrite(words.data(), 4, words.size(), f);
    std::fclose(f);
  }
  const std::string key(64, 'a');
  if (sh(std::string(KESH_PYTHON) + " " + KESH_TOOLS_DIR + "/image_set.py --out " + work +
         "/set --version 1.0 --enckey img:0 --key " + key + " --component name=app.bin,type=bin,file=" + work +
         "/app.bin,address=0x00200000,encryption=aes-cbc >/dev/null") != 0 ||
      sh(std::string(QUARN_FSIMAGE) + " " + board_dir + " flash0 create >/dev/null") != 0)
    return 1;
  for (const char* f : {"app.bin", "META/Morwen.mf"})
    if (sh(std::string(QUARN_FSIMAGE) + " " + board_dir + " flash0 put " + work + "/set/" + f + " /" + f + " >/dev/null") != 0)
      return 1;
  const auto stored = std::filesystem::file_size(work + "/set/app.bin");

  sim::set_board_dir(board_dir);
  sim::slcr::Slcr slcr;
  sim::Bus::instance().attach(sim::slcr::kBase, sim::slcr::kSize, slcr);
  int status = 0;
  double bootS = 0, readS = 0, hostS = 0;
  {
    cal::flash::qspiResetForBoot();
    cal::fs::resetVolumesForBoot();
    sim::qspi::Board board;
    sim::BoardOptions options;
    options.board_dir = board_dir;
    const sim::BoardResult r = sim::run_board(
        [&] {
          FileSystemInit();
          // The keystore holds the image key under the name the manifest gives.
          {
            kesh::sec_file file("/flash0/keystore/bench.kdb", false);
            const std::vector<unsigned char> k(32, 0xAA);
            file.write_item(kesh::ST_SYMKEY, 32, "img", k.data());
          }
          kesh::storage ks("/flash0/keystore/bench.kdb", true);
          // The flash reads alone: the stored file read in the loader's pieces.
          const uint64_t r0 = sim::now_ns();
          {
            file_TFS* f = CalFopen("/flash0/app.bin", "r");
            std::vector<unsigned char> piece(4096);
            while (f && CalFread(piece.data(), 1, piece.size(), f) > 0) {
            }
            if (f) CalFclose(f);
          }
          readS = double(sim::now_ns() - r0) / 1e9;
          void* entry = nullptr;
          const uint64_t b0 = sim::now_ns();
          const auto h0 = std::chrono::steady_clock::now();
          if (!kesh::load_manifest(ks, "/flash0/META/Morwen.mf", &entry, nullptr, nullptr)) status = 1;
          bootS = double(sim::now_ns() - b0) / 1e9;
          hostS = std::chrono::duration<double>(std::chrono::steady_clock::now() - h0).count();
        },
        options);
    if (!r.returned) {
      std::fprintf(stderr, "flash_boot_bench: %s\n", r.detail.c_str());
      status = 1;
    }
  }
  sim::Bus::instance().detach(slcr);
  std::printf("16 MiB image, %llu bytes stored (compressed, encrypted)\n", static_cast<unsigned long long>(stored));
  std::printf("  board time of the load      %8.3f s\n", bootS);
  std::printf("  board time of the flash read %7.3f s  (%.0f%% of the load)\n", readS, 100.0 * readS / bootS);
  std::printf("  host time of the load       %8.3f s\n", hostS);
  std::filesystem::remove_all(dir);
  return status;
}
