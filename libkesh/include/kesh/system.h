// The library's process-wide state and its start-up: the security mode, the system id, the device
// certificate's name, the system keystore, the device security context, and the key area in
// on-chip memory that the boot loader leaves for the program it hands over to.
#pragma once

#include <cstdint>
#include <string>

namespace kesh {

class keystorage;
class security_context;
class storage;

enum security_mode_t : unsigned char { SECMODE_SOFTWARE = 0, SECMODE_HARDWARE = 1, SECMODE_ENFORCED = 2 };

enum system_type_t : unsigned { SYSTEM_FIRMWARE = 0, SYSTEM_QUARN = 1, SYSTEM_LABELING = 2 };

security_mode_t security_mode();
const char* security_mode_name(unsigned m);
void set_security_mode(security_mode_t m);

const std::string& system_id();
const std::string& device_cert_name();
void set_system_id(const char* id);

const std::string& syskeystore_path();
storage& syskeystore();
bool syskeystore_ready();
void init_syskeystore(bool read_only);
// Closes the system keystore (a new one replaces it, or the program ends).
void close_syskeystore();

security_context& device_sc();
void init_device_sc(storage& ks);

// Key area in on-chip memory: master key, its SHA-256, premaster key, its SHA-256.
constexpr uintptr_t kKeyArea = 0x28000;
constexpr uintptr_t kMasterKey = kKeyArea;
constexpr uintptr_t kMasterKeyHash = kKeyArea + 0x20;
constexpr uintptr_t kPremasterKey = kKeyArea + 0x40;
constexpr uintptr_t kPremasterKeyHash = kKeyArea + 0x60;

bool has_premaster_key();
bool has_master_key();
void erase_master_key();

void init_system(system_type_t type, bool& hw_keystore);
// The boot loader's step of the start-up: the premaster key from the SoC's ID code and the
// programmable logic's seed, into the key area; false when the seed does not come.
bool compute_premaster_key();
bool derive_master_key(keystorage* ks);

// The chip object of the start-up, for the chip-backed keys; null when the chip is not used.
keystorage* system_chip();

}  // namespace kesh
