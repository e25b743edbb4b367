// The kit's module (start, stop, the internal lock, the host name) over lwIP's core thread.
#include <atomic>
#include <cstring>
#include <string>

#include "kit_internal.h"
#include "xnet/xnet.h"
#include "xnet/xnet_netif.h"
#include "xnet/xnet_port.h"

extern "C" {
#include "lwip/apps/mdns.h"
#include "lwip/tcpip.h"
}

namespace {

constexpr size_t kHostNameMax = 255;

std::atomic<bool> g_running{false};
xnet_port::MutHandle g_internal = nullptr;  // "tcpintrn"
xnet_port::SemHandle g_shutdownDone = nullptr;
xnet_port::SemHandle g_event = nullptr;
// Posted by the stack's thread once it runs; kept until the stop, as the thread may still be inside
// the post when the starter wakes.
xnet_port::SemHandle g_started = nullptr;
std::string g_hostName;
uint64_t g_random = 0;

void started(void *done) { xnet_port::semPost(done); }

// Runs on the stack's thread as its last work: it says so and never comes back.
void park(void *) {
  UNLOCK_TCPIP_CORE();
  xnet_port::semPost(g_shutdownDone);
  for (;;) xnet_port::taskSleep(-1);
}

}  // namespace

namespace xnet {
void closeAllSockets();
}

extern "C" {

int netModule(int request, void *arg) {
  if (request == XNET_MODULE_MDNS) return g_running ? xnet::mdnsStart(static_cast<xnet_netif *>(arg)) : -1;
  if (request != XNET_MODULE_START) return -1;
  if (g_running) return 0;
  xnet_port::kernelInit();
  g_internal = xnet_port::mutCreate("tcpintrn");
  g_shutdownDone = xnet_port::semCreate("ShutDown Done", 0, 0);
  g_event = xnet_port::semCreate("tcpevent", 0, 0);
  if (!g_internal || !g_shutdownDone || !g_event || !xnet::netbufsAttach()) {
    xnet::netbufsRelease();
    xnet_port::mutDelete(&g_internal);
    xnet_port::semDelete(&g_shutdownDone);
    xnet_port::semDelete(&g_event);
    return -1;
  }
  if (g_random == 0) g_random = xnet_port::getOsTickCount() * 0x9E3779B97F4A7C15ull + 0x5DEECE66Dull;
  g_started = xnet_port::semCreate("tcpip start", 0, 0);
  if (!g_started) return -1;
  tcpip_init(started, g_started);
  xnet_port::semPend(g_started, xnet_port::kWaitForever);
  LOCK_TCPIP_CORE();
  mdns_resp_init();
  UNLOCK_TCPIP_CORE();
  g_running = true;
  return 0;
}

int xnet_shutdown(void) {
  if (!g_running) return -1;
  xnet::closeAllSockets();
  xnet::netifsRemoveAll();
  xnet::mdnsForget();
  xnet::dhcpForget();
  if (tcpip_callback(park, nullptr) == ERR_OK) xnet_port::semPend(g_shutdownDone, xnet_port::kWaitForever);
  for (xnet_port::TaskHandle t : xnet::sysTasks()) xnet_port::taskDelete(&t);
  g_running = false;
  xnet::netbufsRelease();
  xnet::sysRelease(true);
  xnet::restoreStackState();
  xnet_port::mutDelete(&g_internal);
  xnet_port::semDelete(&g_shutdownDone);
  xnet_port::semDelete(&g_event);
  xnet_port::semDelete(&g_started);
  return 0;
}

int xnet_running(void) { return g_running ? 1 : 0; }

int xnet_objects_in_use(void) {
  return int(xnet::sysObjectsInUse()) + (g_internal ? 1 : 0) + (g_shutdownDone ? 1 : 0) + (g_event ? 1 : 0) +
         (g_started ? 1 : 0);
}

int xnet_tasks_in_use(void) { return int(xnet::sysTasks().size()); }

void xnet_lock(void) {
  if (g_internal) xnet_port::mutPend(g_internal, xnet_port::kWaitForever, 0);
}

void xnet_unlock(void) {
  if (g_internal) xnet_port::mutPost(g_internal);
}

int xnet_set_hostname(const char *name) {
  if (!name || std::strlen(name) >= kHostNameMax) return -1;
  g_hostName = name;
  return 0;
}

const char *xnet_hostname(void) { return g_hostName.c_str(); }

void xnet_reset(void) {
  g_running = false;
  xnet::netifsForget();
  xnet::mdnsForget();
  xnet::dhcpForget();
  // The blocks are the program's memory, which outlives the boot in this process: give them back.
  xnet::netbufsRelease();
  xnet::sysRelease(false);
  xnet::restoreStackState();
  g_internal = g_shutdownDone = g_event = g_started = nullptr;
  g_hostName.clear();
}

// xorshift64*: addresses, ports and sequence numbers of the stack, seeded from the clock.
unsigned xnet_random(void) {
  g_random ^= g_random >> 12;
  g_random ^= g_random << 25;
  g_random ^= g_random >> 27;
  return unsigned((g_random * 0x2545F4914F6CDD1Dull) >> 32);
}

void xnet_assert_failed(const char *file, int line) { xnet_port::AssertError(line, file); }

}  // extern "C"
