// The console's locked print routine, the persistent log, and the sinks of the logger and the
// security library.
#include "console.h"

#include <boost/core/demangle.hpp>

#include <cstdarg>
#include <cstdio>
#include <string>
#include <typeinfo>

#include "bsp_cpu.h"
#include "cal/console/CalConsole.h"
#include "cal/fs/CalFile.h"
#include "common/syslog/Loggers.h"

// While this is null, print_syncro drops its text and returns 0.
MutexHandle printMutex = nullptr;
bool persistentLogging = false;

namespace {

// Appends one line to the persistent log, unless the log has reached its cap.
void appendPersistent(const char* line) {
  stat_TFS st;
  const bool exists = CalStat(quarn::kPersistentLog, &st) == 0;
  if (exists && long(st.st_size) >= quarn::kPersistentLogCap) return;
  file_TFS* f = CalFopen(quarn::kPersistentLog, "a");
  if (!f) return;
  std::string text(line);
  // A line that would bring the file to the cap is replaced by the notice: at 65500 bytes, 40
  // characters and a newline would make 65541, past 65536.
  if (exists && long(st.st_size + text.size() + 1) >= quarn::kPersistentLogCap)
    text = "KESH INFO persistent log full, further lines are not kept";
  text += "\n";
  CalFwrite(text.data(), 1, text.size(), f);
  CalFflush(f);
  CalFclose(f);
}

}  // namespace

int print_syncro(const char* format, ...) {
  // Only the core whose low four MPIDR bits are 0 prints; on another core the text is dropped
  // without waiting for the lock.
  if (!printMutex || (BSP_ReadMpidr() & 0xF) != 0) return 0;
  const CalError locked = mutexLock(printMutex);
  if (locked != 0) return 0;
  va_list ap;
  va_start(ap, format);
  const int n = cal::console::consoleVprintf(format, ap);
  va_end(ap);
  mutexUnlock(printMutex);
  return n < 0 ? 0 : n;
}

void logWithPrefix(const char* prefix, const char* format, ...) {
  char text[1024];
  va_list ap;
  va_start(ap, format);
  // Longer messages are cut to 1023 characters.
  std::vsnprintf(text, sizeof text, format, ap);
  va_end(ap);
  // The finished text goes in as an argument, so a percent sign in it is not taken as a format
  // again.
  print_syncro("%s%s\r\n", prefix, text);
}

void kesh_log(std::shared_ptr<void>, kesh::log_msg_type level, const char* text) {
  // This level is a switch rather than a message to keep: the first one turns the flash log on and
  // is printed, later ones do nothing.
  if (level == kesh::LOG_ALWAYS) {
    if (!persistentLogging) {
      persistentLogging = true;
      print_syncro("%strigger persistent logging%s", text, "\r\n");
    }
    return;
  }
  print_syncro("%s%s", text, "\r\n");
  // The table below has three entries, so the levels up to LOG_INFO must be numbered 0 to 2 for
  // the lookup to stay inside it.
  if (!persistentLogging || level > kesh::LOG_INFO) return;
  static const char* const kinds[] = {"KESH ERROR ", "KESH WARNING ", "KESH INFO "};
  char line[1100];
  std::snprintf(line, sizeof line, "%s%s", kinds[level], text);
  if (*text) appendPersistent(line);
}

void logException(const std::exception& e) {
  const char* raw = typeid(e).name();
  if (*raw == '*') ++raw;
  const std::string type = boost::core::demangle(raw);
  const std::string line = "call stack: " + type + ", what: '" + e.what() + "'";
  logWithPrefix(quarn::kPrefix, "%s", line.c_str());
  try {
    // Returns quietly when nothing is nested. Otherwise the recursion prints from the outermost
    // exception to the innermost.
    std::rethrow_if_nested(e);
  } catch (const std::exception& nested) {
    logException(nested);
  } catch (...) {
    // The nested object has no usable type here, so the line carries the type of the exception
    // around it.
    logWithPrefix(quarn::kPrefix, "%s", ("call stack: " + type + ", what: 'non std::exception'").c_str());
  }
}

namespace quarn {

bool consoleLoggerReady = false;

std::shared_ptr<cc::syslog::ILogger> installConsoleLogger() {
  cc::syslog::CallbackLogger& logger = cc::syslog::consoleLogger();
  logger.setCallback([](const std::string& line) { print_syncro("%s\r\n", line.c_str()); });
  consoleLoggerReady = true;
  return std::shared_ptr<cc::syslog::ILogger>(&logger, [](cc::syslog::ILogger*) {});
}

}  // namespace quarn
