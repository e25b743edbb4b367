// The crash path on the running board: the report on the console and in the crash dump region of
// the flash, the countdown with the watchdog kept quiet, and the restart through MIO 15. The dump is
// read back by an independent reader script.
#include <gtest/gtest.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "bsp_abort.h"
#include "cal/flash/CrashFsBarebone.h"
#include "cal/flash/QspiNor.h"
#include "cal/flash/RawFlash.h"
#include "cal/kernel/ExitHandler.h"
#include "cal/kernel/KernelDebugInfo.h"
#include "cal/kernel/SystemWatchdog.h"
#include "sim/bus.h"
#include "sim/harness.h"
#include "sim/models/gpio/gpio.h"
#include "sim/models/qspi/qspi_controller.h"
#include "sim/models/slcr/slcr.h"
#include "sim/models/swdt/swdt.h"
#include "support/scratch_dir.h"


using cal::cpudriver::ExitHandlerRegistered;
using cal::cpudriver::ExitInfoPrinter;

namespace {

// Host memory is valid where the process can read it.
bool hostReadable(uintptr_t address, size_t size) {
  // Works in pieces of at most 4096 bytes: a range of 5000 is checked as 4096 and then 904. An
  // empty range counts as readable.
  char buffer[4096];
  for (size_t done = 0; done < size;) {
    const size_t n = std::min(sizeof buffer, size - done);
    iovec local{buffer, n};
    iovec remote{reinterpret_cast<void*>(address + done), n};
    // Reading its own memory through the kernel gives an error or a short count on an unmapped
    // page, where a plain load would crash the process.
    if (process_vm_readv(getpid(), &local, 1, &remote, 1, 0) != static_cast<ssize_t>(n)) return false;
    done += n;
  }
  return true;
}

// The simulated peripherals of one boot. The constructor puts them on the global bus and the
// destructor takes them off while the members still exist, so the bus keeps no reference to a dead
// model. The GPIO model is shared by the process, so it is reset instead of rebuilt.
struct Hardware {
  Hardware() : flash(sim::qspi::board_config()) {
    sim::Bus::instance().attach(sim::slcr::kBase, sim::slcr::kSize, slcr);
    sim::Bus::instance().attach(sim::swdt::kBase, sim::swdt::kSize, swdt);
    sim::gpio::gpio().reset();
    sim::gpio::gpio().attach();
  }
  ~Hardware() {
    sim::gpio::gpio().detach();
    sim::Bus::instance().detach(swdt);
    sim::Bus::instance().detach(slcr);
  }
  sim::slcr::Slcr slcr;
  sim::swdt::Swdt swdt;
  sim::qspi::Board flash;
};

// What the reader script says about the crash region; text is the decoded report.
struct Dump {
  bool empty = true;
  unsigned state = 0, sequence = 0, flags = 0;
  unsigned long long length = 0;
  std::string text;
};

// The reader prints {"empty": .., "state": .., "sequence": .., "length": .., "flags": .., "text_hex": ".."}.
unsigned long long field(const std::string& json, const std::string& name) {
  const auto at = json.find("\"" + name + "\": ");
  // The 4 covers two quotes, the colon and the space: for flags the number starts 5 + 4 = 9
  // characters after the match. stoull stops at the next comma. A missing field reads as 0.
  return at == std::string::npos ? 0 : std::stoull(json.substr(at + name.size() + 4));
}

// Runs whole boots that end in a crash and reads back what they left in flash. The scratch
// directory lives as long as the test, so a second crashBoot finds the flash image of the first;
// that is how the tests cover several boots in a row. TearDown removes the global hooks so that
// they do not reach other tests.
class CrashBoard : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = test_support::scratch_dir("crashboard");
    cal::kernel::setValidMemoryCheck(hostReadable);
    cal::fs::installCrashFsBarebone();
  }
  void TearDown() override {
    cal::kernel::setValidMemoryCheck(nullptr);
    cal::fs::setCrashFsFactory(nullptr);
    std::filesystem::remove_all(dir_);
  }

  // One boot that ends in a crash raised by crash().
  sim::BoardResult crashBoot(const std::function<void()>& prepare, const std::function<void()>& crash = BSP_Abort) {
    // Set before Hardware is built, because its constructor asks for the flash's board
    // configuration.
    sim::set_board_dir(dir_);
    auto hw = std::make_unique<Hardware>();
    swdt_ = &hw->swdt;
    sim::BoardOptions options;
    options.board_dir = dir_;
    sim::BoardResult r = sim::run_board(
        [&] {
          // The boots share one host process, so driver state that a real restart would clear is
          // reset by hand here.
          cal::flash::qspiResetForBoot();
          cal::flash::dvrsResetForBoot();
          cal::cpudriver::crashResetForBoot();
          // Watchdog and registrations are kept in the fixture instead of in locals, because the
          // crash ends the boot inside this lambda and they are taken down in a set order
          // afterwards.
          watchdog_ = std::make_unique<cal::cpudriver::SystemWatchdog>();
          watchdog_->start(30000000);
          cal::cpudriver::setCurrentSystemWatchdog(watchdog_.get());
          registration_ = std::make_unique<ExitHandlerRegistered>();
          registration_->addReportHandler(cal::kernel::KernelDebugInfo::exitDump);
          registration_->registerHandlers();
          // Runs with the watchdog started and the kernel dump registered, so a test can stop the
          // one or add handlers next to the other.
          if (prepare) prepare();
          // Sampled after prepare, so kicks made during the setup are not counted as part of the
          // crash path.
          kicksBefore_ = hw->swdt.restarts();
          crash();
        },
        options);
    // Read before hw is destroyed, since the counter is part of the model.
    kicks_ = hw->swdt.restarts() - kicksBefore_;
    // The global pointer goes first, then the watchdog, then the hardware whose registers its
    // destructor uses.
    cal::cpudriver::setCurrentSystemWatchdog(nullptr);
    watchdog_.reset();  // its destructor reaches the watchdog's registers
    hw.reset();
    swdt_ = nullptr;
    registration_.reset();
    extra_.clear();
    return r;
  }

  // Runs the script on the flash image and returns its standard output, or an empty string if it
  // could not be started. Call it after the boot is over, when the models have been released.
  std::string reader(const char* option = "") {
    const std::string cmd = std::string("/usr/bin/python3 ") + CRASHDUMP_READER + " " + (dir_ / "qspi0.img").string() + " " + option;
    std::string out;
    if (FILE* p = ::popen(cmd.c_str(), "r")) {
      char buf[4096];
      size_t n;
      while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
      ::pclose(p);
    }
    return out;
  }

  Dump readDump(bool markRead = false) {
    const std::string json = reader(markRead ? "--mark-read" : "");
    Dump d;
    // If the script prints nothing, empty is false and the numbers are 0, so the result matches
    // neither a complete dump nor an empty region.
    d.empty = json.find("\"empty\": true") != std::string::npos;
    d.state = static_cast<unsigned>(field(json, "state"));
    d.sequence = static_cast<unsigned>(field(json, "sequence"));
    d.flags = static_cast<unsigned>(field(json, "flags"));
    d.length = field(json, "length");
    const auto at = json.find("\"text_hex\": \"");
    if (at != std::string::npos) {
      // 13 is the length of the key with its quotes, colon, space and opening quote. Two hex
      // digits make one character: 2a2a20 gives two asterisks and a space, the start of a report.
      for (size_t i = at + 13; i + 1 < json.size() && json[i] != '"'; i += 2)
        d.text += static_cast<char>(std::stoi(json.substr(i, 2), nullptr, 16));
    }
    return d;
  }

  // The raw bytes of the crash region, for comparing two boots without relying on the reader's
  // view of them.
  std::vector<char> region() {
    std::ifstream f(dir_ / "qspi0.img", std::ios::binary);
    f.seekg(cal::flash::kCrashflashStart);
    std::vector<char> bytes(cal::flash::kCrashflashLength);
    f.read(bytes.data(), bytes.size());
    return bytes;
  }

  std::filesystem::path dir_;
  std::unique_ptr<cal::cpudriver::SystemWatchdog> watchdog_;
  std::unique_ptr<ExitHandlerRegistered> registration_;
  std::vector<std::unique_ptr<ExitHandlerRegistered>> extra_;
  sim::swdt::Swdt* swdt_ = nullptr;
  unsigned kicksBefore_ = 0, kicks_ = 0;
};

// The text before the dots is part of the match, so a countdown with 29 or 31 dots at the end of
// the console does not fit.
const std::string kCountdown = "Restart in 30 seconds" + std::string(30, '.');

size_t occurrences(const std::string& text, const std::string& what) {
  size_t n = 0;
  // Moves on by one character, so overlapping matches would be counted too.
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

TEST_F(CrashBoard, ReportGoesToConsoleAndFlashThenBoardRestarts) {
  const sim::BoardResult r = crashBoot(nullptr);
  EXPECT_EQ(r.end, sim::BootEnd::Restart) << r.detail;
  EXPECT_NE(r.detail.find("MIO 15"), std::string::npos) << r.detail;
  const std::string& c = r.console;
  for (const char* line : {"** Kernel\r\n", "Current thread: ", "Main Task\r\n", "Thread list: (size ",
                           "uC/OS-III Timer Task", "Ready threads, ordered:", "# core0 interrupt context\r\n",
                           "Malloc stats:\r\nMax heap size = 20971520", "Flash writer error status: n/a\r\n"})
    EXPECT_NE(c.find(line), std::string::npos) << line;
  // The countdown ends the console: exactly thirty dots, the watchdog kicked at each.
  ASSERT_GE(c.size(), kCountdown.size());
  EXPECT_EQ(c.substr(c.size() - kCountdown.size()), kCountdown);
  EXPECT_GE(kicks_, 30u);

  const Dump d = readDump();
  EXPECT_FALSE(d.empty);
  EXPECT_EQ(d.state, 1u);
  // The image is new in this test, so numbering starts at 1.
  EXPECT_EQ(d.sequence, 1u);
  EXPECT_EQ(d.flags, 0xFDu);
  // The stored length covers the text alone, without the header.
  EXPECT_EQ(d.length, d.text.size());
  EXPECT_EQ(d.text.rfind("** Kernel", 0), 0u) << "the dump holds the report from its start";
  // The whole dump has to appear as one unbroken piece of the console output.
  EXPECT_NE(c.find(d.text), std::string::npos) << "the dump is the report as printed";
  EXPECT_EQ(d.text.substr(d.text.size() - 2), "\r\n");
  EXPECT_NE(d.text.find("Malloc stats:"), std::string::npos);
}

// Crashes three times on one flash image: the first dump is stored, the second crash finds it
// unread and leaves it, and the third stores its dump after the first was marked as read.
TEST_F(CrashBoard, UnreadDumpIsKeptUntilReadAndTheNextTakesTheNextSequence) {
  crashBoot(nullptr);
  ASSERT_EQ(readDump().sequence, 1u);
  const std::vector<char> first = region();

  const sim::BoardResult again = crashBoot(nullptr);
  EXPECT_EQ(again.end, sim::BootEnd::Restart);
  EXPECT_NE(again.console.find("Flash writer error status: Earlier crashdump not read. Skipping overwrite\r\n"),
            std::string::npos);
  // Compared through a bool, so that a failure does not print the whole region.
  EXPECT_TRUE(region() == first) << "an unread dump stays as it was";

  // This call matters for its side effect: marking the dump as read frees the region for the next
  // crash.
  EXPECT_EQ(readDump(true).flags, 0xFDu);
  crashBoot(nullptr);
  const Dump d = readDump();
  // Two follows one although three crashes happened: the skipped crash used up no sequence number.
  EXPECT_EQ(d.sequence, 2u);
  EXPECT_EQ(d.flags, 0xFDu);
  EXPECT_EQ(d.length, d.text.size());
}

// A file system whose file faults while the report is being written to it.
class FaultingFile : public cal::fs::CrashFs::FileImpl {
 public:
  bool isOpen() override { return true; }
  int seek(long) override { return 0; }
  size_t read(void* buffer, size_t size, size_t count) override {
    // All ones is what erased NOR flash reads as, so the writer sees no unread dump and goes on to
    // write.
    std::memset(buffer, 0xFF, size * count);
    return count;
  }
  size_t write(const void*, size_t, size_t count) override {
    // Four writes succeed and the fifth aborts, while the crash path is already running.
    if (++writes_ > 4) BSP_Abort();  // past the header: in the middle of the text
    return count;
  }
  long size() override { return 4096; }
  long tell() override { return 0; }
  bool eof() override { return false; }
  int erase() override { return 0; }
  int close() override { return 0; }

 private:
  int writes_ = 0;
};

class FaultingFs : public cal::fs::CrashFs {
 public:
  // The file comes from the resource that makeFaultingFs stores after construction, so resource_
  // must be set before open is called.
  cc::pmr::unique_ptr<FileImpl> open() override { return cc::pmr::make_unique<FaultingFile>(resource_); }
  cc::pmr::memory_resource* resource_ = nullptr;
};

cc::pmr::unique_ptr<cal::fs::CrashFs> makeFaultingFs(cc::pmr::memory_resource* resource) {
  auto fs = cc::pmr::make_unique<FaultingFs>(resource);
  fs->resource_ = resource;
  return fs;
}

// Runs the crash path with something broken in it and expects the same ending each time: the full
// countdown and the restart. A second abort may cost the part that raised it, but not what comes
// after.
TEST_F(CrashBoard, FaultDuringTheCrashPathStillRestartsWithoutRecursion) {
  struct Case {
    const char* name;
    std::function<void()> prepare;
    // True when the flash must hold a complete report; false when the faulting file system took
    // the writer's place and the image stays empty.
    bool dumpComplete;
    const char* closing;
  };
  const Case cases[] = {
      {"fault in a report handler",
       [this] {
         // Joins the registration that already holds the kernel dump. The abort in this handler
         // must still leave a complete dump in flash.
         registration_->addReportHandler([](ExitInfoPrinter& p) {
           p.printString("handler runs");
           BSP_Abort();
         });
       },
       true, "Flash writer error status: n/a\r\n"},
      {"fault inside the flash writer", [] { cal::fs::setCrashFsFactory(makeFaultingFs); }, false,
       "Flash writer failed\r\n"},
      {"watchdog stopped", [this] { watchdog_->stop(); }, true, "Flash writer error status: n/a\r\n"},
  };
  for (const auto& c : cases) {
    // Each case starts without an image; otherwise the unread dump of the case before would stop
    // the writer.
    std::filesystem::remove(dir_ / "qspi0.img");
    const sim::BoardResult r = crashBoot(c.prepare);
    // The second case swaps the factory, so the real one is put back before the next boot.
    cal::fs::installCrashFsBarebone();
    EXPECT_EQ(r.end, sim::BootEnd::Restart) << c.name << ": " << r.detail;
    EXPECT_NE(r.detail.find("MIO 15"), std::string::npos) << c.name << ": " << r.detail;
    // The std::string makes this compare the text; two char pointers would be compared by address.
    const bool fault = c.name != std::string("watchdog stopped");
    // Exactly one message for a fault shows that the second abort was noticed once and did not
    // lead to another.
    EXPECT_EQ(occurrences(r.console, "** aborting during abort!!**\r\n"), fault ? 1u : 0u) << c.name;
    EXPECT_NE(r.console.find(c.closing), std::string::npos) << c.name;
    ASSERT_GE(r.console.size(), kCountdown.size()) << c.name;
    EXPECT_EQ(r.console.substr(r.console.size() - kCountdown.size()), kCountdown) << c.name;
    const Dump d = readDump();
    if (c.dumpComplete) {
      EXPECT_EQ(d.flags, 0xFDu) << c.name;
      EXPECT_EQ(d.length, d.text.size()) << c.name;
    } else {
      EXPECT_TRUE(d.empty) << c.name;
    }
  }
}

// Covers the order of registrations and of the handlers within one. The fixture's own
// registration, made before prepare runs, is the oldest of all.
TEST_F(CrashBoard, ExitHandlersRunNewestFirstAndReleasedOnesNotAtAll) {
  const sim::BoardResult r = crashBoot([this] {
    for (const char* text : {"<older>", "<released>", "<newer>"}) {
      auto reg = std::make_unique<ExitHandlerRegistered>();
      reg->addReportHandler([text](ExitInfoPrinter& p) { p.printString(text); });
      // Prints the name without its opening bracket, so the pair reads <newer>newer> when handlers
      // of one registration run in the order they were added.
      reg->addReportHandler([text](ExitInfoPrinter& p) { p.printString(text + 1); });
      reg->registerHandlers();
      // Kept in the fixture so that the registrations are still alive when the crash comes.
      extra_.push_back(std::move(reg));
    }
    // Destroying the object must take its handlers out of the list. Index 1 is the one named
    // released, with a neighbour on either side.
    extra_[1].reset();
  });
  const std::string& c = r.console;
  // Searched without the bracket, so the text of either handler would be found.
  EXPECT_EQ(c.find("released"), std::string::npos);
  const auto newer = c.find("<newer>newer>"), older = c.find("<older>older>"), kernel = c.find("** Kernel");
  ASSERT_NE(newer, std::string::npos);
  ASSERT_NE(older, std::string::npos);
  EXPECT_LT(newer, older);
  EXPECT_LT(older, kernel) << "the first registration runs last";
}

}  // namespace
