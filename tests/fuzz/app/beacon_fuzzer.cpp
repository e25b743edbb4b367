// A boot server's beacon text, as the production-test road receives it from anyone on the link.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "production_test_road.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string payload(reinterpret_cast<const char*>(data), size);
  const int port = quarn::beaconPort(payload);
  if (port < 0 || port > 65535) std::abort();
  return 0;
}
