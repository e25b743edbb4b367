// Chip drivers of the supported NOR families: identification and quad set-up, extended addressing,
// status waits, read, page program, block and chip erase, and the sector-level operations on top.
#include <cinttypes>
#include <cstring>
#include <initializer_list>

#include "cal/flash/QspiInternal.h"
#include "cal/flash/QspiNor.h"
#include "cal/flash/QspiPort.h"

namespace cal::flash {
namespace {

using detail::say;

// Bits of the status register that command 0x05 returns: an operation is still running, and the
// write-enable latch is set.
constexpr uint8_t kWip = 0x01;
constexpr uint8_t kWel = 0x02;
constexpr uint32_t kHz133 = 133000000, kHz108 = 108000000, kHz84 = 84000000, kHz80 = 80000000;
constexpr uint32_t k16MiB = 0x1000000;
// Upper bound on read-backs after a register write, so a register that keeps showing another value
// ends in an error.
constexpr unsigned kVerifyPolls = 1000;

// Operations run only on an identified chip: its driver says what its family does differently.
const NorFamilyTraits& traitsOf(const QspiDevice& dev) { return dev.driver->traits; }

// Holds the controller lock for a scope.
class Locked {
 public:
  // Locks nest: changeByte holds one while readRange and programRange take their own, so the
  // acquire and release behind ops have to allow repeated entry by the same holder.
  explicit Locked(QspiDevice& dev) : dev_(dev) { dev_.ops->acquire(dev_); }
  ~Locked() { dev_.ops->release(dev_); }
  // A copy would release the controller a second time when it goes out of scope.
  Locked(const Locked&) = delete;
  Locked& operator=(const Locked&) = delete;

 private:
  QspiDevice& dev_;
};

// Sends the bytes from dev.tx and leaves the answer in dev.rx, where the reply to byte n sits at
// index n. Since both buffers are shared per device, the caller must hold the lock and take its
// answer before the next command.
int command(QspiDevice& dev, std::initializer_list<uint8_t> bytes) {
  size_t n = 0;
  for (uint8_t b : bytes) dev.tx[n++] = b;
  return detail::exchange(dev, n);
}

int readRegister(QspiDevice& dev, uint8_t cmd, uint8_t& value) {
  // The 0xFF only clocks the answer out; rx[0] arrived while the command byte was being sent, so
  // the register is in rx[1]. On failure the caller's value stays as it was.
  int r = command(dev, {cmd, 0xFF});
  if (r == 0) value = dev.rx[1];
  return r;
}

int readStatus(QspiDevice& dev, uint8_t& value) { return readRegister(dev, 0x05, value); }

// The delay hook counts in microseconds, hence the factor: 1 ms is passed as 1000.
int sleepMs(QspiDevice& dev, uint32_t ms) { return dev.ops->delay(dev, ms * 1000); }

int writeDisable(QspiDevice& dev) { return command(dev, {0x04}); }

// Sets the latch and proves it by reading the status back, because a chip ignores a program, erase
// or protected register write that arrives without it. A latch that stays clear is retried up to
// ten times; a failed transfer ends the attempts at once.
int writeEnable(QspiDevice& dev) {
  constexpr int kTries = 10;
  for (int attempt = 0; attempt < kTries; ++attempt) {
    if (command(dev, {0x06}) != 0) break;
    uint8_t sr = 0;
    if (readStatus(dev, sr) != 0) {
      say("write_enable: Failed to read status register\n");
      return -1;
    }
    if (sr & kWel) return 0;
    say("write_enable: WEL bit not set after WREN command, WREN will be retried\n");
  }
  say("write_enable: Failed to set WEL after %d tries\n", kTries);
  return -1;
}

// A busy bit that stays set this many times the expected polls is a worn or dead chip: an I/O error
// for the caller, not a wait for ever.
constexpr unsigned long kStuckFactor = 100;
// The second family has no expected polls: its longest operation, a chip erase, ends well within this.
constexpr unsigned long kSpansionMaxPolls = 300000;

// Polls the status register until busy and latch are both clear; `name` is the wait's, for messages.
int waitStatus(QspiDevice& dev, const char* name, uint32_t intervalMs, uint32_t expected) {
  // A table entry of 0 polls would otherwise divide by zero in the modulo below and time out on
  // the first busy status.
  if (expected == 0) expected = 1;
  unsigned long count = 0;
  for (;;) {
    uint8_t sr = 0;
    int r = readStatus(dev, sr);
    if (r != 0) {
      say(" %s(): read_sr() failed: ret=%d, wait_count=%lu", name, r, count);
      return r;
    }
    // Both bits have to be clear: the chip drops the latch itself when it finishes an operation,
    // so a latch still set means the operation did not go through.
    if (!(sr & (kWip | kWel))) {
      if (count > expected)
        say(" %s(): operation took longer than expected, but completed successfully: sr=0x%hhx, wait_count=%lu", name,
            sr, count);
      return 0;
    }
    ++count;
    // With an expected count of 2 and a 1 ms interval, warnings come at polls 2, 4, 6 and so on,
    // and the wait gives up at poll 200.
    if (count >= kStuckFactor * expected) {
      say(" %s(): operation timed out, the status never cleared: sr=0x%hhx, wait_count=%lu", name, sr, count);
      writeDisable(dev);
      return -1;
    }
    if (count % expected == 0) {
      say(" %s(): operation took longer than expected, will continue to wait: sr=0x%hhx, wait_count=%lu", name, sr,
          count);
      // Not busy but still latched means the chip did not carry the operation out, and more
      // waiting won't help. The test sits inside the modulo branch, so the chip gets at least the
      // expected number of polls first. Dropping the latch keeps a later stray command from being
      // accepted.
      if (!(sr & kWip) && (sr & kWel)) {
        say(" %s(): operation failed, WIP is cleared but WEL is set: sr=0x%hhx, wait_count=%lu", name, sr, count);
        writeDisable(dev);
        return -1;
      }
    }
    r = sleepMs(dev, intervalMs);
    if (r != 0) {
      say(" %s(): (TargetXFS)Sleep() failed: ret=%d, wait_count=%lu", name, r, count);
      return r;
    }
  }
}

// Also serves as the idle check before a new program or erase, which is why it uses the longer
// erase estimate: the operation still running may be either kind.
int waitProgramOrErase(QspiDevice& dev) {
  return waitStatus(dev, "wait_program_or_erase_to_complete", 1, dev.chip.programErasePolls);
}
int waitRegisterWrite(QspiDevice& dev) {
  return waitStatus(dev, "wait_register_write_to_complete", 1, dev.chip.registerWritePolls);
}

// Reads a register back until it shows `want` under `mask`.
int verifyRegister(QspiDevice& dev, uint8_t readCmd, uint8_t mask, uint8_t want) {
  for (unsigned i = 0; i < kVerifyPolls; ++i) {
    uint8_t v = 0;
    // A failed read counts as a mismatch and is retried, so a brief transfer error does not fail
    // the write. With about 1 ms between tries the limit is roughly a second.
    if (readRegister(dev, readCmd, v) == 0 && (v & mask) == (want & mask)) return 0;
    sleepMs(dev, 1);
  }
  return -1;
}

// Write enable, register write, wait, read back.
int writeRegister(QspiDevice& dev, std::initializer_list<uint8_t> bytes, uint8_t readCmd, uint8_t mask,
                  uint8_t want) {
  // The order is fixed: the latch must be set before the write, and the register is compared only
  // after the chip has stopped being busy. Bits outside the mask, such as busy and latch under
  // 0xFC, do not take part in the comparison.
  if (writeEnable(dev) != 0) return -1;
  if (command(dev, bytes) != 0) return -2;
  if (waitRegisterWrite(dev) != 0) return -1;
  return verifyRegister(dev, readCmd, mask, want);
}

// --- extended address -------------------------------------------------------------------------------

int getEar(QspiDevice& dev, uint8_t& value) { return readRegister(dev, 0xC8, value); }

// Writes the extended address register and reads it back until it shows the value. Families with
// earWriteEnable need the latch first and a wait afterwards; for the others the read-back alone
// confirms the change.
int switchEar(QspiDevice& dev, uint8_t value) {
  if (traitsOf(dev).earWriteEnable) {
    if (writeEnable(dev) != 0) {
      say("Write ear failed\n");
      return -1;
    }
  }
  if (command(dev, {0xC5, value}) != 0) {
    say("Transfer_2B in set_ear() failed!!\n");
    return -2;
  }
  if (traitsOf(dev).earWriteEnable && waitRegisterWrite(dev) != 0) {
    say("Write ear failed\n");
    return -1;
  }
  int r = 0;
  for (int i = 0; i < static_cast<int>(kVerifyPolls); ++i) {
    uint8_t back = 0;
    r = getEar(dev, back);
    if (r == 0 && back == value) return 0;
  }
  say("ERROR: switch_ear() timed out, timeout: %d, ret: %d!\n", static_cast<int>(kVerifyPolls), r);
  return -2;
}

int selectEar(QspiDevice& dev, uint32_t address) {
  // Capacity code 24 means 2^24 bytes, which three address bytes cover completely; from code 25 on
  // the register has to supply bit 24.
  if (dev.chip.capacityCode < 25) return 0;
  // The register is used here with values 0 and 1 only, which reaches 32 MiB.
  if (address > 0x1FFFFFF) {
    say("ERROR: address above 0x01FFFFFF (%08" PRIX32 "). That won't work with the EAR based driver.\n", address);
    return -2;
  }
  // The polled path cannot know what happened since the cache was filled.
  if (dev.ear < 0 || dev.ops->kernelFree) {
    uint8_t v = 0;
    int r = getEar(dev, v);
    if (r != 0) {
      say("get_ear() failed! ret=%d\n", r);
      dev.ear = -1;
      return -2;
    }
    dev.ear = v;
  }
  // 0x00FFFFFF lies in bank 0 and 0x01000000 in bank 1. The other 24 bits go out with the command
  // itself in setAddress.
  const int need = address >= k16MiB ? 1 : 0;
  if (dev.ear == need) return 0;
  int r = switchEar(dev, static_cast<uint8_t>(need));
  if (r != 0) {
    say("switch_ear() failed! ret=%d\n", r);
    say("set_ear() failed! ret=%d\n", r);
    // After a failed switch the chip may be in either bank, so the cached value is dropped and the
    // next access reads the register again.
    dev.ear = -1;
    return -2;
  }
  dev.ear = need;
  return 0;
}

// --- data path ---------------------------------------------------------------------------------------

// Macronix reports program and erase failures in its security register.
int macronixCheck(QspiDevice& dev, const char* what) {
  uint8_t scur = 0;
  int r = readRegister(dev, 0x2B, scur);
  // 0x60 covers the two failure bits, one for program and one for erase. The status register does
  // not show them, so a clean end of the status wait is not yet a success.
  if (r == 0 && (scur & 0x60)) {
    say(" check_after_erase_program: E_FAIL or P_FAIL set! 0x%02X\n", scur);
    r = -1;
  }
  if (r != 0) say(" %s: check_after_erase_program failed %d\n", what, r);
  return r;
}

// The second family reports program and erase errors in its status register and has to be cleared.
int spansionWait(QspiDevice& dev) {
  for (unsigned long polls = 0;; ++polls) {
    uint8_t sr = 0;
    if (readStatus(dev, sr) != 0) return -1;
    // The error bits are tested before the busy bit, so a failed operation is not taken for a
    // finished one. Command 0x30 clears them; without it the next wait would report the old error
    // again. Bit 6 gives -2, bit 5 gives -3.
    if (sr & 0x40) {
      command(dev, {0x30});
      return -2;
    }
    if (sr & 0x20) {
      command(dev, {0x30});
      return -3;
    }
    if (!(sr & kWip)) return 0;
    if (polls >= kSpansionMaxPolls) {
      say(" wait: operation timed out, the status never cleared: sr=0x%hhx, wait_count=%lu", sr, polls);
      return -1;
    }
    sleepMs(dev, 1);
  }
}

// The end of a program or erase as the status-polling families wait for it.
struct Finish {
  // The tag and the wait's name are for messages; the poll count is an expectation, and waitStatus
  // multiplies it before giving up.
  const char* tag;
  const char* wait;
  uint32_t intervalMs;
  uint32_t polls;
};

Finish finishOf(const QspiDevice& dev, NorOperation op) {
  switch (op) {
    case NorOperation::Program:
      return {"4PP", "wait_program_to_complete", 1, dev.chip.programPolls};
    case NorOperation::EraseBlock:
      return {"BE", "wait_erase_to_complete", 1, dev.chip.programErasePolls};
    case NorOperation::EraseChip:
      break;
  }
  // The chip erase is polled once a second instead of once a millisecond, so its table entry
  // counts seconds: 80 polls are about 80 s.
  return {"CE", "wait_chip_erase_to_complete", 1000, dev.chip.chipErasePolls};
}

int statusComplete(QspiDevice& dev, NorOperation op) {
  const Finish f = finishOf(dev, op);
  int r = waitStatus(dev, f.wait, f.intervalMs, f.polls);
  if (r != 0) say(" %s: %s failed %d\n", f.tag, f.wait, r);
  return r;
}

// The failure bits are read only after the status wait has succeeded, when the operation is over
// and its result is final.
int macronixComplete(QspiDevice& dev, NorOperation op) {
  int r = statusComplete(dev, op);
  return r != 0 ? r : macronixCheck(dev, finishOf(dev, op).tag);
}

// The operation does not matter here, as this family's wait uses one limit for all of them.
int spansionComplete(QspiDevice& dev, NorOperation) { return spansionWait(dev); }

// Places the low 24 bits, high byte first. Address 0x01234567 is sent as 23 45 67, and its top bit
// has to be in the extended address register already.
void setAddress(QspiDevice& dev, uint8_t cmd, uint32_t address) {
  dev.tx[0] = cmd;
  dev.tx[1] = static_cast<uint8_t>(address >> 16);
  dev.tx[2] = static_cast<uint8_t>(address >> 8);
  dev.tx[3] = static_cast<uint8_t>(address);
}

// One quad I/O read of at most one sector, not crossing the 16 MiB line.
int readPiece(QspiDevice& dev, uint32_t address, uint8_t* data, size_t length) {
  const NorFamilyTraits& family = traitsOf(dev);
  if (family.extendedAddress && selectEar(dev, address) != 0) return -2;
  // Set for each piece because programming and erasing may leave the controller at the write
  // clock.
  if (dev.ops->setClock(dev, family.readHz) != 0) {
    say(" read_data: baudrate error!\n");
    return -2;
  }
  setAddress(dev, 0xEB, address);
  // Command and address take four bytes and four filler bytes follow, so data starts at rx + 8 and
  // the transfer is length + 8 long. Both device buffers must hold a sector plus those 8 bytes.
  std::memset(dev.tx + 4, 0xFF, length + 4);
  int r = dev.ops->transfer(dev, dev.tx, dev.rx, length + 8);
  if (r != 0) {
    say(" read_data: transfer error! %d\n", r);
    return -2;
  }
  std::memcpy(data, dev.rx + 8, length);
  return 0;
}

// Splits the range into pieces of at most one sector under a single lock, so no other user can
// switch the bank or reuse the buffers in between. A zero length succeeds without a transfer;
// after an error the pieces already read stay in the caller's buffer.
int readRange(QspiDevice& dev, uint32_t address, uint8_t* data, size_t length) {
  if (!data) {
    say(" read_data: ERROR %d\n", -1);
    return -1;
  }
  Locked lock(dev);
  while (length) {
    size_t n = length < kQspiSectorSize ? length : kQspiSectorSize;
    // One command cannot change banks midway. Reading 0x20 bytes from 0xFFFFF0 becomes 0x10 bytes
    // there and 0x10 bytes from 0x1000000.
    if (address < k16MiB && address + n > k16MiB) n = k16MiB - address;
    int r = readPiece(dev, address, data, n);
    if (r != 0) return r;
    address += static_cast<uint32_t>(n);
    data += n;
    length -= n;
  }
  return 0;
}

// Does not return, so the Locked objects of its callers are never destroyed and the controller has
// to be given up by hand before the thread stops.
[[noreturn]] void blockWriter(QspiDevice& dev) {
  say("Write access is restricted, calling thread is going to be blocked\n");
  // Every level: a writer nested inside a read-modify-write must not keep the controller.
  detail::releaseAll(dev);
  port::blockForever();
}

int programPage(QspiDevice& dev, uint32_t address, const uint8_t* data, size_t length) {
  const NorFamilyTraits& family = traitsOf(dev);
  // The bank comes before writeEnable: switchEar can set the latch itself and wait until it
  // clears, which would use up the latch this program needs.
  if (family.extendedAddress && selectEar(dev, address) != 0) return -2;
  int r = family.waitIdle(dev);
  if (r != 0) return r;
  if (writeEnable(dev) != 0) {
    say(" write_enable: Failed\n");
    return -1;
  }
  r = dev.ops->setClock(dev, family.writeHz);
  if (r != 0) {
    say(" write_data: baudrate_set ERROR %d\n", r);
    return r;
  }
  // The opcode comes from the chip descriptor because the families differ: 0x38 for Macronix, 0x32
  // for the rest.
  setAddress(dev, dev.chip.pageProgram, address);
  std::memcpy(dev.tx + 4, data, length);
  r = detail::exchange(dev, length + 4);
  if (r != 0) return -2;
  return family.complete(dev, NorOperation::Program);
}

// Programs page by page under one lock. Nothing is erased, and programming can only turn ones into
// zeros, so the range must already be erased or need no bit raised. An error leaves the earlier
// pages programmed.
int programRange(QspiDevice& dev, uint32_t address, const uint8_t* data, size_t length) {
  if (!data) return -1;
  Locked lock(dev);
  if (dev.writeRestricted) blockWriter(dev);
  while (length) {
    // Never across a page boundary: the chip would wrap inside the page.
    size_t room = dev.chip.pageSize - (address % dev.chip.pageSize);
    // With a page of 256 bytes, 0x20 bytes at 0x1F0 are split into 0x10 up to the page end and
    // 0x10 at 0x200.
    size_t n = length < room ? length : room;
    int r = programPage(dev, address, data, n);
    if (r != 0) return r;
    address += static_cast<uint32_t>(n);
    data += n;
    length -= n;
  }
  return 0;
}

// Erases the whole block that contains the address, so the address need not be the block's start
// and everything else in the block is lost too.
int eraseBlock(QspiDevice& dev, uint32_t address) {
  Locked lock(dev);
  if (dev.writeRestricted) blockWriter(dev);
  const NorFamilyTraits& family = traitsOf(dev);
  int r = family.waitIdle(dev);
  if (r != 0) return r;
  // As in programPage, the bank is chosen before the latch is set; the wait above comes first
  // because a busy chip would ignore the register write.
  if (family.extendedAddress && selectEar(dev, address) != 0) return -2;
  if (writeEnable(dev) != 0) {
    say(" write_enable: Failed\n");
    return -1;
  }
  if (dev.ops->setClock(dev, family.writeHz) != 0) return -2;
  setAddress(dev, 0xD8, address);
  if (detail::exchange(dev, 4) != 0) return -2;
  return family.complete(dev, NorOperation::EraseBlock);
}

int chipErase(QspiDevice& dev) {
  Locked lock(dev);
  if (dev.writeRestricted) blockWriter(dev);
  const NorFamilyTraits& family = traitsOf(dev);
  int r = family.waitIdle(dev);
  if (r != 0) return r;
  if (writeEnable(dev) != 0) {
    say(" write_enable: Failed\n");
    return -1;
  }
  // The command carries no address, so no bank is selected: it covers the chip on both sides of
  // the 16 MiB line.
  if (command(dev, {0x60}) != 0) return -2;
  return family.complete(dev, NorOperation::EraseChip);
}

// --- sector-level operations ---------------------------------------------------------------------------

int programSector(QspiDevice& dev, uint32_t address, const uint8_t* data) {
  return programRange(dev, address, data, kQspiSectorSize);
}

int programWord(QspiDevice& dev, uint32_t address, uint32_t value) {
  // Words are stored high byte first whatever the processor's order: 0x11223344 puts 0x11 at the
  // lowest address. readWord reverses exactly this.
  const uint8_t bytes[4] = {static_cast<uint8_t>(value >> 24), static_cast<uint8_t>(value >> 16),
                            static_cast<uint8_t>(value >> 8), static_cast<uint8_t>(value)};
  return programRange(dev, address, bytes, 4);
}

int readSector(QspiDevice& dev, uint32_t address, uint8_t* data) {
  return readRange(dev, address, data, kQspiSectorSize);
}

int readSectors(QspiDevice& dev, uint32_t address, uint8_t* data, uint32_t count) {
  // A count of zero is an error here, unlike a zero length in readRange.
  if (count == 0) return -1;
  for (uint32_t i = 0; i < count; ++i) {
    // The lock is taken per sector, so other users may get in between two sectors and the result
    // need not be one consistent snapshot.
    int r = readSector(dev, address + i * kQspiSectorSize, data + static_cast<size_t>(i) * kQspiSectorSize);
    if (r != 0) return r;
  }
  return 0;
}

int readWord(QspiDevice& dev, uint32_t address, uint32_t* value) {
  uint8_t b[4];
  if (!value) return -1;
  int r = readRange(dev, address, b, 4);
  // The output is written only on success.
  if (r == 0) *value = (uint32_t{b[0]} << 24) | (uint32_t{b[1]} << 16) | (uint32_t{b[2]} << 8) | b[3];
  return r;
}

int readByte(QspiDevice& dev, uint32_t address, uint8_t* value) { return readRange(dev, address, value, 1); }

// Three-way result: 1 when every byte is 0xFF, 0 when one is not, negative on a read error.
// Callers must not treat every non-zero value as erased. The length may not exceed a sector, the
// size of the stack buffer.
int erasedRange(QspiDevice& dev, uint32_t address, size_t length) {
  uint8_t data[kQspiSectorSize];
  int r = readRange(dev, address, data, length);
  if (r != 0) return r;
  for (size_t i = 0; i < length; ++i) {
    if (data[i] != 0xFF) return 0;
  }
  return 1;
}

int sectorErased(QspiDevice& dev, uint32_t address) { return erasedRange(dev, address, kQspiSectorSize); }

constexpr size_t kUnit = 32;
int programUnit(QspiDevice& dev, uint32_t address, const uint8_t* data) {
  return programRange(dev, address, data, kUnit);
}
int unitErased(QspiDevice& dev, uint32_t address) { return erasedRange(dev, address, kUnit); }

// Read the word, change one byte, program the word back.
int changeByte(QspiDevice& dev, uint32_t address, uint8_t value, bool clearOnly) {
  Locked lock(dev);
  // The lock above spans the read and the write, so nobody can change the other three bytes in
  // between and have them programmed with old contents.
  uint32_t aligned = address & ~3u;
  uint32_t word = 0;
  int r = readWord(dev, aligned, &word);
  if (r != 0) return r;
  // The word is high byte first, so the lowest address has the largest shift. For address 0x1002
  // the shift is 8: with word 0x11223344 the byte is 0x33, and clearing with keep 0x0F gives
  // 0x11220344.
  unsigned shift = 8 * (3 - (address & 3));
  uint32_t old = (word >> shift) & 0xFF;
  uint32_t next = clearOnly ? (old & value) : value;
  word = (word & ~(0xFFu << shift)) | (next << shift);
  return programWord(dev, aligned, word);
}

int clearBits(QspiDevice& dev, uint32_t address, uint8_t keep) { return changeByte(dev, address, keep, true); }
// No erase takes place, so the new value can only take effect where it clears bits of the old one;
// a bit that is already 0 stays 0.
int replaceByte(QspiDevice& dev, uint32_t address, uint8_t value) { return changeByte(dev, address, value, false); }

// Takes no lock: the restart runs it, also when the task that holds the controller has crashed.
// Writers read the flag under the lock before every program and erase.
int restrictWrite(QspiDevice& dev) {
  dev.writeRestricted = true;
  return 0;
}

// --- identification -------------------------------------------------------------------------------------

struct Capacity {
  // Third JEDEC byte, the chip's size as a power of two: 0x18 is 2^24 bytes, 16 MiB. The chip
  // erase count is in one-second polls, the others in polls of 1 ms.
  uint8_t code;
  const char* name;
  uint32_t programPolls, programErasePolls, chipErasePolls, registerWritePolls;
};

// Reads the JEDEC bytes and fills the descriptor when they are one of the family's.
int identifyChip(QspiDevice& dev, uint8_t manufacturer, uint8_t type, const Capacity* table, size_t n,
                 uint8_t pageProgram, const NorRegisterMasks& masks, uint32_t clockHz) {
  if (dev.ops->setClock(dev, clockHz) != 0) return -1;
  // Three fillers clock out manufacturer, memory type and capacity into rx[1] to rx[3].
  if (command(dev, {0x9F, 0xFF, 0xFF, 0xFF}) != 0) return -1;
  if (dev.rx[1] != manufacturer || dev.rx[2] != type) return -1;
  for (size_t i = 0; i < n; ++i) {
    if (table[i].code != dev.rx[3]) continue;
    NorChip c;
    c.name = table[i].name;
    c.manufacturer = manufacturer;
    c.memoryType = type;
    c.capacityCode = table[i].code;
    c.masks = masks;
    c.programPolls = table[i].programPolls;
    c.programErasePolls = table[i].programErasePolls;
    c.chipErasePolls = table[i].chipErasePolls;
    c.registerWritePolls = table[i].registerWritePolls;
    c.pageProgram = pageProgram;
    // Filled in a local first, so the descriptor stays untouched unless the capacity is one the
    // table knows.
    dev.chip = c;
    // The bank the chip was left in is unknown, for instance after a restart; -1 makes selectEar
    // read it. A new identification also lifts an earlier write restriction.
    dev.ear = -1;
    dev.writeRestricted = false;
    return 0;
  }
  return -1;
}

int macronixQuad(QspiDevice& dev) {
  uint8_t sr = 0, cr = 0;
  int r = readStatus(dev, sr);
  if (r != 0) {
    say(" Configure: read_sr failed! %d\n", r);
    return -1;
  }
  r = readRegister(dev, 0x15, cr);
  if (r != 0) {
    say(" Configure: read_cr failed! %d\n", r);
    return -1;
  }
  const uint8_t dummy = dev.chip.masks.dummyCycles;
  // Nothing is written when quad mode is on and the dummy-cycle bits are clear. readPiece skips a
  // fixed number of filler bytes, so the chip's dummy setting has to be a known one.
  if ((sr & 0x40) && !(cr & dummy)) return 0;
  const uint8_t wantSr = static_cast<uint8_t>(sr | 0x40), wantCr = static_cast<uint8_t>(cr & ~dummy);
  if (writeEnable(dev) != 0) return -1;
  // One command writes both registers, so both must be sent even if one is right. With sr 0x00, cr
  // 0xC7 and mask 0xC0, it sends 0x40 and 0x07.
  if (command(dev, {0x01, wantSr, wantCr}) != 0) return -1;
  if (waitRegisterWrite(dev) != 0) return -1;
  for (unsigned i = 0; i < kVerifyPolls; ++i) {
    // The low two bits are left out of the comparison; in the status register they are busy and
    // latch, which change by themselves.
    if (readStatus(dev, sr) == 0 && readRegister(dev, 0x15, cr) == 0 && (sr & 0xFC) == (wantSr & 0xFC) &&
        (cr & 0xFC) == (wantCr & 0xFC))
      return 0;
    sleepMs(dev, 1);
  }
  return -1;
}

int identifyMacronix(QspiDevice& dev) {
  static const Capacity table[] = {{0x16, "Macronix 25L3233", 2, 650, 80, 40},
                                   {0x17, "Macronix 25L6433", 2, 650, 80, 40},
                                   {0x18, "Macronix 25L128s33", 2, 650, 80, 40},
                                   {0x19, "Macronix 25L256s33", 2, 2000, 210, 40}};
  Locked lock(dev);
  if (identifyChip(dev, 0xC2, 0x20, table, 4, 0x38, {0x40, 0, 0xFC}, kHz133) != 0) return -1;
  // The width of the dummy-cycle field depends on the capacity, which is known only after
  // identifyChip; macronixQuad needs the mask, so it is set in between.
  dev.chip.masks.dummyCycles = dev.chip.capacityCode >= 0x18 ? 0xC0 : 0x40;
  if (macronixQuad(dev) != 0) return -1;
  say("%s Detected\n", dev.chip.name);
  return 0;
}

int identifyIssi(QspiDevice& dev) {
  static const Capacity table[] = {{0x18, "ISSI IS25LP128 Detected", 2, 1000, 90, 15},
                                   {0x19, "ISSI IS25LP256 Detected", 4, 1500, 180, 25}};
  Locked lock(dev);
  if (identifyChip(dev, 0x9D, 0x60, table, 2, 0x32, {0x40, 0, 0xFC}, kHz133) != 0) return -1;
  uint8_t sr = 0;
  int r = readStatus(dev, sr);
  if (r != 0) {
    say(" Configure: read_sr failed! %d\n", r);
    return -1;
  }
  if (!(sr & 0x40)) {
    const uint8_t want = static_cast<uint8_t>(sr | 0x40);
    // Keeps the other status bits and adds the quad bit; a chip that already has it is not
    // written, which spares the register at each start.
    if (writeRegister(dev, {0x01, want}, 0x05, 0xFC, want) != 0) return -1;
  }
  say("%s\n", dev.chip.name);
  return 0;
}

int identifyWinbond(QspiDevice& dev) {
  static const Capacity table[] = {{0x18, "Winbond W25Q128JV Detected", 3, 2000, 200, 15},
                                   {0x19, "Winbond W25Q256JV Detected", 3, 2000, 400, 15}};
  Locked lock(dev);
  if (identifyChip(dev, 0xEF, 0x40, table, 2, 0x32, {0x02, 0, 0xFC}, kHz133) != 0) return -1;
  uint8_t v = 0;
  int r = readStatus(dev, v);
  if (r != 0) {
    say(" Winbond: status reg 1 read failed %d\n", r);
    return -1;
  }
  // Clears the block protection bits and the rest of the upper six, since a protected block would
  // ignore program and erase commands.
  if (v & 0xFC) {
    const uint8_t want = static_cast<uint8_t>(v & 0x03);
    r = writeRegister(dev, {0x01, want}, 0x05, 0xFC, want);
    if (r != 0) {
      say(" Winbond: Write register 1 failed %d\n", r);
      return -1;
    }
  }
  r = readRegister(dev, 0x35, v);
  if (r != 0) {
    say(" Configure: Winbond read_sr 2 failed! %d\n", r);
    return -1;
  }
  // The second register must have 0x02, the quad bit, set and 0x01 and 0x40 clear. A value of 0x44
  // fails this and is rewritten as 0x06.
  if ((v & 0x43) != 0x02) {
    const uint8_t want = static_cast<uint8_t>((v & 0xBE) | 0x02);
    if (writeRegister(dev, {0x31, want}, 0x35, 0xBE, want) != 0) return -1;
  }
  r = readRegister(dev, 0x15, v);
  if (r != 0) {
    say(" Configure: Winbond read_sr 3 failed! %d\n", r);
    return -1;
  }
  // Bit 2 selects individual block locks instead of the protection bits cleared above; with it
  // set, those bits would not decide what can be written. The second read makes the message below
  // show the final value.
  if (v & 0x04) {
    const uint8_t want = static_cast<uint8_t>(v & ~0x04);
    if (writeRegister(dev, {0x11, want}, 0x15, 0x04, want) != 0) return -1;
    r = readRegister(dev, 0x15, v);
    if (r != 0) {
      say(" Configure: Winbond read_sr 3 failed! %d\n", r);
      return -1;
    }
  }
  say(" status reg 3 0x%02X\n", v);
  say("%s\n", dev.chip.name);
  return 0;
}

int identifySpansion(QspiDevice& dev) {
  // No name and no poll counts: spansionWait has its own limit. Code that prints the chip's name
  // must allow for null with this family.
  static const Capacity table[] = {{0x18, nullptr, 0, 0, 0, 0}};
  Locked lock(dev);
  if (identifyChip(dev, 0x01, 0x20, table, 1, 0x32, {0x02, 0, 0xFF}, kHz133) != 0) return -1;
  if (dev.ops->setClock(dev, kHz108) != 0) return -1;
  uint8_t cr = 0;
  if (readRegister(dev, 0x35, cr) != 0) return -1;
  // Wants the quad bit and at least one of the top two bits. If either is missing, the top two
  // become 01: 0x80 turns into 0x42, while 0x82 is accepted as it is.
  if (!((cr & 0x02) && cr > 0x3F)) {
    const uint8_t want = static_cast<uint8_t>((cr & 0x3D) | 0x42);
    if (writeEnable(dev) != 0) return -1;
    if (command(dev, {0x01, 0x00, want}) != 0) return -1;
    // There is no separate busy wait here; polling for the complete register value covers the time
    // the write takes.
    if (verifyRegister(dev, 0x35, 0xFF, want) != 0) return -1;
  }
  return 0;
}

constexpr NorChipDriver driverFor(const char* family, const NorFamilyTraits& traits, int (*identify)(QspiDevice&),
                                  int (*restrict)(QspiDevice&), bool units) {
  // Filled by position, so the order must follow the fields of NorChipDriver. Unit operations and
  // the restriction can be null, and callers have to test them first.
  return {family,      traits,       identify,     programSector, programWord,
          readSector,  readSectors,  readWord,     readByte,      sectorErased,
          clearBits,   replaceByte,  eraseBlock,   restrict,      chipErase,
          readRange,   programRange, units ? programUnit : nullptr, units ? unitErased : nullptr};
}

// The second family has no extended-address register (its chips stay below 16 MiB), runs its data path at
// one clock and reports the end and result of a program or erase in its own status protocol.
constexpr NorFamilyTraits kSpansionTraits{false, true, kHz80, kHz80, spansionWait, spansionComplete};
constexpr NorFamilyTraits kMacronixTraits{true, true, kHz84, kHz133, waitProgramOrErase, macronixComplete};
// ISSI's extended-address register is written without write enable.
constexpr NorFamilyTraits kIssiTraits{true, false, kHz84, kHz133, waitProgramOrErase, statusComplete};
// Differs from the Macronix set only in the last entry: the status wait alone decides, with no
// security register to read.
constexpr NorFamilyTraits kWinbondTraits{true, true, kHz84, kHz133, waitProgramOrErase, statusComplete};

}  // namespace

const NorChipDriver kMacronixDriver = driverFor("Macronix", kMacronixTraits, identifyMacronix, restrictWrite, false);
// The only driver with the 32-byte unit operations and the only one without a way to restrict
// writes.
const NorChipDriver kSpansionDriver = driverFor("second family", kSpansionTraits, identifySpansion, nullptr, true);
const NorChipDriver kIssiDriver = driverFor("ISSI", kIssiTraits, identifyIssi, restrictWrite, false);
const NorChipDriver kWinbondDriver = driverFor("Winbond", kWinbondTraits, identifyWinbond, restrictWrite, false);

// Probing order; the null at the end stops the loop in qspiProbe, so new drivers go before it.
const NorChipDriver* const kNorChipDrivers[] = {&kMacronixDriver, &kSpansionDriver, &kIssiDriver, &kWinbondDriver,
                                                nullptr};

int qspiProbe(QspiDevice& dev) {
  for (const NorChipDriver* const* d = kNorChipDrivers; *d; ++d) {
    // Identification includes the quad set-up, so a chip that is recognised but cannot be
    // configured is passed on to the next driver and may end in -2.
    if ((*d)->identify(dev) == 0) {
      // Set only after identify has succeeded, so the identify functions must not call anything
      // that uses traitsOf, such as selectEar or the read and program paths.
      dev.driver = *d;
      return 0;
    }
  }
  dev.driver = nullptr;
  return -2;
}

// Works without a driver and leaves the chip descriptor alone, so it can size a chip no family
// recognises.
uint32_t qspiProbeCapacity(QspiDevice& dev) {
  Locked lock(dev);
  if (dev.ops->setClock(dev, kHz133) != 0) return 0;
  if (command(dev, {0x9F, 0xFF, 0xFF, 0xFF}) != 0) return 0;
  uint8_t code = dev.rx[3];
  // Code 0x19 gives 1 << 25, 32 MiB. The bounds keep the shift within 32 bits and turn the 0x00 or
  // 0xFF of a silent bus into 0, which is also the result of a failed transfer.
  return code >= 16 && code < 32 ? (1u << code) : 0;
}

}  // namespace cal::flash
