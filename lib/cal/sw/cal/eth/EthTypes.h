// Link-layer value types of the Ethernet link and the key sets of its parameters and counters.
#pragma once

#include <array>
#include <cstdint>

namespace cal::eth {

// Six bytes, the first one first on the wire.
using eth_addr = std::array<uint8_t, 6>;

using PortNumber = uint8_t;

// low := bytes 0..3 as a little-endian word, high := bytes 4..5 as a little-endian 16-bit value:
// the two halves parameters 1 and 0 take.
inline void macToParameters(const eth_addr& address, int& high, int& low) {
  low = static_cast<int>(uint32_t{address[0]} | uint32_t{address[1]} << 8 | uint32_t{address[2]} << 16 |
                         uint32_t{address[3]} << 24);
  high = static_cast<int>(uint32_t{address[4]} | uint32_t{address[5]} << 8);
}

namespace keys {

enum event : int {};

enum parameter : int {
  macHigh = 0,
  macLow = 1,
  localLoopback = 2,
  linkSpeed = 3,
  fullDuplex = 4,
  maxTransferUnit = 5,
  rxChecksumOffload = 6,
  txChecksumGeneration = 7,
  clearStatistics = 22,
  servicePortPhyEnable = 23,
  reserved24 = 24,
  rxBufferSize = 25,
};

enum diagnostic : int {
  rxOctets = 0,
  rxUnicastPackets,
  rxMulticastPackets,
  rxBroadcastPackets,
  rxNonnicastPackets,
  rxAllPackets,
  rxDiscardedPackets,
  rxErrors,
  rxInternalErrors,
  rxAlignmentErrors,
  rxFcsErrors,
  rxOversizeErrors,
  rxSymbolErrors,
  txOctets,
  txUnicastPackets,
  txMulticastPackets,
  txBroadcastPackets,
  txNonunicastPackets,
  txAllPackets,
  txDiscardedPackets,
  txErrors,
  txInternalErrors,
  txDeferred,
  txSingleCollision,
  txMultiCollisions,
  txLateCollisions,
  txExcessiveCollisions,
  txCarriersenseErrors,
  reserved28,
  reserved29,
  mdioReadErrors,
  mdioWriteErrors,
};

}  // namespace keys
}  // namespace cal::eth
