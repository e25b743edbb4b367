// Frames from the wire checked for the service tool's acknowledgement, by the raw check that reads
// them before the TCP/IP kit does.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "network/tl/tcpip/NetworkInterface/NetworkInterfaceRaw.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // A copy of the frame's own size, so that a read past it is caught.
  const std::vector<uint8_t> frame(data, data + size);
  (void)fieldbus::tl::tcpip::NetworkInterface::NetworkInterfaceRaw::isBootAck(frame.data(), uint32_t(frame.size()));
  return 0;
}
