/*
 * Puts the flash driver on a simulated board and hands tests a ready device. The driver calls the
 * functions in simPlatform(), which turn register accesses into bus accesses, waits into board
 * time and lock calls into counts in one shared PlatformState; its output collects in printed(). A
 * test calls boot() first, since SetUp() prepares just the board directory and the platform. After
 * that, installed() sets the controller up and probed() also identifies the chip. Images in the
 * directory carry chip contents from one boot to the next.
 */
#include "flash_fixture.h"
#include "support/scratch_dir.h"

#include <unistd.h>

namespace flashtest {
namespace {

// A register access takes board time, as on the card.
constexpr uint64_t kAccessNs = 100;
uint32_t in32(uint32_t a) {
  uint32_t v = sim::Bus::instance().read(a, 4);
  sim::elapse(kAccessNs);
  return v;
}
void out32(uint32_t a, uint32_t v) {
  sim::Bus::instance().write(a, v, 4);
  sim::elapse(kAccessNs);
}
int lockCreate() {
  platformState().lockExists = true;
  return 0;
}
bool lockExists() { return platformState().lockExists; }
int lock() {
  ++platformState().depth;
  return 0;
}
int unlock() {
  --platformState().depth;
  return 0;
}
int sleepMs(uint32_t ms) {
  ++platformState().sleeps;
  sim::elapse(uint64_t{ms} * 1000000);
  return 0;
}
void yield() { sim::elapse(1000); }
void busyWaitUs(uint32_t us) { sim::elapse(uint64_t{us} * 1000); }
void blockForever() {
  // Throwing stands in for never returning, so control comes back to the test. The depth is saved
  // first, to show whether the lock was still held.
  platformState().depthAtBlock = platformState().depth;
  throw Blocked{};
}
void lockForget() { platformState() = PlatformState{}; }

void print(const char* text) { printed() += text; }

}  // namespace

PlatformState& platformState() {
  static PlatformState s;
  return s;
}

std::string& printed() {
  static std::string s;
  return s;
}

const cal::flash::port::Platform& simPlatform() {
  static const cal::flash::port::Platform p = {in32,  out32,      lockCreate,   lockExists, lock,
                                               unlock, sleepMs,   yield,        busyWaitUs, blockForever,
                                               lockForget, print};
  return p;
}

sim::qspi::BoardConfig parts(const std::string& part0, const std::string& part1) {
  sim::qspi::BoardConfig c;
  c.part0 = part0;
  c.part1 = part1;
  return c;
}

void FlashTest::SetUp() {
  dir_ = test_support::scratch_dir("flashtest");
  sim::set_board_dir(dir_);
  cal::flash::port::setPlatform(&simPlatform());
}

void FlashTest::TearDown() {
  // The board goes before the directory that holds its images.
  powerOff();
  cal::flash::port::setPlatform(nullptr);
  std::filesystem::remove_all(dir_);
}

void FlashTest::boot(const sim::qspi::BoardConfig& config) {
  powerOff();
  sim::detail::reset_clock();
  if (slcr_) sim::Bus::instance().detach(*slcr_);
  slcr_ = std::make_unique<sim::slcr::Slcr>();
  sim::Bus::instance().attach(sim::slcr::kBase, sim::slcr::kSize, *slcr_);
  cal::flash::qspiResetForBoot();
  printed().clear();
  // Another part in a slot is another chip: its predecessor's image is not its content.
  const std::string parts[2] = {config.part0, config.part1};
  for (int n = 0; n < 2; ++n) {
    if (parts[n] == lastParts_[n]) continue;
    const auto image = dir_ / ("qspi" + std::to_string(n) + ".img");
    // Removed before the new Board is made below, so that it starts without the old contents and
    // registers.
    std::filesystem::remove(image);
    std::filesystem::remove(image.string() + ".regs");
    lastParts_[n] = parts[n];
  }
  board_ = std::make_unique<sim::qspi::Board>(config);
}

void FlashTest::powerOff() {
  board_.reset();
  if (slcr_) sim::Bus::instance().detach(*slcr_);
  slcr_.reset();
}

cal::flash::QspiDevice& FlashTest::installed(int chip) {
  cal::flash::QspiDevice& dev = *cal::flash::qspiDevice(chip);
  cal::flash::qspiInstall(dev, chip);
  // Recorded without stopping the test: fatal assertions cannot be used in a function that returns
  // a value.
  EXPECT_EQ(cal::flash::qspiInitialise(dev), 0);
  return dev;
}

cal::flash::QspiDevice& FlashTest::probed(int chip) {
  cal::flash::QspiDevice& dev = installed(chip);
  EXPECT_EQ(cal::flash::qspiProbe(dev), 0) << printed();
  return dev;
}

size_t FlashTest::count(const std::string& text) const {
  size_t n = 0;
  // Searching on from at + 1 also counts matches that overlap.
  for (size_t at = printed().find(text); at != std::string::npos; at = printed().find(text, at + 1)) ++n;
  return n;
}

}  // namespace flashtest
