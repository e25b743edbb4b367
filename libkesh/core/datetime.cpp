#include "kesh/datetime.h"

#include <cstdio>

#include "kesh/error.h"
#include "kesh/osa.h"

namespace kesh::datetime {
namespace {

// Days since 1970-01-01 of a proleptic Gregorian date; independent of any time zone.
long long days_from_civil(long long y, unsigned m, unsigned d) {
  y -= m <= 2;
  const long long era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<long long>(doe) - 719468;
}

void civil_from_days(long long z, long long& y, unsigned& m, unsigned& d) {
  z += 719468;
  const long long era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  d = doy - (153 * mp + 2) / 5 + 1;
  m = mp < 10 ? mp + 3 : mp - 9;
  y = static_cast<long long>(yoe) + era * 400 + (m <= 2);
}

}  // namespace

unsigned long long time_now() { return osa_clock_ms() + kEpochBase; }

unsigned long long time_from_utc(unsigned year, unsigned month, unsigned day, unsigned hour, unsigned minute,
                                 unsigned second) {
  if (year == 9999) return kNever;
  if (year == 0) return 0;
  // Times are unsigned milliseconds since 1970: earlier years cannot be represented.
  const bool valid = year >= 1970 && year <= 2099 && month >= 1 && month <= 12 && day <= 31 && hour <= 23 &&
                     minute <= 59 && second <= 59;
  // Day 0 is the last day of the month before; it is valid except before 1970-01-01.
  const long long days = valid ? days_from_civil(year, month, 1) + static_cast<long long>(day) - 1 : -1;
  if (days < 0)
    KESH_FAIL("Invalid timestamp '%04d-%02d-%02dT%02d:%02d:%02d'", int(year), int(month), int(day), int(hour),
              int(minute), int(second));
  const unsigned long long seconds = static_cast<unsigned long long>(days) * 86400ULL + hour * 3600ULL +
                                     minute * 60ULL + second;
  return seconds * 1000ULL;
}

std::string time_to_string(unsigned long long ms) {
  const unsigned long long seconds = ms / 1000;
  long long y;
  unsigned m, d;
  civil_from_days(static_cast<long long>(seconds / 86400), y, m, d);
  const unsigned rest = static_cast<unsigned>(seconds % 86400);
  // Wide enough for any year the field can hold; a real date is at most 24 characters.
  char text[64];
  std::snprintf(text, sizeof text, "%04lld-%02u-%02uT%02u:%02u:%02u+0000", y, m, d, rest / 3600, rest / 60 % 60,
                rest % 60);
  return text;
}

}  // namespace kesh::datetime
