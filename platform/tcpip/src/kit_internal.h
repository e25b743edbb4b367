// Shared between the kit's own parts.
#pragma once

#include <cstddef>
#include <vector>

#include "xnet/xnet_port.h"

struct netif;
struct xnet_netif;

namespace xnet {

// Gives back every kernel object lwIP made (or only forgets them when the boot that made them is
// gone) and starts a new generation of per-task semaphores.
void sysRelease(bool kernelObjectsAlive);
size_t sysObjectsInUse();
std::vector<xnet_port::TaskHandle> sysTasks();

// The network buffers' data blocks: attached to every buffer at the start (false when the program
// has too few), given back at the stop and at a new boot.
bool netbufsAttach();
void netbufsRelease();

// lwIP's core lock (the kit's internal lock) for a scope.
struct CoreLock {
  CoreLock() { xnet_lock(); }
  ~CoreLock() { xnet_unlock(); }
  CoreLock(const CoreLock&) = delete;
  CoreLock& operator=(const CoreLock&) = delete;
};

constexpr size_t kMaxInterfaces = 4;
constexpr size_t kNetbufCount = 255 + 255 + 110;

// Interfaces: lwIP's netif of a record and back, the host name mDNS gives it; all removed at the
// stop, all forgotten at a new boot.
netif* lwipNetif(xnet_netif* ni);
xnet_netif* recordOf(netif* n);
char* netifHostName(netif* n);
void netifsRemoveAll();
void netifsForget();

// mDNS: started on an interface (module request 8), taken off one, told of a new address,
// forgotten at the stop.
int mdnsStart(xnet_netif* ni);
void mdnsRemoveNetif(netif* n);
void mdnsAddressChanged(netif* n);
void mdnsForget();

// The DHCP client of an interface taken off, and every client forgotten at the stop.
void dhcpRemove(xnet_netif* ni);
void dhcpForget();

// lwIP's own state back to what it was before the first start.
void restoreStackState();

}  // namespace xnet
