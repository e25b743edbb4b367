// One networking session: a thread that starts the TCP/IP kit with link-local addressing and the
// device's mDNS service, then polls the network interface until the object is destroyed.
#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "cal/kernel/CalKernel.h"
#include "common/syslog/Syslog.h"
#include "fallback_reason.h"
#include "network/tl/tcpip/facade/TcpIpStack.h"

namespace quarn {

class NetworkingThread {
 public:
  static constexpr const char* kDefaultHost = "ControlCardQuarn";
  static constexpr uint32_t kStartWaitMs = 10000;
  static constexpr uint32_t kStopWaitMs = 1000;
  static constexpr unsigned char kFramesPerPoll = 16;

  explicit NetworkingThread(fieldbus::tl::tcpip::facade::TcpIpStack& stack);
  ~NetworkingThread();
  NetworkingThread(const NetworkingThread&) = delete;
  NetworkingThread& operator=(const NetworkingThread&) = delete;

  // Returns once the network is up; throws std::system_error or std::runtime_error otherwise.
  void startAndWaitTillInitialized(FallbackReason reason);
  static void threadRun(void* self);

  // The product information's items published over mDNS (group 2), by code.
  static std::vector<std::pair<unsigned long, std::string>> publishedItems();

 private:
  void run();
  void signal();

  ThreadHandle thread = nullptr;
  SemaphoreHandle semaphore = nullptr;
  std::unique_ptr<cc::syslog::Syslog> syslog;
  std::atomic<bool> initialized{false};
  std::atomic<bool> stop{false};
  fieldbus::tl::tcpip::facade::TcpIpStack& stack;
  FallbackReason reason = FallbackReason::ProductionTest;
};

}  // namespace quarn
