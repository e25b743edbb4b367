// The production-test road: wait for a boot server's UDP beacon, boot from it over TLS, fall back
// to the flash images, and retry for ever.
#pragma once

#include <atomic>
#include <memory>
#include <string>

#include "cal/kernel/CalKernel.h"
#include "common/syslog/ILogger.h"
#include "kesh/comm.h"
#include "kesh/storage.h"

namespace quarn {

constexpr int kBeaconPort = 9951;
constexpr int kBootServerPort = 30002;

// The server's TLS port from a beacon's text: the number after the first "!" (no digits, or more
// than 65535: 0, which the listener ignores), or the default port without "!".
int beaconPort(const std::string& payload);

class BootServerBeaconListener {
 public:
  // Throws std::system_error when its semaphore cannot be made.
  BootServerBeaconListener();
  ~BootServerBeaconListener();
  BootServerBeaconListener(const BootServerBeaconListener&) = delete;
  BootServerBeaconListener& operator=(const BootServerBeaconListener&) = delete;

  void start();
  static void threadRun(void* self);

  // Until a beacon is taken (true) or the thread has ended without one (false).
  bool awaitBeacon();
  const std::string& host() const { return host_; }
  int port() const { return port_; }

 private:
  void run();

  SemaphoreHandle semaphore = nullptr;
  ThreadHandle thread = nullptr;
  std::string host_;
  int port_ = kBootServerPort;
  std::atomic<bool> found_{false};
  std::atomic<bool> ended_{false};
  std::atomic<bool> stop{false};
  kesh::udp_comm comm;
};

// Whether the strap (MIO 46 low) or the keystore's "netboot" marker asks for this road.
bool productionTestSelected();
// Never returns: it hands off to a firmware or keeps trying.
[[noreturn]] void productionTestRoad(kesh::storage& bootKeystore, std::shared_ptr<cc::syslog::ILogger> consoleShare);

}  // namespace quarn
