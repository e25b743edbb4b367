// Fallback mode: the Ethernet link, the TCP/IP kit and the update session server, pass after pass;
// the boot announcement and its acknowledgement; the clean-up before the hand-off.
#include "fallback_road.h"

#include <cerrno>
#include <memory>
#include <stdexcept>

#include "console.h"
#include "network/common/util/FieldbusUtil.h"
#include "networking_thread.h"
#include "tesral_session.h"
#include "xnet/xnet.h"

namespace quarn {

std::string mac0Text;

// A link that cannot be brought up (no PHY answers) costs the card its network, not its flash boot:
// fallback mode then reports that it cannot start.
Recovery::Recovery(std::shared_ptr<cc::syslog::ILogger> logger) : tcpIpStack("X0", std::move(logger)) {
  openLink();
}

void Recovery::openLink() {
  try {
    linkUp = startEthLink(tcpIpStack);
  } catch (const std::exception& e) {
    logWithPrefix(kPrefix, "%s", e.what());
    linkUp = false;
  }
}

void Recovery::checkValid() const {
  if (invalid) throw std::runtime_error("Recovery class is invalid state! recreate object after cleanup!");
}

bool Recovery::start(FallbackReason& reason, XFS_volume_mount_status_s& mountStatus) {
  checkValid();
  if (!linkUp) {
    print_syncro("Failed to start eth link, unable to continue with starting fallback mode...\r\n");
    return false;
  }
  const FallbackReason r = reason == FallbackReason::ProductionTest ? FallbackReason::Unspecified : reason;
  for (int failed = 0; failed < kMaxFailedPasses; ++failed) {
    logWithPrefix(kPrefix, "Starting fallback mode...");
    logWithPrefix(kPrefix, "Setting up networking...");
    auto networking = std::make_unique<NetworkingThread>(tcpIpStack);
    try {
      networking->startAndWaitTillInitialized(r);
    } catch (const std::exception& e) {
      logWithPrefix(kPrefix, "Exception from networking thread startup! %s", e.what());
      networking.reset();
      endPass();
      return false;
    }
    uint16_t result = 0;
    const int s = xnet_socket(XNET_AF_INET, XNET_SOCK_STREAM, 0);
    if (s == -1) {
      print_syncro("socket creation failed with error %d\r\n", errno);
      print_syncro("Creating tesral socket failed\r\n");
    } else {
      print_syncro("Socket successfully created..\r\n");
      xnet_sockaddr_in any{};
      any.sin_family = XNET_AF_INET;
      any.sin_port = xnet_htons(kTesralPort);
      any.sin_addr = XNET_INADDR_ANY;
      if (xnet_bind(s, &any, sizeof any) != 0) {
        print_syncro("socket bind failed with error %d\r\n", errno);
        xnet_close(s);
        print_syncro("Creating tesral socket failed\r\n");
      } else if (print_syncro("Socket successfully bound..\r\n"), xnet_listen(s, 1) != 0) {
        print_syncro("Listen failed with error %d\r\n", errno);
        xnet_close(s);
        print_syncro("Creating tesral socket failed\r\n");
      } else {
        print_syncro("Server started listening..\r\n");
        try {
          result = processTesralData(s, mountStatus);
          if ((result & 0xFF) == 0) print_syncro("Client tesral connection processing failed\r\n");
        } catch (const std::exception& e) {
          logWithPrefix(kPrefix, "Exception when processing tesral connection: %s", e.what());
          result = 0;
        }
        if (s != 0 && xnet_close(s) != 0) print_syncro("closing tesral socket failed with error %d\r\n", errno);
      }
    }
    networking.reset();
    endPass();
    if (result & 0xFF) return (result >> 8) != 0;
    if (!linkUp) return false;
  }
  logWithPrefix(kPrefix, "Fallback mode failed %d times in a row, giving up", kMaxFailedPasses);
  return false;
}

// A stack left running refuses the next pass's start, and stopping it closes the link: each pass
// leaves the stack as construction did, link open and kit stopped.
void Recovery::endPass() {
  stopTcpIpStack(tcpIpStack);
  openLink();
}

void Recovery::sendBootUpIndication() {
  checkValid();
  if (!linkUp) return;
  logWithPrefix(kPrefix, "Sending boot up indication...");
  tcpIpStack.requestMagicPacket();
}

bool Recovery::bootAckReceived() {
  checkValid();
  return linkUp && tcpIpStack.lookForMagicPkt();
}

void Recovery::cleanup() {
  checkValid();
  if (linkUp) stopTcpIpStack(tcpIpStack);
  invalid = true;
}

bool startEthLink(fieldbus::tl::tcpip::facade::TcpIpStack& stack) {
  cal::eth::eth_addr mac = {0x00, 0x00, 0x1B, 0x00, 0x00, 0x01};
  if (!mac0Text.empty()) {
    logWithPrefix(kPrefix, "Setting mac from eeprom");
    mac = fieldbus::common::util::toEthAddr(mac0Text);
  } else {
    logWithPrefix(kPrefix, "Setting default mac!");
  }
  if (!stack.initializeEthLink(mac)) throw std::runtime_error("Create startupTcpIpStack failed!");
  return true;
}

void stopTcpIpStack(fieldbus::tl::tcpip::facade::TcpIpStack& stack) {
  logWithPrefix(kPrefix, "Stopping tcpIpStack");
  try {
    stack.stopTcpIp();
  } catch (const std::exception& e) {
    logWithPrefix(kPrefix, "Exception tcpIpStack stop! %s", e.what());
  }
}

}  // namespace quarn
