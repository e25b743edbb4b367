// What the chip model's parts share: timing, opcodes, the non-volatile layout and the chip's own
// random generator and curve.
#pragma once

#include <mbedtls/ctr_drbg.h>
#include <mbedtls/ecp.h>
#include <mbedtls/sha256.h>

#include <array>
#include <cstdint>
#include <random>
#include <stdexcept>
#include <vector>

#include "sim/models/atecc/atecc.h"

namespace sim::atecc::detail {

// Times here are in nanoseconds, so kWatchdogNs is 1.3 seconds.
inline constexpr uint64_t kMs = 1000000;
inline constexpr uint64_t kWakeLowNs = 60000;        // tWLO
inline constexpr uint64_t kWakeHighNs = 1500000;     // tWHI
inline constexpr uint64_t kWatchdogNs = 1300 * kMs;  // tWATCHDOG
// Slots 0 to 7, slot 8, then slots 9 to 15: 288 + 416 + 504 = 1208 bytes. slotSize() and
// slotOffset() repeat this layout, and load() ignores a file of another size.
inline constexpr size_t kDataSize = 8 * 36 + 416 + 7 * 72;
inline constexpr char kMagic[8] = {'A', 'T', 'E', 'C', 'C', 'S', 'I', 'M'};

// cmdNonce and cmdGenDig hash their opcode, so these values also enter digests that the host has
// to reproduce.
enum Opcode : uint8_t {
  kRead = 0x02,
  kWrite = 0x12,
  kGenDig = 0x15,
  kNonce = 0x16,
  kLock = 0x17,
  kRandom = 0x1B,
  kCheckMac = 0x28,
  kInfo = 0x30,
  kGenKey = 0x40,
  kSign = 0x41,
  kEcdh = 0x43,
  kSelfTest = 0x77,
};

using Hash = std::array<uint8_t, 32>;

inline Hash sha256(const std::vector<uint8_t>& msg) {
  Hash out{};
  // The final 0 selects SHA-256 rather than SHA-224.
  mbedtls_sha256_ret(msg.data(), msg.size(), out.data(), 0);
  return out;
}

// p must not point into v: vector::insert does not allow a range from the vector itself.
inline void append(std::vector<uint8_t>& v, const uint8_t* p, size_t n) {
  v.insert(v.end(), p, p + n);
}

}  // namespace sim::atecc::detail

namespace sim::atecc {

// The chip's random generator and curve.
struct Chip::Crypto {
  mbedtls_ctr_drbg_context drbg;
  mbedtls_ecp_group group;
  Crypto() {
    mbedtls_ctr_drbg_init(&drbg);
    mbedtls_ecp_group_init(&group);
    static const char personal[] = "atecc model";
    // The generator is seeded before any use. Failure throws, so no Chip exists without a working
    // generator and curve.
    if (mbedtls_ctr_drbg_seed(&drbg, hostEntropy, nullptr, reinterpret_cast<const unsigned char*>(personal),
                              sizeof personal) != 0 ||
        mbedtls_ecp_group_load(&group, MBEDTLS_ECP_DP_SECP256R1) != 0)
      throw std::runtime_error("atecc model: crypto set-up failed");
  }
  ~Crypto() {
    mbedtls_ecp_group_free(&group);
    mbedtls_ctr_drbg_free(&drbg);
  }
  // The chip's own noise source stands for the host's.
  static int hostEntropy(void*, unsigned char* out, size_t n) {
    std::random_device device;
    for (size_t i = 0; i < n; ++i) out[i] = static_cast<unsigned char>(device());
    return 0;
  }
  // Matches mbedTLS's random callback; the context handed over with it must be the Crypto object,
  // not its drbg member.
  static int rng(void* self, unsigned char* out, size_t n) {
    return mbedtls_ctr_drbg_random(&static_cast<Crypto*>(self)->drbg, out, n);
  }
};

}  // namespace sim::atecc
