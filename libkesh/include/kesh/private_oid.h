// The maker's private object identifier: it marks the trust-grant extension of certificates and
// signing requests, and opens every credentials blob.
#pragma once

namespace kesh {

// 1.3.6.1.4.1.55555.7, DER content octets.
constexpr unsigned kPrivateOidSize = 9;
constexpr unsigned char kPrivateOid[kPrivateOidSize] = {0x2B, 0x06, 0x01, 0x04, 0x01, 0x83, 0xB2, 0x03, 0x07};

}  // namespace kesh
