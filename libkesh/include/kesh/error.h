// Failures and log lines of the security library. A failure is logged at level 0 and then thrown
// with the same text, prefixed with the source file's base name and line.
#pragma once

#include <exception>
#include <functional>
#include <memory>
#include <string>

#define KESH_PRINTF(fmt_index, first_arg) __attribute__((format(printf, fmt_index, first_arg)))

namespace kesh {

enum log_msg_type : unsigned char {
  LOG_ERROR = 0,
  LOG_WARNING = 1,
  LOG_INFO = 2,
  LOG_DEBUG = 3,
  LOG_ALWAYS = 4,  // delivered at any threshold; the application's trigger of persistent logging
};

class error : public std::exception {
 public:
  error(const char* text, int code);
  error(int code, const char* file, int line, const char* format, ...) KESH_PRINTF(5, 6);
  error(const char* file, int line, const char* format, ...) KESH_PRINTF(4, 5);
  ~error() override;
  const char* what() const noexcept override;
  int code() const { return m_code; }

 private:
  std::string m_message;
  int m_code;
};

using log_sink = std::function<void(std::shared_ptr<void> context, log_msg_type level, const char* line)>;

// Installs the one sink of the program; a second call is refused (reported to the new sink).
void set_logger(std::shared_ptr<void> context, log_sink sink, log_msg_type threshold);

// True when the marker file "/flash0/keystore/<name>" exists; tested once per name and run.
bool debug(const char* name);

namespace lib {

// 0 for 0; any other mbedTLS result is logged and thrown with its code.
int throw_mbedtls_error(int code, const char* file, int line);

// Logs the formatted line at level 0 and throws it.
[[noreturn]] void fail(const char* file, int line, const char* format, ...) KESH_PRINTF(3, 4);

// The part of a source path after its last "/" or "\".
const char* base_name(const char* path);

}  // namespace lib
}  // namespace kesh

void kesh_log_message(int level, const char* file, int line, const char* format, ...) KESH_PRINTF(4, 5);

#define KESH_LOG(level, ...) ::kesh_log_message((level), __FILE__, __LINE__, __VA_ARGS__)
#define KESH_FAIL(...) ::kesh::lib::fail(__FILE__, __LINE__, __VA_ARGS__)
#define KESH_MBEDTLS(call) ::kesh::lib::throw_mbedtls_error((call), __FILE__, __LINE__)
