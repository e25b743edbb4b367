// The application's console: one locked print routine and the sinks on top of it.
#pragma once

#include <exception>
#include <memory>

#include "cal/kernel/CalKernel.h"
#include "common/syslog/ILogger.h"
#include "kesh/error.h"

extern MutexHandle printMutex;
extern bool persistentLogging;

int print_syncro(const char* format, ...) __attribute__((format(printf, 1, 2)));
void logWithPrefix(const char* prefix, const char* format, ...) __attribute__((format(printf, 2, 3)));
void kesh_log(std::shared_ptr<void> context, kesh::log_msg_type level, const char* text);
void logException(const std::exception& e);

namespace quarn {
extern bool consoleLoggerReady;
// Gives the console logger its line printer (each line and "\r\n" through print_syncro) and
// answers a share of it that never deletes it.
std::shared_ptr<cc::syslog::ILogger> installConsoleLogger();
constexpr const char* kPrefix = "QUARN - ";
constexpr const char* kPersistentLog = "/flash0/logs/quarn.log";
// Past this size the persistent log takes no more lines, so it never fills flash0.
constexpr long kPersistentLogCap = 64 * 1024;
}  // namespace quarn
