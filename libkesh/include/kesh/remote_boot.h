// The client of the production-test network boot: connects over TLS, announces "BOOTING" and
// executes the boot server's commands (manifest, companions, images streamed into memory, quit).
#pragma once

#include <functional>

#include "kesh/storage.h"

namespace kesh {

// 1 when the session ended with the server's quit, 0 after a failure or an early stop. entry gets
// the load address of each flat binary; it is null at the start.
int remote_boot(storage& ks, const char* host, int port, void** entry,
                std::function<bool(unsigned long*, unsigned long)> bitstream_ready,
                std::function<void(unsigned)> progress);

}  // namespace kesh
