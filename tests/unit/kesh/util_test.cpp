/*
 * Tests the small helpers the rest of the code builds on: text and hex formatting, splitting and
 * matching, file access through the standard streams, UTC time conversion and random bytes. The
 * cases sit mostly at boundaries such as empty input, exact buffer multiples and the first and
 * last accepted dates. Tests that change process-wide state, such as stdout or the time zone, put
 * it back afterwards.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>

#include "fixtures.h"
#include "kesh/datetime.h"
#include "kesh/random.h"
#include "kesh/util.h"

using namespace kesh_test;

TEST(KeshUtil, HexDumpLayout) {
  // 17 bytes fill one row of 16 and leave one byte for a second row. There the 15 absent bytes
  // become 45 spaces in the hex part and 15 in the text part, which keeps the columns aligned.
  bytes data(17);
  for (unsigned i = 0; i < 17; ++i) data[i] = static_cast<unsigned char>('A' + i);
  data[3] = 0x01;  // not printable
  const std::string dump = kesh::hexd(data.data(), 17);
  const std::string first = "00000000: 41 42 43 01 45 46 47 48 49 4a 4b 4c 4d 4e 4f 50  ABC.EFGHIJKLMNOP\n";
  const std::string second = "00000010: 51 " + std::string(15 * 3, ' ') + " Q" + std::string(15, ' ') + "\n";
  EXPECT_EQ(dump, first + second);
  EXPECT_EQ(kesh::hexd(data.data(), 0), "");
  EXPECT_EQ(kesh::to_hex(data.data(), 4), "41424301");
}

// An empty piece between separators is kept, but a trailing one is dropped: "a,b," gives two
// pieces. A lone "," still gives one empty piece, while empty text gives none.
TEST(KeshUtil, Split) {
  struct {
    const char* text;
    std::vector<std::string> pieces;
  } cases[] = {{"a,,b", {"a", "", "b"}}, {"a,b,", {"a", "b"}}, {"", {}}, {",", {""}}, {"abc", {"abc"}}};
  for (const auto& c : cases) EXPECT_EQ(kesh::split(c.text, ','), c.pieces) << c.text;
}

TEST(KeshUtil, PrefixesAndSuffixes) {
  EXPECT_TRUE(kesh::starts_with("/flash0/x", "/flash0"));
  EXPECT_FALSE(kesh::starts_with("/f", "/flash0"));
  EXPECT_FALSE(kesh::ends_with("a", "abc"));
  EXPECT_TRUE(kesh::ends_with("x.mf", ".mf"));
  EXPECT_EQ(kesh::strip_suffix("x.mf", ".mf"), "x");
  EXPECT_EQ(kesh::strip_suffix("x.sig", ".mf"), "x.sig");
  const std::string long_text(3000, 'q');
  EXPECT_EQ(kesh::fmt("%s-%d", long_text.c_str(), 5), long_text + "-5");
}

// A star at the end needs at least one character, so "AB*" does not match "AB". A star with more
// pattern behind it may match nothing, so "A*C" matches "AC". Case counts.
TEST(KeshUtil, WildcardMatch) {
  struct {
    const char* pattern;
    const char* text;
    bool match;
  } cases[] = {
      {"AB*", "ABC", true},   {"AB*", "AB", false},     {"A*C", "AC", true},    {"A*C", "ABBBC", true},
      {"A?C", "ABC", true},   {"A?C", "AC", false},     {"abc", "ABC", false},  {"", "", true},
      {"", "a", false},       {"*", "", false},         {"*", "x", true},       {"**", "x", true},
      {"a*b*c", "axxbyyc", true}, {"a*b*c", "axxbyy", false}, {"*.crt", "root.crt", true}, {"*.crt", ".crt", true},
  };
  for (const auto& c : cases) EXPECT_EQ(kesh::wildcard_match(c.pattern, c.text), c.match) << c.pattern << " " << c.text;
  // Many stars against a long text that does not match must not take exponential time.
  const std::string stars(60, '*');
  const std::string text(2000, 'a');
  EXPECT_FALSE(kesh::wildcard_match((stars + "b").c_str(), text.c_str()));
}

TEST(KeshUtil, StandardStreamsPseudoPath) {
  const std::string dir = temp_dir();
  // None, exactly one, exactly two and a broken number of 1024-byte blocks, to catch a reader that
  // mishandles a short or empty last read.
  for (size_t n : {size_t(0), size_t(1024), size_t(2048), size_t(2500)}) {
    const bytes data = random_bytes(n, unsigned(n));
    write_host(dir + "/in", data);
    ASSERT_NE(std::freopen((dir + "/in").c_str(), "rb", stdin), nullptr);
    EXPECT_EQ(kesh::readfile(kesh::kStandardIoPath), data) << n;
  }
  // Standard output goes to a file for the write, then comes back.
  const bytes data = random_bytes(3000, 7);
  std::fflush(stdout);
  // A duplicate descriptor keeps the original output reachable while freopen points stdout at the
  // file.
  const int saved = dup(fileno(stdout));
  ASSERT_NE(std::freopen((dir + "/out").c_str(), "wb", stdout), nullptr);
  kesh::writefile(kesh::kStandardIoPath, data);
  // Flush before switching back, or bytes still buffered would end up in the restored output
  // instead of the file.
  std::fflush(stdout);
  dup2(saved, fileno(stdout));
  close(saved);
  EXPECT_EQ(read_host(dir + "/out"), data);
}

TEST(KeshUtil, SecureWipe) {
  bytes secret = random_bytes(64, 1);
  kesh::secure_wipe(secret.data(), 64);
  EXPECT_EQ(secret, bytes(64, 0));
}

TEST(KeshDatetime, FromUtc) {
  using kesh::datetime::time_from_utc;
  // Year 9999 and year 0 are answered before the other fields are looked at, hence the 99s. The
  // value for 9999 is the start of 2201, the moment kNever prints as. Days that do not exist in a
  // month roll over: 31 February 2021 is three days past the 28th, and day 0 of March 2024 is the
  // last of February.
  struct {
    unsigned y, mo, d, h, mi, s;
    unsigned long long ms;
  } good[] = {
      {9999, 0, 0, 0, 0, 0, 7289654400000ULL}, {0, 99, 99, 99, 99, 99, 0},          {1970, 1, 1, 0, 0, 0, 0},
      {2020, 2, 11, 7, 21, 27, 1581405687000ULL}, {2021, 2, 31, 0, 0, 0, 1614729600000ULL},  // 2021-03-03
      {2099, 12, 31, 23, 59, 59, 4102444799000ULL}, {2024, 3, 0, 0, 0, 0, 1709164800000ULL},  // 2024-02-29
  };
  // The result must not follow the local time zone.
  const char* old_tz = std::getenv("TZ");
  setenv("TZ", "America/New_York", 1);
  // The C library takes over the changed TZ here; the same is needed after the old value is
  // restored.
  tzset();
  for (const auto& c : good) EXPECT_EQ(time_from_utc(c.y, c.mo, c.d, c.h, c.mi, c.s), c.ms) << c.y << "-" << c.mo << "-" << c.d;
  if (old_tz)
    setenv("TZ", old_tz, 1);
  else
    unsetenv("TZ");
  tzset();

  // The accepted years run from 1970 to 2099. Day 0 is not refused as such, but on 1 January 1970
  // it would fall before the epoch.
  struct {
    unsigned y, mo, d, h, mi, s;
  } bad[] = {{2100, 1, 1, 0, 0, 0}, {1969, 12, 31, 23, 59, 59}, {1899, 1, 1, 0, 0, 0}, {2020, 13, 1, 0, 0, 0},
             {2020, 0, 1, 0, 0, 0}, {2020, 1, 32, 0, 0, 0},     {2020, 1, 1, 24, 0, 0},  {2020, 1, 1, 0, 60, 0},
             {2020, 1, 1, 0, 0, 60}, {1970, 1, 0, 0, 0, 0}};
  for (const auto& c : bad) EXPECT_THROW(time_from_utc(c.y, c.mo, c.d, c.h, c.mi, c.s), kesh::error) << c.y;
  // The rows above failed too, so the log is emptied to tie the message to the next call.
  clear_log();
  EXPECT_THROW(time_from_utc(2100, 1, 2, 3, 4, 5), kesh::error);
  EXPECT_TRUE(logged(kesh::LOG_ERROR, "Invalid timestamp '2100-01-02T03:04:05'"));
}

TEST(KeshDatetime, ToStringAndNow) {
  // The 517 milliseconds are dropped, not rounded.
  EXPECT_EQ(kesh::datetime::time_to_string(1581405687517ULL), "2020-02-11T07:21:27+0000");
  EXPECT_EQ(kesh::datetime::time_to_string(0), "1970-01-01T00:00:00+0000");
  EXPECT_EQ(kesh::datetime::time_to_string(kesh::datetime::kNever), "2201-01-01T00:00:00+0000");
  const unsigned long long now = kesh::datetime::time_now();
  // The test clock starts at kEpochBase, so the present must lie within an hour after it.
  EXPECT_GE(now, kesh::datetime::kEpochBase);
  EXPECT_LT(now, kesh::datetime::kEpochBase + 3600 * 1000ULL);
}

// 2500 bytes split into 1024 + 1024 + 452. The second block must differ from the first, and the
// tail must not keep the zeros the vector started with.
TEST(KeshRandom, FillsBeyondOneRequestAndNeverRepeats) {
  bytes a(2500), b(2500);
  kesh::random::sysrand().fill(a);
  kesh::random::sysrand().fill(b);
  EXPECT_NE(a, b);
  EXPECT_NE(bytes(a.begin() + 1024, a.begin() + 2048), bytes(a.begin(), a.begin() + 1024));
  EXPECT_NE(bytes(a.end() - 452, a.end()), bytes(452, 0));
  EXPECT_EQ(kesh::random::sysrand().reseed(), 0);
}
