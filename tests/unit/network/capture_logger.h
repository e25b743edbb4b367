// A logger that keeps the lines it is given, for tests that check what was reported.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/syslog/Loggers.h"

class CaptureLogger {
 public:
  CaptureLogger() : logger_(std::make_shared<cc::syslog::CallbackLogger>()) {
    logger_->setCallback([this](const std::string& line) {
      std::lock_guard<std::mutex> lock(mutex_);
      lines_.push_back(line);
    });
  }
  ~CaptureLogger() { logger_->setCallback(nullptr); }

  std::shared_ptr<cc::syslog::ILogger> logger() const { return logger_; }
  std::vector<std::string> lines() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return lines_;
  }

 private:
  std::shared_ptr<cc::syslog::CallbackLogger> logger_;
  mutable std::mutex mutex_;
  std::vector<std::string> lines_;
};
