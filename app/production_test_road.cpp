// The production-test road: the boot server's beacon, the network boot over TLS, the flash as
// the fallback.
#include "production_test_road.h"

#include <stdexcept>
#include <system_error>

#include "console.h"
#include "fabric.h"
#include "fallback_road.h"
#include "flash_load.h"
#include "kesh/error.h"
#include "kesh/remote_boot.h"
#include "networking_thread.h"
#include "worker_thread.h"
#include "xil_io.h"

namespace quarn {

namespace {
constexpr uint32_t kGpioBank1Data = 0xE000A064;
constexpr uint32_t kMio46Bit = 1u << 14;
}  // namespace

int beaconPort(const std::string& payload) {
  const size_t bang = payload.find('!');
  if (bang == std::string::npos) return kBootServerPort;
  // Digits only, at most what a port can hold: a sign, a space or an overflow makes no port.
  long port = 0;
  for (size_t i = bang + 1; i < payload.size() && payload[i] >= '0' && payload[i] <= '9'; ++i) {
    port = port * 10 + (payload[i] - '0');
    if (port > 65535) return 0;
  }
  return int(port);
}

bool productionTestSelected() {
  return (Xil_In32(kGpioBank1Data) & kMio46Bit) == 0 || kesh::debug("netboot");
}

BootServerBeaconListener::BootServerBeaconListener() {
  const CalError e = semaphoreCreate(&semaphore, 0, "QuarnBootServerBeaconListenerSemaphore");
  if (e != CAL_OK) throw std::system_error(int(e), std::system_category(), "failed to create semaphore");
}

void BootServerBeaconListener::start() {
  const CalError e = threadCreateExt(&thread, threadRun, this, "BootServerBeaconListener Thread", 7, 16384);
  if (e != CAL_OK) throw std::system_error(int(e), std::system_category(), "failed to create thread");
}

void BootServerBeaconListener::threadRun(void* self) {
  static_cast<BootServerBeaconListener*>(self)->run();
}

void BootServerBeaconListener::run() {
  try {
    comm.listen(kBeaconPort);
    while (!stop) {
      std::string payload;
      try {
        payload = comm.receive();
      } catch (const kesh::error& e) {
        logWithPrefix(kPrefix, "Exception while receiving notification: %s", e.what());
        if (stop) break;
        threadSleep(500);
        continue;
      }
      const std::string from = comm.peer_host();
      logWithPrefix(kPrefix, "QUARN - Boot server notification '%s' from '%s'", payload.c_str(), from.c_str());
      const int port = beaconPort(payload);
      if (port == 0) {
        logWithPrefix(kPrefix, "Notification without a valid port ignored");
        continue;
      }
      host_ = from;
      port_ = port;
      found_ = true;
      break;
    }
    logWithPrefix(kPrefix, " BootServerBeaconListener stopped");
    const CalError e = semaphoreSignal(semaphore);
    if (e != CAL_OK) throw std::system_error(int(e), std::system_category(), "Failed to signal semaphore!");
  } catch (const std::exception& e) {
    logWithPrefix(kPrefix, "Thread run failed %s", e.what());
  }
  ended_ = true;
}

bool BootServerBeaconListener::awaitBeacon() {
  while (!found_ && !ended_) threadSleep(500);
  return found_;
}

BootServerBeaconListener::~BootServerBeaconListener() {
  stop = true;
  comm.close_socket();
  comm.disconnect();
  endWorkerThread("BootServerBeaconListener", semaphore, thread, 1000);
}

void productionTestRoad(kesh::storage& bootKeystore, std::shared_ptr<cc::syslog::ILogger> consoleShare) {
  fieldbus::tl::tcpip::facade::TcpIpStack stack("X0", std::move(consoleShare));
  startEthLink(stack);
  logWithPrefix(kPrefix, "Production Test Boot Activated");
  unsigned long* entry = nullptr;
  bool booted = false;
  for (;;) {
    logWithPrefix(kPrefix, "Setting up networking...");
    {
      auto networking = std::make_unique<NetworkingThread>(stack);
      std::unique_ptr<BootServerBeaconListener> listener;
      bool networkUp = true;
      try {
        networking->startAndWaitTillInitialized(FallbackReason::ProductionTest);
      } catch (const std::exception& e) {
        logWithPrefix(kPrefix, "Exception from networking thread startup! %s", e.what());
        networkUp = false;
        booted = false;
      }
      if (networkUp) {
        listener = std::make_unique<BootServerBeaconListener>();
        listener->start();
        logWithPrefix(kPrefix, "Starting to listen for bootserver beacon");
        networkUp = listener->awaitBeacon();
        if (!networkUp) {
          logWithPrefix(kPrefix, "The beacon listener ended without a beacon");
          booted = false;
        }
      }
      if (networkUp) {
        logWithPrefix(kPrefix, "Finished listening");
        logWithPrefix(kPrefix, "Boot from network address %s:%d", listener->host().c_str(), listener->port());
        try {
          void* at = nullptr;
          booted = kesh::remote_boot(bootKeystore, listener->host().c_str(), listener->port(), &at,
                                     [](unsigned long* words, unsigned long count) {
                                       return FabricInit(reinterpret_cast<uint32_t*>(words), uint32_t(count));
                                     },
                                     {}) == 1;
          entry = static_cast<unsigned long*>(at);
        } catch (const kesh::error& e) {
          logWithPrefix(kPrefix, "Exception occured in kesh::remote_boot\n\t(%s)\r\n", e.what());
          booted = false;
        }
      }
      listener.reset();
      networking.reset();
      stopTcpIpStack(stack);
    }
    if (!booted) booted = loadImagesFromFlash(bootKeystore, entry, {});
    if (booted && validEntry(entry)) {
      handoff(entry);
    } else {
      if (!validEntry(entry)) logWithPrefix(kPrefix, "Cannot boot from address %p.\r\n\r\n", static_cast<void*>(entry));
      logWithPrefix(kPrefix, "Unable to boot from any media! Retrying.\r\n\r\n");
    }
    startEthLink(stack);
  }
}

}  // namespace quarn
