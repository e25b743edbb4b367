// Frames from anyone on the link into the TCP/IP kit through its interface input: ARP, IPv4 with
// fragments and options, ICMP, IGMP, UDP and TCP, one after another on one running stack.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "kit_board.h"

namespace {

const uint8_t kBroadcast[6] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
const uint8_t kProtocols[] = {1, 2, 6, 17, 6, 17, 0, 47};

}  // namespace

// A sequence of frames: per frame a flags byte, a 16-bit length and the bytes. Flags: bit 0 the
// bytes are the whole Ethernet frame, else an IPv4 payload (bits 1-3 pick the protocol) from the
// peer to the card (bit 4: to the link's broadcast); bit 5 leaves the checksums as they come.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const auto frames = kit_board::frames_of(data, size, 32, [](uint8_t flags, const std::vector<uint8_t>& bytes) {
    std::vector<uint8_t> f = bytes;
    if (!(flags & 1)) {
      const uint8_t all[4] = {169, 254, 255, 255};
      f = kit_board::ipv4_frame(flags & 16 ? kBroadcast : kit_board::kCardMac, flags & 16 ? all : kit_board::kCardIp,
                                kProtocols[flags >> 1 & 7], bytes);
    }
    if (!(flags & 32)) kit_board::fix_checksums(f);
    return f;
  });
  kit_board::board::feed(false, frames);
  return 0;
}
