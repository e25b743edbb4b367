// The writers of the library's state, for the system's set_security_mode and system keystore only.
#pragma once

#include "kesh/library_state.h"

namespace kesh {

void store_security_mode(security_mode_t m);
void store_syskeystore_ready(bool ready);

}  // namespace kesh
