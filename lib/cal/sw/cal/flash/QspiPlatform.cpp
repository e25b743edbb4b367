/*
 * Chooses the platform table behind the port's calls, keeping only a pointer, so an installed
 * table must outlive its use.
 */
#include "cal/flash/QspiPort.h"

namespace cal::flash::port {
namespace {
const Platform* g_platform = nullptr;
}

void setPlatform(const Platform* p) { g_platform = p; }
const Platform& platform() { return g_platform ? *g_platform : cardPlatform(); }

}  // namespace cal::flash::port
