/*
 * Checks the port that beaconPort takes from a payload, one table row per case.
 */
#include <gtest/gtest.h>

#include "production_test_road.h"

TEST(BootServerBeacon, PortFromThePayload) {
  // Without '!' the port is 30002; "a!12b!7" gives 12, as digits count from the first '!' to the
  // next non-digit; 65536 gives 0.
  const struct {
    const char* payload;
    int port;
  } cases[] = {{"boot!40000", 40000}, {"boot", 30002}, {"", 30002},           {"!x", 0},
               {"a!12b!7", 12},       {"!", 0},        {"boot!65535", 65535}, {"boot!65536", 0},
               {"boot!70000", 0},     {"boot!-5", 0},  {"boot! 80", 0},       {"boot!99999999999999999999", 0}};
  for (const auto& c : cases) EXPECT_EQ(c.port, quarn::beaconPort(c.payload)) << c.payload;
}
