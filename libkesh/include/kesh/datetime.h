// The library's wall clock: milliseconds since 1970, starting at a fixed base at every boot.
#pragma once

#include <string>

namespace kesh::datetime {

constexpr unsigned long long kEpochBase = 1581405687517ULL;  // 2020-02-11T07:21:27.517Z
constexpr unsigned long long kNever = 7289654400000ULL;      // 2201-01-01T00:00:00Z: no expiry

unsigned long long time_now();
unsigned long long time_from_utc(unsigned year, unsigned month, unsigned day, unsigned hour, unsigned minute,
                                 unsigned second);
std::string time_to_string(unsigned long long ms);

}  // namespace kesh::datetime
