// The library's built-in constants that every device and every tool reading its files must share:
// one place for each. They are settings, not secrets of a device: a device's own secrets come from
// its crypto chip and its programmable logic.
#pragma once

#include <cstdint>

namespace kesh::settings {

// Keystore files: the software key set and the prefixes of the hardware set.
constexpr char kSoftMasterText[] = "quarn kesh keystore master text!";  // 32 characters
constexpr char kSoftLabel[] = "quarn keystore1";                      // 15 characters
constexpr char kHardEncPrefix[] = "kesh hw enc k ";                  // 14 characters
constexpr char kHardMacPrefix[] = "kesh hw mac k ";                  // 14 characters
constexpr unsigned kHardKeyIterations = 100;

// The premaster key: PBKDF2 over the SoC's ID code and the programmable logic's seed.
constexpr unsigned char kPremasterSalt[32] = {
    0x71, 0x75, 0x61, 0x72, 0x6e, 0x2d, 0x70, 0x72, 0x65, 0x6d, 0x61, 0x73, 0x74, 0x65, 0x72, 0x2d,
    0x73, 0x61, 0x6c, 0x74, 0x2d, 0x76, 0x31, 0x00, 0x5a, 0xc3, 0x19, 0x8e, 0x27, 0xd4, 0x60, 0xb1};
constexpr unsigned kPremasterIterations = 10000;
// The chip's authorisation key: PBKDF2 over this label (11 characters and its zero) and the
// premaster key.
constexpr char kAuthLabel[] = "kesh-authky";
constexpr unsigned kAuthIterations = 101;
// Written over a master key that cannot be derived, so that its hash no longer matches.
constexpr unsigned char kMasterFiller = 0xA5;
// How long the start-up waits for the programmable logic's seed before it goes on without a chip.
constexpr unsigned kSeedWaitMs = 1000;

// The TLS transport's framed messages: a longer announced frame is refused before anything is
// allocated or read (a boot server's commands and the card's replies are far smaller).
constexpr unsigned kMaxTlsFrame = 64 * 1024;
// How long the network boot waits for the boot server's next bytes, the handshake included, before
// it gives the session up.
constexpr unsigned kRemoteBootIdleMs = 10000;

// The keystore's default symmetric key: 32 bytes of this value.
constexpr unsigned char kDefaultSymkeyByte = 0x5C;

static_assert(sizeof kSoftMasterText == 33 && sizeof kSoftLabel == 16, "key set texts");
static_assert(sizeof kHardEncPrefix == 15 && sizeof kHardMacPrefix == 15, "hardware key prefixes");
static_assert(sizeof kAuthLabel == 12, "authorisation label and its zero");

}  // namespace kesh::settings
