// The card program: boots the card on a board directory, console on standard output. A restart
// boots again on the same directory (each boot in a fresh process, as the card starts afresh);
// a hand-off ends the program with a report of what sits at the entry address.
#include <sys/wait.h>
#include <unistd.h>

#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <new>
#include <string>
#include <vector>

#include "cal/kernel/CalKernel.h"
#include "cal/kernel/CalRuntimeContext.h"
#include "os_sim.h"
#include "sim/card/card_board.h"
#include "sim/card/card_heap.h"
#include "sim/board.h"
#include "sim/core.h"
#include "sim/harness.h"
#include "sim/memory.h"

// The application's main, as it would run on the card.
int quarn_app_main();

// ---- the card's allocator: every allocation of the card's code passes the guard and the lock ----
namespace {
bool card_allocation() {
  if (sim::detail::in_device_code()) return false;  // the simulated hardware's own
  if (sim::current_core() != 0) return true;         // the guard stops the program
  return OS_SimOnCpu() || !OS_SimKernelRunning();
}

void* allocate(std::size_t size) {
  void* p = nullptr;
  // Large blocks of the card's code live in its DDR, where its devices' DMA finds them.
  if (size >= sim::card_heap::kLargeBlock && card_allocation()) p = sim::card_heap::allocate(size);
  if (!p) p = card_allocation() ? cal::kernel::guardedMalloc(size ? size : 1) : std::malloc(size ? size : 1);
  if (!p) throw std::bad_alloc();
  return p;
}

void release(void* p) {
  if (sim::card_heap::release(p)) return;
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

namespace {

enum ExitStatus { kHandoff = 0, kUsage = 2, kRestart = 3, kPowerLoss = 4, kHalt = 5 };

int usage() {
  std::fprintf(stderr, "usage: card --board DIR [--boots N] [--real-time] [--tap NAME] [--pcap FILE] [--fault F]...\n");
  std::fprintf(stderr, "faults (first boot only):\n%s", sim::kFaultHelp);
  return kUsage;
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
  sim::CardBoard board(wiring, faults);
  quarn_app_main();
  const sim::detail::EndState end = sim::detail::boot_end();
  std::fflush(stdout);
  std::printf("card: boot ended: %s%s%s\n", sim::to_string(end.how), end.detail.empty() ? "" : ": ",
              end.detail.c_str());
  if (end.how == sim::BootEnd::Handoff) report_entry(end.detail);
  std::fflush(stdout);
  return status_of(end.how);
}

}  // namespace

int main(int argc, char** argv) {
  sim::BoardOptions options;
  options.echo = true;
  sim::CardWiring wiring;
  std::vector<std::string> faults;
  long boots = -1;  // boot again after every restart, as the hardware does
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--board") == 0 && i + 1 < argc) {
      options.board_dir = argv[++i];
    } else if (std::strcmp(argv[i], "--boots") == 0 && i + 1 < argc) {
      boots = std::strtol(argv[++i], nullptr, 10);
      if (boots < 1) return usage();
    } else if (std::strcmp(argv[i], "--real-time") == 0) {
      options.time = sim::TimeMode::Real;
    } else if (std::strcmp(argv[i], "--tap") == 0 && i + 1 < argc) {
      wiring.tap = argv[++i];
    } else if (std::strcmp(argv[i], "--pcap") == 0 && i + 1 < argc) {
      wiring.pcap = argv[++i];
    } else if (std::strcmp(argv[i], "--fault") == 0 && i + 1 < argc) {
      faults.emplace_back(argv[++i]);
      if (!sim::validFault(faults.back())) {
        std::fprintf(stderr, "card: unknown fault %s\n", faults.back().c_str());
        return usage();
      }
    } else {
      return usage();
    }
  }
  if (options.board_dir.empty()) return usage();

  std::error_code ec;
  const bool fresh = !std::filesystem::exists(options.board_dir, ec);
  sim::set_board_dir(options.board_dir);
  if (!std::filesystem::is_directory(options.board_dir, ec)) {
    std::fprintf(stderr, "card: cannot create board directory %s\n", options.board_dir.c_str());
    return 1;
  }
  sim::map_memory();
  std::printf("card: booting on board directory %s%s\n", options.board_dir.c_str(), fresh ? " (new, defaults)" : "");
  std::fflush(stdout);

  for (long n = 1;; ++n) {
    const pid_t child = fork();
    if (child < 0) {
      std::perror("card: fork");
      return 1;
    }
    // Injected faults happen once, in the first boot; the boots after a restart run clean.
    if (child == 0) _exit(run_one_boot(options, wiring, n == 1 ? faults : std::vector<std::string>{}));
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
    // After a restart, or when the power comes back after a cut, the card boots again.
    if ((status != kRestart && status != kPowerLoss) || (boots > 0 && n >= boots)) return status;
    std::printf(status == kRestart ? "card: restarting\n" : "card: power restored\n");
    std::fflush(stdout);
  }
}
