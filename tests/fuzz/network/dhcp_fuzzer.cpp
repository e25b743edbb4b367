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

// The first byte picks how the input makes the two messages. Even: two bytes split the rest into the
// offer and the acknowledgement. Odd: the acknowledgement is the offer with a few bytes changed (the
// next byte says how many, each a 16-bit position and a value to exclusive-or), so that most
// acknowledgements repeat their offer and the comparison is reached option by option.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 3) return 0;
  std::vector<uint8_t> offer, ack;
  if (data[0] & 1) {
    const size_t edits = std::min<size_t>(data[1] % 8, (size - 2) / 3);
    const uint8_t* edit = data + 2;
    offer.assign(edit + 3 * edits, data + size);
    ack = offer;
    for (size_t i = 0; i < edits && !ack.empty(); ++i, edit += 3)
      ack[size_t(edit[0] | edit[1] << 8) % ack.size()] ^= edit[2];
  } else {
    const size_t split = std::min(size - 3, size_t(data[1]) << 8 | data[2]);
    offer.assign(data + 3, data + 3 + split);
    ack.assign(data + 3 + split, data + size);
  }
  static xnet_netif ni = [] {
    xnet_netif n{};
    const uint8_t wanted[] = {1, 3, 6, 12, 15, 42, 51, 58, 59};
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
