// The TCP/IP kit's operating-system port on the platform layer (kernel services, timers, log
// system): the entry points of xnet/xnet_port.h, and the logger they write to.
#pragma once

#include <memory>

#include "common/syslog/ILogger.h"
#include "xnet/xnet_port.h"

namespace xnet_port {

// The port's logger (the kit adapter sets it); empty until then.
void setTcpipPortLog(std::shared_ptr<cc::syslog::ILogger> logger);

// The kit's default account password: never used (no account service is enabled), one setting.
constexpr const char* kDefaultPassword = "tcpip17";

}  // namespace xnet_port
