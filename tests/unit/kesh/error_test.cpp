/*
 * Checks the text and code carried by kesh::error and the matching log lines: the prefix, the
 * length limit, and the translation of mbedTLS codes. Log lines are captured by the shared
 * fixtures, and a test that counts them clears the capture first.
 */
#include <gtest/gtest.h>
#include <mbedtls/error.h>

#include <cstring>

#include "fixtures.h"
#include "kesh/error.h"

using namespace kesh_test;

TEST(KeshError, MessageCarriesBaseNameLineAndCode) {
  struct {
    const char* file;
    const char* prefix;
  } cases[] = {{"/a/b/unit.cpp", "unit.cpp(7): "}, {"c:\\src\\w.cpp", "w.cpp(7): "}, {"plain.cpp", "plain.cpp(7): "},
               {"mixed/x\\y.cpp", "y.cpp(7): "}};
  // The prefix keeps what follows the last separator of either kind, so the mixed path ends up as
  // y.cpp.
  for (const auto& c : cases) {
    kesh::error e(c.file, 7, "value %d", 42);
    EXPECT_EQ(std::string(e.what()), std::string(c.prefix) + "value 42");
    EXPECT_EQ(e.code(), -1);
  }
  EXPECT_EQ(kesh::error(-5, "f.cpp", 1, "x").code(), -5);
  // This constructor takes finished text and adds no file or line.
  kesh::error given("as is", 3);
  EXPECT_STREQ(given.what(), "as is");
  EXPECT_EQ(given.code(), 3);
}

TEST(KeshError, LinesAreCutAt1023Characters) {
  const std::string prefix = "t.cpp(1): ";
  // The prefix is 10 characters, so a body of 1013 just fits, 1014 loses one character and 5000 is
  // cut to 1013.
  for (size_t body : {1023 - prefix.size(), 1023 - prefix.size() + 1, size_t(5000)}) {
    const std::string text(body, 'x');
    clear_log();
    kesh_log_message(kesh::LOG_ERROR, "t.cpp", 1, "%s", text.c_str());
    ASSERT_EQ(log_lines().size(), 1u);
    const std::string& line = log_lines()[0].text;
    EXPECT_EQ(line.size(), std::min<size_t>(1023, prefix.size() + body));
    EXPECT_EQ(line.substr(0, prefix.size()), prefix);
    EXPECT_EQ(std::string(kesh::error("t.cpp", 1, "%s", text.c_str()).what()), line);
  }
}

TEST(KeshError, FailLogsAtLevelZeroThenThrowsTheSameText) {
  clear_log();
  try {
    KESH_FAIL("broken %s", "thing");
    // Reached only if the macro returns instead of throwing.
    FAIL();
  } catch (const kesh::error& e) {
    ASSERT_EQ(log_lines().size(), 1u);
    EXPECT_EQ(log_lines()[0].level, kesh::LOG_ERROR);
    EXPECT_EQ(log_lines()[0].text, e.what());
    EXPECT_NE(std::string(e.what()).find("error_test.cpp("), std::string::npos);
    EXPECT_NE(std::string(e.what()).find("): broken thing"), std::string::npos);
  }
}

TEST(KeshError, MbedtlsCodes) {
  clear_log();
  // Zero means success: it is handed back and leaves the log empty.
  EXPECT_EQ(kesh::lib::throw_mbedtls_error(0, "m.cpp", 3), 0);
  EXPECT_TRUE(log_lines().empty());

  char text[1024] = {};
  // The expected wording is taken from the library itself, so the comparison does not depend on
  // its exact text.
  mbedtls_strerror(-0x2700, text, sizeof text - 1);
  try {
    kesh::lib::throw_mbedtls_error(-0x2700, "m.cpp", 3);
    FAIL();
  } catch (const kesh::error& e) {
    EXPECT_EQ(e.code(), -0x2700);
    EXPECT_EQ(std::string(e.what()), std::string("m.cpp(3): mbedtls error: ") + text);
    // The log adds the code in hex with its sign in front, so -0x2700 appears as (-2700); the
    // exception text leaves it out.
    EXPECT_TRUE(logged(kesh::LOG_ERROR, std::string("m.cpp(3): mbedtls: ") + text + " (-2700)"));
  }
  // A positive code is written as it is.
  clear_log();
  EXPECT_THROW(kesh::lib::throw_mbedtls_error(0x10, "m.cpp", 4), kesh::error);
  EXPECT_TRUE(logged(kesh::LOG_ERROR, "(10)"));
}

TEST(KeshError, DebugRefusesNullAndFindsNoMarkerWithoutIt) {
  EXPECT_THROW(kesh::debug(nullptr), kesh::error);
  EXPECT_TRUE(logged(kesh::LOG_ERROR, "Invalid debug-argument (null)"));
  EXPECT_FALSE(kesh::debug("no-such-marker"));
}
