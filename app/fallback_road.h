// Fallback mode: the TCP/IP kit with link-local addressing and mDNS, and the update session server
// on port 2020, pass after pass until a pass ends normally. Also the raw boot announcement and the
// acknowledgement check of the normal road, and the clean-up before the hand-off.
#pragma once

#include <string>

#include "cal/fs/CalVolumes.h"
#include "fallback_reason.h"
#include "network/tl/tcpip/facade/TcpIpStack.h"

namespace quarn {

// The Mac0 text start-up read from the control EEPROM (empty when none).
extern std::string mac0Text;

class IRecovery {
 public:
  virtual bool start(FallbackReason& reason, XFS_volume_mount_status_s& mountStatus) = 0;
  virtual void sendBootUpIndication() = 0;
  virtual bool bootAckReceived() = 0;
  virtual void cleanup() = 0;

 protected:
  ~IRecovery() = default;
};

class Recovery : public IRecovery {
 public:
  // Passes in a row that end abnormally before fallback mode gives up (as if no client came), so
  // that a persistent failure leads back to the flash boot instead of a loop.
  static constexpr int kMaxFailedPasses = 10;

  explicit Recovery(std::shared_ptr<cc::syslog::ILogger> logger);
  virtual ~Recovery() = default;

  // True when a client was served during the last pass of the session server.
  bool start(FallbackReason& reason, XFS_volume_mount_status_s& mountStatus) override;
  void sendBootUpIndication() override;
  bool bootAckReceived() override;
  void cleanup() override;

  fieldbus::tl::tcpip::facade::TcpIpStack& stack() { return tcpIpStack; }

 private:
  void checkValid() const;
  void endPass();
  void openLink();

  fieldbus::tl::tcpip::facade::TcpIpStack tcpIpStack;
  bool linkUp = false;
  bool invalid = false;
};

// The link up with the card's MAC address (Mac0, or 00:00:1B:00:00:01); throws when it fails.
bool startEthLink(fieldbus::tl::tcpip::facade::TcpIpStack& stack);
void stopTcpIpStack(fieldbus::tl::tcpip::facade::TcpIpStack& stack);

}  // namespace quarn
