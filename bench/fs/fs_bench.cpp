// The flash file system against the raw NOR driver, in modelled flash time: sequential write and
// read of a 4 MiB file, the mount of a full volume, and the erase spread of a long update loop.
//
// Flash time is modelled as the chip driver spends it: every access is whole 512-byte sectors
// (a sector program is two page programs), a sector read costs what the card's own NOR driver takes
// for one on the simulated board (measured once, at the driver's clock), erases 64 KiB blocks, with
// the typical durations of the card's MX25L25645G from the chip model's data-sheet table.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <numeric>

#include "driver_read.h"
#include "sim/models/nor/nor_chip.h"
#include "xfs/logfs.h"

namespace {

using xfs::LogFs;

constexpr uint32_t kBlock = 65536;
constexpr uint32_t kFlash0Blocks = 0xDA0000 / kBlock;
constexpr uint32_t kSector = 512;
constexpr uint32_t kFile = 4u << 20;

struct Timing {
  double sectorReadNs, sectorProgramNs, eraseNs;
};

// One sector read a driver call, as the file system reads.
double driverSectorReadNs() {
  constexpr uint32_t kSectors = 2048;
  static const double ns = [] {
    const bench::DriverRead r = bench::readThroughDriver(kSectors * kSector, 1);
    if (!r.ok) std::abort();
    return double(r.ns) / kSectors;
  }();
  return ns;
}

Timing chipTiming() {
  const sim::nor::ChipType *t = sim::nor::find_chip("MX25L25645G");
  const double pageShiftNs = 256 * 2.0 / 133e6 * 1e9;
  return {driverSectorReadNs(), 2 * (double(t->pageProgramNs) + pageShiftNs), double(t->blockEraseNs)};
}

// The NOR in memory, adding up the time the driver would spend on each access.
class TimedNor : public xfs::RamNor {
 public:
  using RamNor::RamNor;
  int read(uint32_t off, void *buf, uint32_t len) override {
    addSectors(off, len, t_.sectorReadNs);
    return RamNor::read(off, buf, len);
  }
  int program(uint32_t off, const void *buf, uint32_t len) override {
    addSectors(off, len, t_.sectorProgramNs);
    return RamNor::program(off, buf, len);
  }
  int erase(uint32_t block) override {
    ns += t_.eraseNs;
    return RamNor::erase(block);
  }
  double ns = 0;

 private:
  void addSectors(uint32_t off, uint32_t len, double each) {
    if (len == 0) return;
    // Consecutive small reads of one sector come from the driver's sector cache.
    const uint32_t first = off / kSector, last = (off + len - 1) / kSector;
    uint32_t n = last - first + 1;
    if (each == t_.sectorReadNs && first == lastRead_) --n;
    lastRead_ = last;
    ns += n * each;
  }
  Timing t_ = chipTiming();
  uint32_t lastRead_ = UINT32_MAX;
};

double rawWriteNs(uint64_t bytes) {
  const Timing t = chipTiming();
  return double((bytes + kSector - 1) / kSector) * t.sectorProgramNs +
         double((bytes + kBlock - 1) / kBlock) * t.eraseNs;
}
double rawReadNs(uint64_t bytes) {
  return double((bytes + kSector - 1) / kSector) * chipTiming().sectorReadNs;
}

std::vector<uint8_t> data(size_t n) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = uint8_t(i * 131 + (i >> 9));
  return v;
}

void writeFile(LogFs &fs, const char *path, const std::vector<uint8_t> &d, size_t piece) {
  LogFs::File *f = nullptr;
  if (fs.open(path, LogFs::kWrite | LogFs::kCreate | LogFs::kTruncate, &f)) std::abort();
  for (size_t at = 0; at < d.size(); at += piece)
    f->write(d.data() + at, uint32_t(std::min(piece, d.size() - at)));
  if (fs.close(f)) std::abort();
}

void report(benchmark::State &state, double fsNs, double rawNs) {
  state.counters["flash_ms"] = fsNs / 1e6;
  state.counters["raw_ms"] = rawNs / 1e6;
  state.counters["ratio"] = fsNs / rawNs;
}

// Writing an image in the update session's 4 KiB pieces, onto a formatted volume whose blocks
// were used before (the erases are part of the cost, as for the raw driver).
void BM_SequentialWrite4MiB(benchmark::State &state) {
  const auto d = data(kFile);
  for (auto _ : state) {
    TimedNor nor(kBlock, kFlash0Blocks);
    LogFs fs(nor);
    fs.format();
    fs.mount();
    nor.ns = 0;
    writeFile(fs, "image.bin", d, 4096);
    // The format left every block erased; a used volume erases each block it writes, as the raw
    // figure does.
    const double erases = double((kFile + kBlock - 1) / kBlock) * chipTiming().eraseNs;
    report(state, nor.ns + erases, rawWriteNs(kFile));
  }
}
BENCHMARK(BM_SequentialWrite4MiB)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_SequentialRead4MiB(benchmark::State &state) {
  const auto d = data(kFile);
  TimedNor nor(kBlock, kFlash0Blocks);
  LogFs fs(nor);
  fs.format();
  fs.mount();
  writeFile(fs, "image.bin", d, 4096);
  std::vector<uint8_t> back(d.size());
  for (auto _ : state) {
    LogFs::File *f = nullptr;
    fs.open("image.bin", LogFs::kRead, &f);
    nor.ns = 0;
    for (size_t at = 0; at < back.size(); at += 4096) f->read(back.data() + at, 4096);
    fs.close(f);
    if (back != d) std::abort();
    report(state, nor.ns, rawReadNs(kFile));
  }
}
BENCHMARK(BM_SequentialRead4MiB)->Iterations(1)->Unit(benchmark::kMillisecond);

// Mount of a volume filled to its budget: against reading the whole volume raw.
void BM_MountFullVolume(benchmark::State &state) {
  TimedNor nor(kBlock, kFlash0Blocks);
  {
    LogFs fs(nor);
    fs.format();
    fs.mount();
    const auto d = data(512 * 1024);
    for (int i = 0;; ++i) {
      LogFs::File *f = nullptr;
      const std::string name = "f" + std::to_string(i);
      fs.open(name, LogFs::kWrite | LogFs::kCreate, &f);
      const int n = f->write(d.data(), uint32_t(d.size()));
      fs.close(f);
      if (n != int(d.size())) break;
    }
    state.counters["live_MiB"] = double(fs.liveBytes()) / (1 << 20);
  }
  for (auto _ : state) {
    LogFs fs(nor);
    nor.ns = 0;
    if (fs.mount()) std::abort();
    report(state, nor.ns, rawReadNs(uint64_t(kFlash0Blocks) * kBlock));
  }
}
BENCHMARK(BM_MountFullVolume)->Iterations(1)->Unit(benchmark::kMillisecond);

// An update loop: a keystore and other static files, then the image rewritten and the boot
// counter rewritten, again and again.
void BM_UpdateLoopEraseSpread(benchmark::State &state) {
  const int rounds = int(state.range(0));
  for (auto _ : state) {
    xfs::RamNor nor(kBlock, kFlash0Blocks);
    LogFs fs(nor);
    fs.format();
    fs.mount();
    writeFile(fs, "swkeys.kdb", data(40000), 4096);
    writeFile(fs, "product.json", data(300000), 4096);
    const auto image = data(2u << 20);
    for (int i = 0; i < rounds; ++i) {
      writeFile(fs, "image.bin", image, 4096);
      writeFile(fs, "startup.mon", data(8), 8);
    }
    const auto &e = nor.eraseCounts();
    const auto [lo, hi] = std::minmax_element(e.begin(), e.end());
    state.counters["erases_min"] = *lo;
    state.counters["erases_max"] = *hi;
    state.counters["erases_mean"] = double(std::accumulate(e.begin(), e.end(), 0ull)) / e.size();
  }
}
BENCHMARK(BM_UpdateLoopEraseSpread)->Arg(300)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
