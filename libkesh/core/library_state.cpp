/*
 * Holds the process-wide security mode and keystore-ready flag in plain variables without locking;
 * they start as hardware and not ready until the store functions change them.
 */
#include "kesh/library_state.h"

#include "core/library_state.h"

namespace kesh {
namespace {

security_mode_t g_mode = SECMODE_HARDWARE;
bool g_syskeystore_ready = false;

}  // namespace

security_mode_t security_mode() { return g_mode; }

// Takes a raw number, so 3 and above give "<unknown>".
const char* security_mode_name(unsigned m) {
  static const char* const names[] = {"software", "hardware", "enforced"};
  return m < 3 ? names[m] : "<unknown>";
}

void store_security_mode(security_mode_t m) { g_mode = m; }

bool syskeystore_ready() { return g_syskeystore_ready; }

void store_syskeystore_ready(bool ready) { g_syskeystore_ready = ready; }

}  // namespace kesh
