// Platform messages to the console logger as single lines.
#pragma once

#include "common/syslog/ILogger.h"

// Formats at most 199 characters, turns line breaks into blanks and logs one line on the console
// logger. The format must be a literal: outside text goes in as a "%s" argument.
void CalSyslogLine(cc::syslog::Level level, const char* format, ...) __attribute__((format(printf, 2, 3)));
