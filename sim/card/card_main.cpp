// The card program: boots the card on a board directory, console on standard output. A restart
// boots again on the same directory (each boot in a fresh process, as the card starts afresh);
// a hand-off ends the program with a report of what sits at the entry address.
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <new>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "bsp_dma.h"
#include "cal/kernel/CalKernel.h"
#include "mbedtls/sha256.h"
#include "cal/kernel/CalRuntimeContext.h"
#include "os_sim.h"
#include "sim/card/board_lock.h"
#include "sim/card/card_board.h"
#include "sim/board.h"
#include "sim/core.h"
#include "sim/harness.h"
#include "sim/memory.h"

// The application's main, as it would run on the card.
int quarn_app_main();
// What an application other than the card's adds to the help (the board files it reads); a
// program whose application has none leaves it undefined.
__attribute__((weak)) const char* quarn_app_help();

// ---- the card's allocator: every allocation of the card's code passes the guard and the lock ----
namespace {
bool card_allocation() {
  if (sim::detail::in_device_code()) return false;  // the simulated hardware's own
  if (sim::current_core() != 0) return true;         // the guard stops the program
  return OS_SimOnCpu() || !OS_SimKernelRunning();
}

// Blocks from this size on come from DDR; smaller ones stay on the host's heap.
constexpr std::size_t kLargeBlock = 4 * 1024;

void* allocate(std::size_t size) {
  void* p = nullptr;
  // Large blocks of the card's code live in its DDR, where its devices' DMA finds them.
  if (size >= kLargeBlock && card_allocation()) p = BSP_DmaAlloc(size);
  if (!p) p = card_allocation() ? cal::kernel::guardedMalloc(size ? size : 1) : std::malloc(size ? size : 1);
  if (!p) throw std::bad_alloc();
  return p;
}

void release(void* p) {
  if (BSP_DmaFree(p)) return;
  if (card_allocation()) cal::kernel::guardedFree(p);
  else std::free(p);
}
}  // namespace

void* operator new(std::size_t size) { return allocate(size); }
void* operator new[](std::size_t size) { return allocate(size); }
void operator delete(void* p) noexcept { release(p); }
void operator delete[](void* p) noexcept { release(p); }
void operator delete(void* p, std::size_t) noexcept { release(p); }
void operator delete[](void* p, std::size_t) noexcept { release(p); }
// The library's temporary buffers (std::stable_partition, say) come from the nothrow forms: they must
// meet the same allocator as the deletes above.
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  try {
    return allocate(size);
  } catch (...) {
    return nullptr;
  }
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
  try {
    return allocate(size);
  } catch (...) {
    return nullptr;
  }
}
void operator delete(void* p, const std::nothrow_t&) noexcept { release(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { release(p); }

namespace {

enum ExitStatus { kHandoff = 0, kEnvironment = 1, kUsage = 2, kRestart = 3, kPowerLoss = 4, kHalt = 5 };

// A boot of the demo board programs and erases a few times (the boot counter); fallback mode and a
// first format many more. Cuts drawn from this window hit the first and leave some boots whole.
constexpr int kPowerCutWindow = 8;

void help(FILE* to) {
  std::fprintf(to,
               "usage: card --board DIR [--boots N] [--real-time] [--tap NAME] [--pcap FILE] [--fault F]...\n"
               "            [--power-cuts SEED]\n"
               "  --board DIR    the board directory (made with default contents when missing)\n"
               "  --boots N      stop after N boots (default: boot again after every restart or power cut)\n"
               "  --real-time    board time follows the wall clock (default: virtual time)\n"
               "  --tap NAME     the Ethernet wire on the Linux TAP device NAME\n"
               "  --pcap FILE    record every frame on the wire to FILE\n"
               "  --fault F      inject a fault into the first boot (may be repeated)\n"
               "  --power-cuts SEED  cut the power in every boot at a seeded random one of the first %d\n"
               "                 programs and erases of flash chip 0, and boot again after a hand-off too\n"
               "                 (needs --boots; ends with a count of the boots' ends)\n"
               "  --help         this text\n"
               "faults:\n%s"
               "exit status:\n"
               "  0  the boot handed off to the loaded firmware\n"
               "  1  the board directory or a file in it cannot be used\n"
               "  2  bad command line\n"
               "  3  --boots ended the run at a restart\n"
               "  4  --boots ended the run at a power cut\n"
               "  5  the boot halted: nothing left to run (the console's \"Halt\")\n"
               "  128+N  a boot was stopped by signal N\n",
               kPowerCutWindow, sim::faultHelp().c_str());
  if (quarn_app_help) std::fputs(quarn_app_help(), to);
}

int usage(const std::string& why) {
  std::fprintf(stderr, "card: %s\n", why.c_str());
  help(stderr);
  return kUsage;
}

// A whole decimal number, or false.
bool number(const char* text, long& out) {
  if (!text || !*text) return false;
  char* end = nullptr;
  errno = 0;
  out = std::strtol(text, &end, 10);
  return errno == 0 && *end == '\0';
}

int status_of(sim::BootEnd how) {
  switch (how) {
    case sim::BootEnd::Handoff:
      return kHandoff;
    case sim::BootEnd::Restart:
      return kRestart;
    case sim::BootEnd::PowerLoss:
      return kPowerLoss;
    case sim::BootEnd::Halt:
      break;
  }
  return kHalt;
}

// Each region the loaded program occupies, with the SHA-256 of its memory: what a user compares
// with the payloads (sha256sum).
void report_images() {
  for (const sim::detail::LoadedImage& image : sim::detail::loaded_images()) {
    if (!sim::is_ram(image.address, image.length)) {
      std::printf("card: image 0x%08" PRIx32 " %" PRIu32 " bytes is not in the card's memory\n", image.address,
                  image.length);
      continue;
    }
    unsigned char hash[32];
    mbedtls_sha256_ret(reinterpret_cast<const unsigned char*>(static_cast<uintptr_t>(image.address)), image.length,
                       hash, 0);
    std::printf("card: image 0x%08" PRIx32 " %" PRIu32 " bytes sha256 ", image.address, image.length);
    for (unsigned char b : hash) std::printf("%02x", b);
    std::printf("\n");
  }
}

// What sits at the entry address named in a hand-off's detail ("0x...").
void report_entry(const std::string& detail) {
  const char* hex = std::strstr(detail.c_str(), "0x");
  if (!hex) return;
  const auto entry = static_cast<uint32_t>(std::strtoul(hex, nullptr, 16));
  constexpr uint32_t kShown = 64;
  if (!sim::is_ram(entry, kShown)) {
    std::printf("card: entry 0x%08" PRIx32 " is not in the card's memory\n", entry);
    return;
  }
  const auto* p = reinterpret_cast<const unsigned char*>(static_cast<uintptr_t>(entry));
  for (uint32_t row = 0; row < kShown; row += 16) {
    std::printf("card: %08" PRIx32 ":", entry + row);
    for (uint32_t i = 0; i < 16; ++i) std::printf(" %02x", p[row + i]);
    std::printf("\n");
  }
}

int run_one_boot(const sim::BoardOptions& options, const sim::CardWiring& wiring,
                 const std::vector<std::string>& faults) {
  sim::reset_board(options);
  std::unique_ptr<sim::CardBoard> board;
  try {
    board = std::make_unique<sim::CardBoard>(wiring, faults);
  } catch (const std::exception& e) {
    // The board directory or the command line's files cannot be used: say which and why.
    std::fflush(stdout);
    std::fprintf(stderr, "card: %s\n", e.what());
    return kEnvironment;
  }
  quarn_app_main();
  const sim::detail::EndState end = sim::detail::boot_end();
  std::fflush(stdout);
  std::printf("card: boot ended: %s%s%s\n", sim::to_string(end.how), end.detail.empty() ? "" : ": ",
              end.detail.c_str());
  if (end.how == sim::BootEnd::Handoff) {
    report_images();
    report_entry(end.detail);
  }
  std::fflush(stdout);
  return status_of(end.how);
}

// The board directory's entries.
std::set<std::filesystem::path> board_files(const std::filesystem::path& dir) {
  std::set<std::filesystem::path> out;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(dir, ec)) out.insert(e.path());
  return out;
}

// Boots until a boot ends the run (see help()); the exit status.
int run_boots(const sim::BoardOptions& options, const sim::CardWiring& wiring, const std::vector<std::string>& faults,
              long boots, long powerCutSeed) {
  std::mt19937 cuts(static_cast<std::mt19937::result_type>(powerCutSeed));
  std::uniform_int_distribution<int> cutAt(1, kPowerCutWindow);
  long ends[kHalt + 1] = {};
  for (long n = 1;; ++n) {
    // Injected faults happen once, in the first boot; the boots after a restart run clean.
    std::vector<std::string> boot_faults = n == 1 ? faults : std::vector<std::string>{};
    if (powerCutSeed >= 0) boot_faults.push_back("flash-power-cut=" + std::to_string(cutAt(cuts)));
    const std::set<std::filesystem::path> before = board_files(options.board_dir);
    const pid_t child = fork();
    if (child < 0) {
      std::perror("card: fork");
      return 1;
    }
    if (child == 0) _exit(run_one_boot(options, wiring, boot_faults));
    int wstatus = 0;
    if (waitpid(child, &wstatus, 0) < 0) {
      std::perror("card: waitpid");
      return 1;
    }
    if (!WIFEXITED(wstatus)) {
      std::printf("card: boot %ld stopped by signal %d\n", n, WIFSIGNALED(wstatus) ? WTERMSIG(wstatus) : 0);
      return 128 + (WIFSIGNALED(wstatus) ? WTERMSIG(wstatus) : 0);
    }
    const int status = WEXITSTATUS(wstatus);
    // A board the boot could not use keeps no file the boot made.
    if (status == kEnvironment) {
      std::error_code ec;
      for (const std::filesystem::path& made : board_files(options.board_dir))
        if (!before.count(made)) std::filesystem::remove(made, ec);
    }
    if (status <= kHalt) ++ends[status];
    // Under the power-cut campaign the power also goes after a hand-off, and the card boots again.
    const bool again = status == kRestart || status == kPowerLoss || (powerCutSeed >= 0 && status == kHandoff);
    if (!again || (boots > 0 && n >= boots)) {
      if (powerCutSeed >= 0)
        std::printf("card: %ld boots: %ld hand-offs, %ld restarts, %ld power cuts, %ld halts\n", n, ends[kHandoff],
                    ends[kRestart], ends[kPowerLoss], ends[kHalt]);
      return status;
    }
    std::printf(status == kRestart ? "card: restarting\n" : "card: power restored\n");
    std::fflush(stdout);
  }
}

}  // namespace

int main(int argc, char** argv) {
  sim::BoardOptions options;
  options.echo = true;
  sim::CardWiring wiring;
  std::vector<std::string> faults;
  long boots = -1;  // boot again after every restart, as the hardware does
  long powerCutSeed = -1;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    const bool hasValue = i + 1 < argc;
    if (arg == "--help" || arg == "-h") {
      help(stdout);
      return kHandoff;
    } else if (arg == "--board" && hasValue) {
      options.board_dir = argv[++i];
    } else if (arg == "--boots" && hasValue) {
      if (!number(argv[++i], boots) || boots < 1) return usage(std::string("bad number for --boots: ") + argv[i]);
    } else if (arg == "--real-time") {
      options.time = sim::TimeMode::Real;
    } else if (arg == "--tap" && hasValue) {
      wiring.tap = argv[++i];
    } else if (arg == "--pcap" && hasValue) {
      wiring.pcap = argv[++i];
    } else if (arg == "--power-cuts" && hasValue) {
      if (!number(argv[++i], powerCutSeed)) return usage(std::string("bad number for --power-cuts: ") + argv[i]);
    } else if (arg == "--fault" && hasValue) {
      faults.emplace_back(argv[++i]);
      const std::string why = sim::faultError(faults.back());
      if (!why.empty()) return usage(why);
    } else if (arg == "--board" || arg == "--boots" || arg == "--tap" || arg == "--pcap" || arg == "--fault" ||
               arg == "--power-cuts") {
      return usage(arg + " needs a value");
    } else {
      return usage("unknown argument " + arg);
    }
  }
  if (options.board_dir.empty()) return usage("--board DIR is missing");
  if (powerCutSeed >= 0 && boots < 0) return usage("--power-cuts needs --boots");
  // Files the command line names are checked before the board directory is touched.
  if (!wiring.pcap.empty()) {
    const std::filesystem::path folder = std::filesystem::absolute(wiring.pcap).parent_path();
    std::error_code ec;
    if (!std::filesystem::is_directory(folder, ec)) {
      std::fprintf(stderr, "card: pcap %s: No such file or directory\n", wiring.pcap.c_str());
      return kEnvironment;
    }
  }

  std::error_code ec;
  const bool fresh = !std::filesystem::exists(options.board_dir, ec);
  sim::set_board_dir(options.board_dir);
  if (!std::filesystem::is_directory(options.board_dir, ec)) {
    std::fprintf(stderr, "card: cannot create board directory %s\n", options.board_dir.c_str());
    return kEnvironment;
  }
  int status = kEnvironment;
  {
    const sim::BoardLock lock(options.board_dir);
    if (!lock.held()) {
      std::fprintf(stderr, "card: %s\n", lock.error().c_str());
    } else {
      sim::map_memory();
      std::printf("card: booting on board directory %s%s\n", options.board_dir.c_str(),
                  fresh ? " (new, defaults)" : "");
      std::fflush(stdout);
      status = run_boots(options, wiring, faults, boots, powerCutSeed);
    }
  }
  // A new board directory the run could not use is not left behind.
  if (fresh && status == kEnvironment) std::filesystem::remove(options.board_dir, ec);
  return status;
}
