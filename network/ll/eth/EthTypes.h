// Link-layer value types shared with the Ethernet link.
#pragma once

#include <array>
#include <cstdint>

namespace cal::eth {

// Six bytes, the first one first on the wire.
using eth_addr = std::array<uint8_t, 6>;

using PortNumber = uint8_t;

}  // namespace cal::eth
