#include <cstdio>
#include <cstdlib>

#include "cal/flash/QspiPort.h"

namespace cal::flash::port {
namespace {
const Platform* g_platform = nullptr;
}

void setPlatform(const Platform* p) { g_platform = p; }
const Platform& platform() { return g_platform ? *g_platform : cardPlatform(); }

#ifdef QSPI_NO_CARD_PLATFORM
const Platform& cardPlatform() {
  std::fputs("flash: built without the card's platform; install one with setPlatform\n", stderr);
  std::abort();
}
#endif

}  // namespace cal::flash::port
