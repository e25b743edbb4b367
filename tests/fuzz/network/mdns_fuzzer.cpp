// mDNS messages from anyone on the link into the kit's responder, with the card's service
// published: each wrapped in UDP and IPv4 to the mDNS group (or to the card, as a one-shot query)
// and given to the kit through its interface input.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "kit_board.h"

namespace {

const uint8_t kGroupMac[6] = {0x01, 0x00, 0x5E, 0x00, 0x00, 0xFB};
const uint8_t kGroup[4] = {224, 0, 0, 251};

}  // namespace

// A sequence of messages: per message a flags byte (bit 0: to the card from port 40000, else to the
// group from port 5353), a 16-bit length and the DNS message.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const auto frames = kit_board::frames_of(data, size, 16, [](uint8_t flags, const std::vector<uint8_t>& message) {
    const uint16_t from = flags & 1 ? 40000 : 5353, length = uint16_t(8 + message.size());
    std::vector<uint8_t> udp = {uint8_t(from >> 8), uint8_t(from), 0x14, 0xE9, uint8_t(length >> 8), uint8_t(length), 0, 0};
    udp.insert(udp.end(), message.begin(), message.end());
    std::vector<uint8_t> f = flags & 1 ? kit_board::ipv4_frame(kit_board::kCardMac, kit_board::kCardIp, 17, udp)
                                       : kit_board::ipv4_frame(kGroupMac, kGroup, 17, udp, 255);
    kit_board::fix_checksums(f);
    return f;
  });
  kit_board::board::feed(true, frames);
  return 0;
}
