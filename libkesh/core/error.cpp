/*
 * Builds error and log texts with a "file(line): " prefix and passes log lines to one sink shared
 * by the process. Text is formatted into a fixed buffer and cut if too long. The throwing helpers
 * log first and then throw, so a failure shows up in the log even if the exception is swallowed.
 * Debug switches are files in the keystore folder, looked up once and then remembered.
 */
#include "kesh/error.h"

#include <mbedtls/error.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <map>

#include "core/fileapi.h"
#include "kesh/osa_process.h"

namespace kesh {
namespace {

constexpr size_t kLineSize = 1024;

KESH_PRINTF(4, 0)
void format_line(char (&buf)[kLineSize], const char* file, int line, const char* format, va_list args) {
  int n = std::snprintf(buf, sizeof buf, "%s(%d): ", lib::base_name(file), line);
  if (n < 0) {
    n = 0;
    buf[0] = '\0';
  }
  // snprintf returns the length it wanted, which can exceed the buffer, so the message is added
  // only if room is left. After an 11-character prefix it gets 1024 - 11 = 1013 bytes, terminator
  // included.
  if (static_cast<size_t>(n) < sizeof buf - 1) std::vsnprintf(buf + n, sizeof buf - n, format, args);
}

KESH_PRINTF(3, 0)
std::string prefixed(const char* file, int line, const char* format, va_list args) {
  char buf[kLineSize];
  format_line(buf, file, line, format, args);
  return buf;
}

struct sink_state {
  log_sink sink;
  std::shared_ptr<void> context;
  log_msg_type threshold = LOG_INFO;
};

// Created on first use, so code that logs during static initialisation still finds a constructed
// state.
sink_state& sink() {
  static sink_state s;
  return s;
}

// Without a sink the line is dropped. With the "debug" switch on, each line is passed on as
// LOG_WARNING, whatever level it came with.
void deliver(int level, const char* text) {
  if (debug("debug")) level = LOG_WARNING;
  sink_state& s = sink();
  if (s.sink && (level <= s.threshold || level == LOG_ALWAYS))
    s.sink(s.context, static_cast<log_msg_type>(level), text);
}

}  // namespace

error::error(const char* text, int code) : m_message(text ? text : ""), m_code(code) {}

error::error(int code, const char* file, int line, const char* format, ...) : m_code(code) {
  va_list args;
  va_start(args, format);
  m_message = prefixed(file, line, format, args);
  va_end(args);
}

error::error(const char* file, int line, const char* format, ...) : m_code(-1) {
  va_list args;
  va_start(args, format);
  m_message = prefixed(file, line, format, args);
  va_end(args);
}

error::~error() = default;

const char* error::what() const noexcept { return m_message.c_str(); }

void set_logger(std::shared_ptr<void> context, log_sink new_sink, log_msg_type threshold) {
  sink_state& s = sink();
  // The first sink stays for good; a later one is merely told so through its own callback.
  if (s.sink) {
    if (new_sink) new_sink(context, LOG_WARNING, "Logger already set, cannot capture");
    return;
  }
  s.sink = std::move(new_sink);
  s.context = std::move(context);
  s.threshold = threshold;
  if (debug("debug")) s.threshold = LOG_DEBUG;
}

// True if a file of that name exists in the keystore folder. The answer is cached, so adding or
// removing the file later has no effect. Since deliver calls this, logging from the lookup would
// recurse.
bool debug(const char* name) {
  if (!name) KESH_FAIL("Invalid debug-argument (null)");
  // The lock is never held across the file system, which may switch tasks.
  static mutex lock;
  static std::map<std::string, bool> cache;
  {
    lock_guard guard(lock);
    auto it = cache.find(name);
    if (it != cache.end()) return it->second;
  }
  const bool present = lib::fs::file_exists((std::string("/flash0/keystore/") + name).c_str());
  lock_guard guard(lock);
  // Another task may have stored the name meanwhile; emplace then keeps that entry and its value
  // is returned.
  return cache.emplace(name, present).first->second;
}

namespace lib {

const char* base_name(const char* path) {
  if (!path) return "";
  const char* base = path;
  for (const char* p = path; *p; ++p)
    if (*p == '/' || *p == '\\') base = p + 1;
  return base;
}

int throw_mbedtls_error(int code, const char* file, int line) {
  if (code == 0) return 0;
  char text[kLineSize];
  std::memset(text, 0, sizeof text);
  mbedtls_strerror(code, text, sizeof text - 1);
  if (text[0] == '\0') std::snprintf(text, sizeof text, "error %d", code);
  // Negative codes are shown as a minus sign and the magnitude in hex, so -16 reads "-10". The
  // unsigned subtraction also copes with the smallest int.
  if (code < 0)
    kesh_log_message(LOG_ERROR, file, line, "mbedtls: %s (-%x)", text, 0u - static_cast<unsigned>(code));
  else
    kesh_log_message(LOG_ERROR, file, line, "mbedtls: %s (%x)", text, static_cast<unsigned>(code));
  throw error(code, file, line, "mbedtls error: %s", text);
}

void fail(const char* file, int line, const char* format, ...) {
  char buf[kLineSize];
  va_list args;
  va_start(args, format);
  format_line(buf, file, line, format, args);
  va_end(args);
  deliver(LOG_ERROR, buf);
  // The exception copies the finished text and does not format it again, so a percent sign in it
  // is harmless.
  throw error(buf, -1);
}

}  // namespace lib
}  // namespace kesh

void kesh_log_message(int level, const char* file, int line, const char* format, ...) {
  char buf[kesh::kLineSize];
  va_list args;
  va_start(args, format);
  kesh::format_line(buf, file, line, format, args);
  va_end(args);
  kesh::deliver(level, buf);
}
