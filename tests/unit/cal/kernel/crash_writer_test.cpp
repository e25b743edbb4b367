// The crash dump writer over an in-memory region with injectable failures; the header is decoded
// here byte by byte from the dump layout, not through the writer's own structure.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "cal/kernel/CrashFlashHandler.h"

using cal::cpudriver::CrashFlashHandler;
using cal::fs::CrashFs;

namespace {

// Runs the crash dump writer against a 4096-byte vector that stands in for the flash region.
// Region holds the bytes, the failure switches and a log of writes and erases. MemoryFs hands the
// writer a MemoryFile over that same Region, so a test can prepare old content, send text through
// report, close the writer and then compare status() and the raw bytes. Both file classes keep a
// reference to the Region, so it has to outlive them.
constexpr size_t kRegion = 4096;

struct Region {
  std::vector<uint8_t> bytes = std::vector<uint8_t>(kRegion, 0xFF);
  bool reachable = true;
  bool failRead = false, failErase = false, failWrites = false;
  std::vector<size_t> writes;  // sizes of the writes, in order
  int erases = 0;
};

class MemoryFile : public CrashFs::FileImpl {
 public:
  // Reachability is sampled once here; changing the switch later does not affect a file that is
  // already open.
  explicit MemoryFile(Region& r) : r_(r), open_(r.reachable) {}
  bool isOpen() override { return open_; }
  int seek(long position) override {
    // A position equal to kRegion is accepted: it is the end of the file, where eof() turns true.
    if (!open_ || position < 0 || position > static_cast<long>(kRegion)) return -1;
    pos_ = static_cast<size_t>(position);
    return 0;
  }
  size_t read(void* buffer, size_t itemSize, size_t count) override {
    // Failure shows as zero items, and the position stays where it was.
    if (!open_ || r_.failRead) return 0;
    std::memcpy(buffer, &r_.bytes[pos_], itemSize * count);
    pos_ += itemSize * count;
    return count;
  }
  size_t write(const void* buffer, size_t itemSize, size_t count) override {
    if (!open_ || r_.failWrites) return 0;
    const auto* p = static_cast<const uint8_t*>(buffer);
    // NOR semantics: a write can only clear bits.
    for (size_t i = 0; i < itemSize * count; ++i) r_.bytes[pos_ + i] &= p[i];
    // Logged after the failure check, so a refused write leaves no entry. The failure test relies
    // on this when it expects an empty list.
    r_.writes.push_back(itemSize * count);
    pos_ += itemSize * count;
    return count;
  }
  long size() override { return open_ ? static_cast<long>(kRegion) : 0; }
  long tell() override { return open_ ? static_cast<long>(pos_) : -1; }
  // On a closed file this compares -1 with 0 and gives false.
  bool eof() override { return tell() >= size(); }
  int erase() override {
    if (!open_ || r_.failErase) return 1;
    ++r_.erases;
    // With all bits set again, the AND in write() stores the new bytes exactly.
    std::fill(r_.bytes.begin(), r_.bytes.end(), 0xFF);
    return 0;
  }
  int close() override {
    if (!open_) return -1;
    open_ = false;
    return 0;
  }

 private:
  Region& r_;
  bool open_;
  size_t pos_ = 0;
};

class MemoryFs : public CrashFs {
 public:
  explicit MemoryFs(Region& r) : r_(r) {}
  // Each open starts at position 0 with a new file object, while the content stays in the shared
  // Region.
  cc::pmr::unique_ptr<FileImpl> open() override { return cc::pmr::make_unique<MemoryFile>(nullptr, r_); }

 private:
  Region& r_;
};

struct Header {
  unsigned state, sequence;
  uint32_t length;
  unsigned flags;
};

// Fields are little-endian at offsets 0, 2, 4 and 8. The top length byte is widened to uint32_t
// before the shift by 24, since a plain int could overflow into its sign bit.
Header decode(const std::vector<uint8_t>& b) {
  return {unsigned(b[0]) | unsigned(b[1]) << 8, unsigned(b[2]) | unsigned(b[3]) << 8,
          uint32_t(b[4]) | uint32_t(b[5]) << 8 | uint32_t(b[6]) << 16 | uint32_t(b[7]) << 24, b[8]};
}

// Plants an earlier dump by copying straight into the vector, so it does not appear in the write
// log and no failure switch can stop it. The state is fixed at 1, and the text follows the 9
// header bytes.
void putHeader(Region& r, unsigned sequence, uint32_t length, unsigned flags, const std::string& text) {
  const uint8_t h[9] = {1, 0, uint8_t(sequence), uint8_t(sequence >> 8), uint8_t(length), uint8_t(length >> 8),
                        uint8_t(length >> 16), uint8_t(length >> 24), uint8_t(flags)};
  std::memcpy(r.bytes.data(), h, 9);
  std::memcpy(r.bytes.data() + 9, text.data(), text.size());
}

void report(CrashFlashHandler::Writer& w, const std::string& text) {
  for (char c : text) w.putc(c);
}

TEST(CrashWriter, ErasedRegionGetsFirstDumpWrittenInPiecesOf100) {
  Region r;
  MemoryFs fs(r);
  std::string text;
  // The letters repeat every 26 characters and 100 is not a multiple of 26, so a piece written at
  // the wrong 100-character offset would not match.
  for (int i = 0; i < 250; ++i) text += char('a' + i % 26);
  {
    CrashFlashHandler::Writer w(&fs, nullptr);
    report(w, text.substr(0, 99));
    EXPECT_TRUE(r.writes.empty()) << "nothing before the first 100 characters";
    report(w, text.substr(99));
    EXPECT_TRUE(w.close());
    EXPECT_EQ(w.status(), nullptr);
  }
  const Header h = decode(r.bytes);
  EXPECT_EQ(h.state, 1u);
  EXPECT_EQ(h.sequence, 1u);
  EXPECT_EQ(h.length, 250u);
  // 0xFD is the erased value 0xFF with bit 1 cleared. Completing a dump therefore needs no second
  // erase.
  EXPECT_EQ(h.flags, 0xFDu);
  EXPECT_EQ(std::string(r.bytes.begin() + 9, r.bytes.begin() + 9 + 250), text);
  // The byte after the text is still erased, so nothing was written past the 250 characters.
  EXPECT_EQ(r.bytes[9 + 250], 0xFF);
  // Header (2, 2, 4, 1), three text pieces, then the completion (length, flags).
  EXPECT_EQ(r.writes, (std::vector<size_t>{2, 2, 4, 1, 100, 100, 50, 4, 1}));
}

struct EarlierDump {
  const char* name;
  unsigned sequence;
  uint32_t length;
  unsigned flags;
  bool overwritten;
  unsigned nextSequence;
};

TEST(CrashWriter, EarlierDumpDecidesOverwriteAndSequence) {
  // The flags decide: 0xFC has bits 0 and 1 cleared and may be overwritten, while 0xFD and 0xFF
  // block the new dump. After 0xFFFE the next sequence is 1, so 0xFFFF and 0 are both skipped.
  const EarlierDump cases[] = {
      {"read dump", 1, 5, 0xFC, true, 2},
      {"read dump at the top wraps", 0xFFFE, 5, 0xFC, true, 1},
      {"unread complete dump", 7, 5, 0xFD, false, 0},
      {"interrupted dump", 7, 0xFFFFFFFF, 0xFF, false, 0},
  };
  for (const auto& c : cases) {
    Region r;
    putHeader(r, c.sequence, c.length, c.flags, "old\r\n");
    // Copied before the writer exists, so a change made as early as its constructor would also be
    // noticed.
    const std::vector<uint8_t> before = r.bytes;
    MemoryFs fs(r);
    CrashFlashHandler::Writer w(&fs, nullptr);
    report(w, "new report\r\n");
    const bool closed = w.close();
    if (c.overwritten) {
      EXPECT_TRUE(closed) << c.name;
      EXPECT_EQ(w.status(), nullptr) << c.name;
      const Header h = decode(r.bytes);
      EXPECT_EQ(h.sequence, c.nextSequence) << c.name;
      EXPECT_EQ(h.length, 12u) << c.name;
      EXPECT_EQ(h.flags, 0xFDu) << c.name;
      EXPECT_EQ(std::string(r.bytes.begin() + 9, r.bytes.begin() + 21), "new report\r\n") << c.name;
    } else {
      EXPECT_FALSE(closed) << c.name;
      ASSERT_NE(w.status(), nullptr) << c.name;
      EXPECT_STREQ(w.status(), "Earlier crashdump not read. Skipping overwrite") << c.name;
      EXPECT_EQ(r.bytes, before) << c.name;
      EXPECT_EQ(r.erases, 0) << c.name;
    }
  }
}

struct Failure {
  const char* name;
  // A plain function pointer, so the lambdas in the table cannot capture anything.
  void (*inject)(Region&);
  bool earlierReadDump;
  const char* status;
  bool regionUntouched;
};

TEST(CrashWriter, FailuresAreReportedOnceAndStopWriting) {
  const Failure cases[] = {
      {"flash unreachable", [](Region& r) { r.reachable = false; }, false, "cannot erase on new init", true},
      {"erase of a fresh region", [](Region& r) { r.failErase = true; }, false, "cannot erase on new init", true},
      {"erase of a read dump", [](Region& r) { r.failErase = true; }, true, "cannot erase earlier read", true},
      {"header read", [](Region& r) { r.failRead = true; }, true, "Header read failed", true},
      {"header write", [](Region& r) { r.failWrites = true; }, false, "Header write failed", false},
  };
  for (const auto& c : cases) {
    Region r;
    // The old header goes in before the failure is switched on, and the reference copy is taken
    // after both.
    if (c.earlierReadDump) putHeader(r, 3, 5, 0xFC, "old\r\n");
    c.inject(r);
    const std::vector<uint8_t> before = r.bytes;
    MemoryFs fs(r);
    CrashFlashHandler::Writer w(&fs, nullptr);
    // 150 characters pass the 100-character piece size, so the writer meets the failure while text
    // is still arriving and must keep its first message until close().
    report(w, std::string(150, 'z'));
    EXPECT_FALSE(w.close()) << c.name;
    ASSERT_NE(w.status(), nullptr) << c.name;
    EXPECT_STREQ(w.status(), c.status) << c.name;
    EXPECT_TRUE(r.writes.empty()) << c.name;
    if (c.regionUntouched) {
      EXPECT_EQ(r.bytes, before) << c.name;
    }
  }
}

TEST(CrashWriter, WithoutFileSystemNothingIsWritten) {
  CrashFlashHandler::Writer w(nullptr, nullptr);
  report(w, std::string(120, 'q'));
  // Checked before close(), which could set errno itself.
  EXPECT_EQ(errno, EBADF);
  EXPECT_FALSE(w.close());
  EXPECT_STREQ(w.status(), "cannot erase on new init");
}

}  // namespace
