// The networking thread of fallback mode: the TCP/IP kit with link-local addressing, the mDNS
// service and its TXT record, and the polling of the network interface.
#include "networking_thread.h"

#include <map>
#include <stdexcept>
#include <system_error>

#include "console.h"
#include "product_info.h"
#include "worker_thread.h"

namespace quarn {

namespace {
constexpr uint8_t kPublishedGroup = 2;
}

NetworkingThread::NetworkingThread(fieldbus::tl::tcpip::facade::TcpIpStack& s)
    : syslog(std::make_unique<cc::syslog::Syslog>(std::make_unique<cc::syslog::DummySyslogSettings>())), stack(s) {
  // The count starts at 0, so the first wait blocks until the thread signals.
  const CalError e = semaphoreCreate(&semaphore, 0, "QuarnNetworkingThreadSemaphore");
  if (e != CAL_OK) throw std::system_error(int(e), std::system_category(), "failed to create semaphore");
}

std::vector<std::pair<unsigned long, std::string>> NetworkingThread::publishedItems() {
  std::map<unsigned long, InfoElem> items;
  try {
    loadMetaData(items);
  } catch (const std::runtime_error& e) {
    logWithPrefix(kPrefix, "Following error occured while trying to load data from EEPROM - %s", e.what());
    // Drops what the stored documents had already added before the throw, so the network starts
    // with nothing published rather than a partial set.
    items.clear();
  }
  std::vector<std::pair<unsigned long, std::string>> published;
  for (const auto& [code, item] : items) {
    for (uint8_t group : item.groups) {
      if (group == kPublishedGroup) {
        published.emplace_back(code, item.value);
        // An item that lists group 2 twice is published once.
        break;
      }
    }
  }
  return published;
}

void NetworkingThread::startAndWaitTillInitialized(FallbackReason r) {
  // Stored before the thread exists, because run() reads it without waiting.
  reason = r;
  const CalError created = threadCreateExt(&thread, threadRun, this, "Networking Thread", 3, 16384);
  if (created != CAL_OK) throw std::system_error(int(created), std::system_category(), "failed to create thread");
  logWithPrefix(kPrefix, "Waiting for network to initialize...");
  const CalError waited = semaphoreWait(semaphore, kStartWaitMs);
  if (waited == CAL_ERR_TIMEOUT)
    throw std::system_error(int(waited), std::system_category(), "Timeout while waiting for network to initialize!");
  if (waited != CAL_OK) throw std::system_error(int(waited), std::system_category(), "Failed to acquire semaphore!");
  // A failed start signals too, so a successful wait alone does not prove the network is up.
  if (!initialized) throw std::runtime_error("Failed to initialize network!");
  logWithPrefix(kPrefix, "network initialization done!");
}

void NetworkingThread::signal() {
  const CalError e = semaphoreSignal(semaphore);
  if (e != CAL_OK) throw std::system_error(int(e), std::system_category(), "Failed to signal semaphore!");
}

void NetworkingThread::threadRun(void* self) {
  static_cast<NetworkingThread*>(self)->run();
}

void NetworkingThread::run() {
  try {
    const auto published = publishedItems();
    bool started = false;
    try {
      started = stack.startTcpIp(kDefaultHost, {}, true, published, std::to_string(int32_t(reason)));
    } catch (const std::exception& e) {
      // A start that failed says so at once: the waiting task is not kept for the full 10 s.
      logWithPrefix(kPrefix, "%s", e.what());
    }
    if (!started) {
      logWithPrefix(kPrefix, "failed to start network!");
      signal();
      return;
    }
    logWithPrefix(kPrefix, "Network started");
    // Set before the signal: the woken task tests this flag at once and would report a failure if
    // it were still false.
    initialized = true;
    signal();
    while (!stop) {
      stack.poll(kFramesPerPoll);
      threadSleep(1);
    }
    logWithPrefix(kPrefix, "NetworkingThread stopped");
    signal();
  } catch (const std::exception& e) {
    logWithPrefix(kPrefix, "Thread run failed %s", e.what());
  }
}

NetworkingThread::~NetworkingThread() {
  stop = true;
  endWorkerThread("NetworkingThread", semaphore, thread, kStopWaitMs);
}

}  // namespace quarn
