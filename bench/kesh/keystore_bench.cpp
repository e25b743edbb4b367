// The keystore on the card's flash0: opening it (every item read and indexed) and looking items
// up, over 1, 100 and 1000 items, in board time and host time.
#include <unistd.h>

#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "cal/flash/QspiNor.h"
#include "cal/fs/CalFile.h"
#include "cal/fs/CalVolumes.h"
#include "kesh/storage.h"
#include "sim/bus.h"
#include "sim/clock.h"
#include "sim/harness.h"
#include "sim/models/qspi/qspi_controller.h"
#include "sim/models/slcr/slcr.h"

#include "host_noise.h"

// Each item count gets a board run of its own, which writes a keystore of n equal keys, then times
// opening it and 1000 lookups on two clocks: sim::now_ns for the board, steady_clock for the host.
// The results leave the board's lambda through captured variables and are printed after the run. A
// wrong item count, a missed lookup or a run that does not return makes the exit status 1, but the
// remaining counts still run.
int main() {
  feed_host_noise();
  char tmpl[] = "/tmp/ksbench.XXXXXX";
  if (!::mkdtemp(tmpl)) return 1;
  const std::filesystem::path dir = tmpl;
  sim::set_board_dir(dir);
  sim::slcr::Slcr slcr;
  sim::Bus::instance().attach(sim::slcr::kBase, sim::slcr::kSize, slcr);
  std::printf("%6s  %14s %14s  %14s %14s\n", "items", "open board ms", "open host ms", "find board us", "find host us");
  int status = 0;
  for (unsigned n : {1u, 100u, 1000u}) {
    // The board folder is shared by all three runs, so each count needs its own file name to hold
    // just its n items.
    const std::string path = "/flash0/keystore/bench" + std::to_string(n) + ".kdb";
    cal::flash::qspiResetForBoot();
    cal::fs::resetVolumesForBoot();
    sim::qspi::Board board;
    sim::BoardOptions options;
    options.board_dir = dir;
    double open_board = 0, open_host = 0, find_board = 0, find_host = 0;
    const sim::BoardResult r = sim::run_board(
        [&] {
          FileSystemInit();
          {
            // The inner scope destroys the writer before the store is opened and before the clocks
            // start.
            kesh::sec_file file(path.c_str(), false);
            const std::vector<unsigned char> key(32, 0x42);
            for (unsigned i = 0; i < n; ++i)
              file.write_item(kesh::ST_SYMKEY, 32, "key" + std::to_string(i), key.data());
          }
          const uint64_t b0 = sim::now_ns();
          const auto h0 = std::chrono::steady_clock::now();
          kesh::storage ks(path.c_str(), true);
          const uint64_t b1 = sim::now_ns();
          const auto h1 = std::chrono::steady_clock::now();
          constexpr unsigned kFinds = 1000;
          int found = 0;
          // The modulus keeps every name within the n stored: for n = 1 key0 is found 1000 times,
          // for n = 100 each key ten times. Building the name string is part of the host time.
          for (unsigned i = 0; i < kFinds; ++i) found += ks.find("key" + std::to_string(i % n), kesh::ST_SYMKEY) >= 0;
          const uint64_t b2 = sim::now_ns();
          const auto h2 = std::chrono::steady_clock::now();
          if (ks.size() != n || found != int(kFinds)) status = 1;
          open_board = double(b1 - b0) / 1e6;
          open_host = std::chrono::duration<double, std::milli>(h1 - h0).count();
          // From nanoseconds for all finds to microseconds for one: 2,000,000 ns in total gives 2
          // us.
          find_board = double(b2 - b1) / 1e3 / kFinds;
          find_host = std::chrono::duration<double, std::micro>(h2 - h1).count() / kFinds;
        },
        options);
    if (!r.returned) {
      std::fprintf(stderr, "keystore_bench: %s\n", r.detail.c_str());
      status = 1;
    }
    std::printf("%6u  %14.2f %14.2f  %14.3f %14.3f\n", n, open_board, open_host, find_board, find_host);
  }
  sim::Bus::instance().detach(slcr);
  std::filesystem::remove_all(dir);
  return status;
}
