/*
 * General helpers for the library: whole-file input and output, directory creation, hex and
 * printf-style text, string tests, pattern matching and memory wiping. File access goes through
 * lib::fs, except that kStandardIoPath selects the standard streams. Reads and writes either
 * complete or fail through KESH_FAIL, while mkdir_for_path returns a result code for its caller to
 * check.
 */
#include "kesh/util.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <sstream>

#include "core/fileapi.h"

namespace kesh {
namespace {

// Compares whole strings, so "/flash0/" with its slash is not a root here.
bool is_volume_root(const std::string& path) {
  return path == "/flash0" || path == "/flash1" || path == "/tmp";
}

}  // namespace

// Existence is tested by opening for reading, so a file that cannot be opened counts as absent.
bool file_exists(const std::string& path) {
  lib::fs::file* f = lib::fs::open(path.c_str(), "rb");
  if (!f) return false;
  lib::fs::close(f);
  return true;
}

std::vector<unsigned char> readfile(const char* path) {
  std::vector<unsigned char> data;
  if (std::strcmp(path, kStandardIoPath) == 0) {
    unsigned char piece[1024];
    size_t n;
    do {
      n = std::fread(piece, 1, sizeof piece, stdin);
      // A short piece ends the loop. Input of exactly 1024 bytes takes a second pass that reads 0
      // and appends nothing.
      data.insert(data.end(), piece, piece + n);
    } while (n == sizeof piece);
    return data;
  }
  lib::fs::file* f = lib::fs::open(path, "rb");
  if (!f) KESH_FAIL("failed to open '%s' for reading", path);
  // Stays -1 when the seek fails, so one test below covers a failed seek and a failed tell.
  long size = -1;
  if (lib::fs::seek(f, 0, SEEK_END) == 0) size = lib::fs::tell(f);
  if (size < 0 || lib::fs::seek(f, 0, SEEK_SET) != 0) {
    lib::fs::close(f);
    KESH_FAIL("failed to get the size of '%s'", path);
  }
  data.resize(static_cast<size_t>(size));
  const size_t got = size ? lib::fs::read(data.data(), data.size(), f) : 0;
  // Closed before either result is judged, because KESH_FAIL throws and would leave the handle
  // open.
  const int closed = lib::fs::close(f);
  if (got != data.size()) KESH_FAIL("failed to read '%s': %u of %u bytes", path, unsigned(got), unsigned(size));
  if (closed != 0) KESH_FAIL("failed to close '%s'", path);
  return data;
}

void writefile(const char* path, const void* data, unsigned length) {
  if (std::strcmp(path, kStandardIoPath) == 0) {
    // The flush brings out write errors that buffering would otherwise hide until after the
    // return.
    if (std::fwrite(data, 1, length, stdout) != length || std::fflush(stdout) != 0)
      KESH_FAIL("failed to write %u bytes to standard output", length);
    return;
  }
  // Mode "wb" empties an existing file at once, so a later failure does not bring the old content
  // back.
  lib::fs::file* f = lib::fs::open(path, "wb");
  if (!f) KESH_FAIL("failed to open '%s' for writing", path);
  const size_t put = length ? lib::fs::write(data, length, f) : 0;
  const int closed = lib::fs::close(f);
  if (put != length) KESH_FAIL("failed to write '%s': %u of %u bytes", path, unsigned(put), length);
  if (closed != 0) KESH_FAIL("failed to close '%s'", path);
}

void writefile(const char* path, const std::vector<unsigned char>& data) {
  writefile(path, data.data(), static_cast<unsigned>(data.size()));
}

// Creates the directories above the last component, which is taken as a file name and not created.
// For "/flash0/a/b/f.bin" the parent is "/flash0/a/b"; the recursive call makes "/flash0/a" first,
// stopping at the volume root, and then this call makes "/flash0/a/b".
int mkdir_for_path(const char* path) {
  KESH_LOG(LOG_DEBUG, "%s: %s", "mkdir_for_path", path);
  const std::string p(path ? path : "");
  const size_t slash = p.rfind('/');
  if (p.empty() || slash == std::string::npos || is_volume_root(p)) return 0;
  const std::string parent = p.substr(0, slash);
  if (parent.empty() || is_volume_root(parent) || lib::fs::is_dir(parent.c_str())) return 0;
  int result = mkdir_for_path(parent.c_str());
  if (result == 0) result = lib::fs::mkdir(parent.c_str());
  if (result != 0) KESH_LOG(LOG_DEBUG, "failed to create directory '%s' (%s)", parent.c_str(), std::strerror(errno));
  return result;
}

std::string to_hex(const void* data, unsigned length) {
  static const char digits[] = "0123456789abcdef";
  const auto* bytes = static_cast<const unsigned char*>(data);
  // Widened before doubling, so the size does not wrap in 32 bits.
  std::string out(2 * size_t(length), '\0');
  for (unsigned i = 0; i < length; ++i) {
    out[2 * i] = digits[bytes[i] >> 4];
    out[2 * i + 1] = digits[bytes[i] & 15];
  }
  return out;
}

std::string hexd(const void* data, unsigned length) {
  const auto* bytes = static_cast<const unsigned char*>(data);
  std::string out;
  char cell[16];
  for (unsigned line = 0; line < length; line += 16) {
    std::snprintf(cell, sizeof cell, "%08x: ", line);
    out += cell;
    for (unsigned i = line; i < line + 16; ++i) {
      if (i < length) {
        std::snprintf(cell, sizeof cell, "%02x ", bytes[i]);
        out += cell;
      } else {
        // Blank cells keep the text column aligned on a short last line: 18 bytes give a second
        // line with 2 values and 14 blanks.
        out += "   ";
      }
    }
    out += ' ';
    for (unsigned i = line; i < line + 16; ++i) {
      if (i >= length)
        out += ' ';
      else
        out += (bytes[i] >= 0x20 && bytes[i] < 0x7f) ? char(bytes[i]) : '.';
    }
    out += '\n';
  }
  return out;
}

void hexdump(const void* data, unsigned length) { KESH_LOG(LOG_DEBUG, "%s", hexd(data, length).c_str()); }

std::string fmt(const char* format, ...) {
  va_list args;
  va_start(args, format);
  va_list again;
  // The measuring pass uses up args, so the second pass needs its own copy.
  va_copy(again, args);
  const int n = std::vsnprintf(nullptr, 0, format, args);
  va_end(args);
  std::string out;
  if (n > 0) {
    // One extra byte holds the terminator that vsnprintf writes; the resize after it drops that
    // byte from the string.
    out.resize(size_t(n) + 1);
    std::vsnprintf(&out[0], out.size(), format, again);
    out.resize(size_t(n));
  }
  va_end(again);
  return out;
}

// Empty pieces are kept except after a final delimiter: "a,,b," gives "a", "" and "b". Empty text
// gives no pieces.
std::vector<std::string> split(const std::string& text, char delimiter) {
  std::vector<std::string> pieces;
  std::istringstream in(text);
  std::string piece;
  while (std::getline(in, piece, delimiter)) pieces.push_back(piece);
  return pieces;
}

bool starts_with(const std::string& text, const std::string& prefix) {
  return text.size() >= prefix.size() && text.compare(0, prefix.size(), prefix) == 0;
}

bool ends_with(const std::string& text, const std::string& suffix) {
  // The size test must come first, or the subtraction would wrap for a suffix longer than the
  // text.
  return text.size() >= suffix.size() && text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// Removes one occurrence at most: "a.sig.sig" without ".sig" is "a.sig".
std::string strip_suffix(const std::string& text, const std::string& suffix) {
  return ends_with(text, suffix) ? text.substr(0, text.size() - suffix.size()) : text;
}

// Patterns come from outside (policies), so the match is a table over pattern and text positions
// rather than a recursion whose depth and time the pattern would decide. A "*" reached at the end
// of the text does not match.
bool wildcard_match(const char* pattern, const char* text) {
  const size_t n = std::strlen(pattern);
  const size_t m = std::strlen(text);
  // next[j]: the rest of the pattern after position i matches text from j on.
  std::vector<char> next(m + 1, 0), cur(m + 1, 0);
  // An empty rest of the pattern matches just the empty rest of the text. For "a*" on "abc" the
  // rows go from 0001 to 1110 for the "*", and the "a" then finds next[1] set, so it matches. On
  // "a" they go from 01 to 10, next[1] is 0, and the match fails.
  next[m] = 1;
  for (size_t i = n; i-- > 0;) {
    // After a swap cur holds an older row, and the inner loop does not write this entry.
    cur[m] = 0;
    char any_later = next[m];
    for (size_t j = m; j-- > 0;) {
      if (pattern[i] == '*') {
        // Gathers next[j] to next[m], so the "*" may take no characters or many without a loop of
        // its own.
        any_later = char(any_later | next[j]);
        cur[j] = any_later;
      } else {
        cur[j] = char((pattern[i] == '?' || pattern[i] == text[j]) && next[j + 1]);
      }
    }
    std::swap(cur, next);
  }
  return next[0] != 0;
}

void secure_wipe(void* area, unsigned length) {
  // Called through a pointer in writable data, so the compiler cannot prove the store dead.
  static void* (*volatile wipe)(void*, int, size_t) = std::memset;
  if (area) wipe(area, 0, length);
}

}  // namespace kesh
