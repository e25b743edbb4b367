// The library's process-wide state and its start-up: the security mode, the system id, the device
// certificate's name, the system keystore, the device security context, and the key area in
// on-chip memory that the boot loader leaves for the program it hands over to.
#pragma once

#include <cstdint>
#include <string>

#include "kesh/key_area.h"
#include "kesh/library_state.h"

namespace kesh {

class keystorage;
class security_context;
class storage;

enum system_type_t : unsigned { SYSTEM_FIRMWARE = 0, SYSTEM_QUARN = 1, SYSTEM_LABELING = 2 };

// Sets the mode and drops what the old one decided: the keystore's path, the master key of the
// enforced mode.
void set_security_mode(security_mode_t m);

const std::string& system_id();
const std::string& device_cert_name();
void set_system_id(const char* id);

const std::string& syskeystore_path();
storage& syskeystore();
void init_syskeystore(bool read_only);
// Closes the system keystore (a new one replaces it, or the program ends).
void close_syskeystore();

security_context& device_sc();
void init_device_sc(storage& ks);

void init_system(system_type_t type, bool& hw_keystore);
// The boot loader's step of the start-up: the premaster key from the SoC's ID code and the
// programmable logic's seed, into the key area; false when the seed does not come.
bool compute_premaster_key();
bool derive_master_key(keystorage* ks);

// The chip object of the start-up, for the chip-backed keys; null when the chip is not used.
keystorage* system_chip();

}  // namespace kesh
