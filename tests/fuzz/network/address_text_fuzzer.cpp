// Address and MAC texts come from the EEPROM, configuration and DHCP; frames come from the wire.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "network/common/util/FieldbusUtil.h"
#include "network/common/util/IpAddress.h"
#include "network/ll/netpkt/NetPkt.h"

using namespace fieldbus::common::util;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);

  std::vector<unsigned char> bytes;
  const bool parsed = IpAddress::PToN(text, bytes);
  // The result and the byte count must agree: true goes with 4 bytes (IPv4) or 16 (IPv6), false
  // with any other count.
  if (parsed != (bytes.size() == 4 || bytes.size() == 16)) std::abort();
  const IpAddress address(text);
  // This holds for text that PToN refused too: every address has to report one of the two
  // families.
  if (!address.isV4() && !address.isV6()) std::abort();
  IpAddress::uncompressIPv6(text);
  // An address and a mask as "address/mask", as a configuration gives them, and every question asked
  // of the pair.
  const size_t slash = text.find('/');
  const IpAddress mask(slash == std::string::npos ? text : text.substr(slash + 1));
  const IpNetAddress net(slash == std::string::npos ? address : IpAddress(text.substr(0, slash)), mask);
  net.getBroadcastAddress();
  net.getNetworkAddress();
  if (net.isValid() && net.hasFullMask() && (net.isNetworkAddress() || net.isBroadcastAddress())) (void)address.isValid();
  uint32_t word = 0;
  for (size_t i = 0; i < bytes.size() && i < 4; ++i) word = word << 8 | bytes[i];
  (void)FieldbusUtil::toIpString(word, size % 2);
  std::string fqdn = text;
  setFQDNHost(fqdn, text.substr(0, size / 2));
  setFQDNDomain(fqdn, text.substr(size / 2));

  unsigned char mac[6];
  FieldbusUtil::sscanMac(text, mac);
  toEthAddr(text);

  // Small buffers, so that even short names reach the size limits passed along.
  char host[8];
  char domain[8];
  FieldbusUtil::splitFQDN(text, host, sizeof host, domain, sizeof domain);

  std::vector<uint8_t> frame(data, data + size);
  fieldbus::ll::netpkt::NetPktWithoutMemory packet;
  // An accepted frame's payload must end exactly where the frame does: starting at byte 14 of 60,
  // it has to be 46 long.
  if (packet.assignFrame(frame.data(), static_cast<uint32_t>(frame.size()), 0, 0) &&
      packet.payload() + packet.payloadSize() != frame.data() + frame.size()) {
    std::abort();
  }
  return 0;
}
