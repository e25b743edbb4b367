// The library's process-wide state that its concerns read: the security mode the card runs in and
// whether the system keystore is open. The system sets both (kesh/system.h).
#pragma once

namespace kesh {

enum security_mode_t : unsigned char { SECMODE_SOFTWARE = 0, SECMODE_HARDWARE = 1, SECMODE_ENFORCED = 2 };

security_mode_t security_mode();
const char* security_mode_name(unsigned m);

bool syskeystore_ready();

}  // namespace kesh
