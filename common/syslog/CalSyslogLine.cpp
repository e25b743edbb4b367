/*
 * Formats a printf-style message into a stack buffer and hands it to the console logger as one
 * line.
 */
#include "common/syslog/CalSyslogLine.h"

#include <cstdarg>
#include <cstdio>

#include "common/syslog/Loggers.h"

void CalSyslogLine(cc::syslog::Level level, const char* format, ...) {
  cc::syslog::CallbackLogger& logger = cc::syslog::consoleLogger();
  // Checked first, so a message below the logger's level costs no formatting.
  if (logger.getLevel() > level) return;
  char text[200];
  va_list args;
  va_start(args, format);
  const int n = std::vsnprintf(text, sizeof text, format, args);
  va_end(args);
  if (n < 0) return;
  for (char* c = text; *c != '\0'; ++c) {
    if (*c == '\r' || *c == '\n') *c = ' ';
  }
  logger.logAt(level) << static_cast<const char*>(text);
}
