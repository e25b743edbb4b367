// The boot counter in "/flash0/startup.mon": read with its CRC check, written one less before each try.
#include "boot_counter.h"

#include <cstdio>
#include <cstring>

#include "cal/fs/CalFile.h"
#include "console.h"

namespace quarn {

// Works a byte at a time without a table. For the single byte 0x41 the value goes 0xFFFF, 0xFFBE,
// 0xFFB5, 0xAFB5 and ends as 0xB915; zero length returns 0xFFFF.
uint16_t crc16_ccitt(const unsigned char* data, size_t len) {
  uint16_t crc = 0xFFFF;
  for (size_t i = 0; i < len; ++i) {
    crc = uint16_t((crc >> 8) | (crc << 8));
    crc ^= data[i];
    crc ^= uint16_t((crc & 0xFF) >> 4);
    crc ^= uint16_t(crc << 12);
    crc ^= uint16_t((crc & 0xFF) << 5);
  }
  return crc;
}

}  // namespace quarn

namespace {

// The longest record written, "65535 0 65535", takes 13 characters and its terminator, so it fits.
constexpr size_t kBuffer = 16;

void closeMonitor(file_TFS* f) {
  CalFflush(f);
  if (CalFclose(f) != 0) logWithPrefix(quarn::kPrefix, "Failed to close Boot Monitor file");
}

// Start of each blank-separated token of the text; false when there are fewer than three.
bool tokens(const char* text, const char* (&at)[3]) {
  const char* p = text;
  for (auto& t : at) {
    while (*p == ' ') ++p;
    if (!*p) return false;
    // The pointers refer into the caller's text, which lets the reader work out offsets from them.
    t = p;
    while (*p && *p != ' ') ++p;
  }
  return true;
}

// Stops at the first character that is not a digit and keeps the low 16 bits; no digits gives 0.
unsigned long number(const char* p) {
  unsigned long v = 0;
  while (*p >= '0' && *p <= '9') v = (v * 10 + unsigned(*p++ - '0')) & 0xFFFF;
  return v;
}

}  // namespace

unsigned short readBootCounter() {
  logWithPrefix(quarn::kPrefix, "Checking Boot counter");
  // Both calls answer 0 for yes, so a folder of this name also counts as no file.
  if (CalFileExists(quarn::kBootCounterFile) != 0 || CalIsDir(quarn::kBootCounterFile) == 0) {
    logWithPrefix(quarn::kPrefix, "Monitor file not found");
    return quarn::kFreshBootCounter;
  }
  file_TFS* f = CalFopen(quarn::kBootCounterFile, "r");
  if (!f) {
    logWithPrefix(quarn::kPrefix, "Failed to open Boot Monitor file");
    return 0;
  }
  // This 0 remains the answer when seeking, sizing or reading fails; only bad content changes it
  // to the fresh value.
  unsigned short result = 0;
  char text[kBuffer] = {};
  long size = -1;
  if (CalFseek(f, 0, SEEK_END) != 0) {
    logWithPrefix(quarn::kPrefix, "Failed to find end of Boot Monitor file");
  } else if ((size = CalFtell(f)) < 0) {
    logWithPrefix(quarn::kPrefix, "Failed to find size of Boot Monitor file");
  } else if (CalFseek(f, 0, SEEK_SET) != 0) {
    logWithPrefix(quarn::kPrefix, "Failed to find beginning of Boot Monitor file");
  } else {
    // At most 15 bytes are read, so the zero-filled buffer stays terminated. An empty file skips
    // the read and then fails the token check.
    const size_t n = size < long(kBuffer - 1) ? size_t(size) : kBuffer - 1;
    const char* at[3];
    if (n && CalFread(text, 1, n, f) < n) {
      logWithPrefix(quarn::kPrefix, "Failed to read Boot Monitor file");
    } else if (!tokens(text, at)) {
      logWithPrefix(quarn::kPrefix, "Boot Monitor file corrupted");
      result = quarn::kFreshBootCounter;
    } else {
      // The CRC covers every byte before the third token, the separators before the second and
      // third tokens taken as blanks.
      char covered[kBuffer];
      // For "5 0 1234" the third token starts at index 4, so the CRC runs over the four characters
      // "5 0 " with the trailing blank.
      const size_t len = size_t(at[2] - text);
      std::memcpy(covered, text, len);
      covered[at[1] - text - 1] = ' ';
      covered[len - 1] = ' ';
      const unsigned short count = static_cast<unsigned short>(number(at[0]));
      const unsigned long stored = number(at[2]);
      if (quarn::crc16_ccitt(reinterpret_cast<const unsigned char*>(covered), len) != stored) {
        logWithPrefix(quarn::kPrefix, "Boot Monitor file corrupted");
        result = quarn::kFreshBootCounter;
      } else {
        logWithPrefix(quarn::kPrefix, "Read boot counter: %s and converted to: %d", text, count);
        result = count;
      }
    }
  }
  closeMonitor(f);
  return result;
}

void writeBootCounter(unsigned short count) {
  char text[kBuffer] = {};
  // The count is stored as passed; nothing is subtracted here. A count of 4 gives "4 0 " and m =
  // 4, and the CRC takes in that last blank because the reader's check does too.
  const int m = std::snprintf(text, kBuffer, "%hu %u ", count, 0u);
  const uint16_t crc = quarn::crc16_ccitt(reinterpret_cast<const unsigned char*>(text), size_t(m));
  std::snprintf(text + m, kBuffer - size_t(m), "%hu", crc);
  logWithPrefix(quarn::kPrefix, "Decremented boot counter to %d and converted to (count version crc)%s", count, text);
  // The file system keeps a file's last closed content across a power cut: old value or new.
  file_TFS* f = CalFopen(quarn::kBootCounterFile, "w");
  if (!f) {
    logWithPrefix(quarn::kPrefix, "Failed to create Boot Monitor file");
    return;
  }
  const size_t len = std::strlen(text);
  if (CalFwrite(text, 1, len, f) < len) logWithPrefix(quarn::kPrefix, "Failed to Write Monitor File.");
  closeMonitor(f);
}
