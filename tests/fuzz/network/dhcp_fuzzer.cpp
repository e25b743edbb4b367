// A DHCP server's offer and acknowledgement, as the kit's client receives them from anyone on the
// link: the options walked, the offer taken, the acknowledgement compared with it.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "dhcp_message.h"

using namespace xnet::dhcp;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The first two bytes split the input into the offer and the acknowledgement.
  if (size < 2) return 0;
  const size_t split = std::min(size - 2, size_t(data[0]) << 8 | data[1]);
  std::vector<uint8_t> offer(data + 2, data + 2 + split), ack(data + 2 + split, data + size);
  static xnet_netif ni = [] {
    xnet_netif n{};
    const uint8_t wanted[] = {1, 3, 6, 12, 15, 51, 58, 59};
    std::memcpy(n.dhcp_options, wanted, sizeof wanted);
    n.dhcp_option_count = sizeof wanted;
    return n;
  }();
  Client c;
  c.ni = &ni;
  std::vector<Option> offered, acknowledged;
  uint8_t type = 0;
  if (!serverMessage(offer, offered, type) || !takeOffer(c, offered)) return 0;
  if (serverMessage(ack, acknowledged, type)) (void)compareAck(c, acknowledged);
  for (const std::string* name : {&c.host, &c.domain}) (void)plainHostName(*name);
  return 0;
}
