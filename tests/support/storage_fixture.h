// Images written by the independent image tool, the RAM storage, and capture of the storage's
// log lines.
#pragma once

#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/mem_storage.h"
#include "support/scratch_dir.h"
#include "common/syslog/Loggers.h"

namespace cal_test {

// Runs the image tool on a JSON description and returns the image.
inline std::vector<uint8_t> image(const std::string& json) {
  const std::string out = test_support::scratch_dir("eeprom-image") + "/image.bin";
  const std::string cmd = "/usr/bin/python3 " QUARN_EEPROM_TOOL " - " + out;
  FILE* p = popen(cmd.c_str(), "w");
  if (!p) throw std::runtime_error("cannot run the image tool");
  std::fputs(json.c_str(), p);
  if (pclose(p) != 0) throw std::runtime_error("image tool failed on: " + json);
  std::ifstream in(out, std::ios::binary);
  std::vector<uint8_t> bytes(std::istreambuf_iterator<char>(in), {});
  std::remove(out.c_str());
  return bytes;
}

// One partition of 1000 bytes at address 8 of a 1008-byte device.
inline std::vector<uint8_t> onePartition(const std::string& partition) {
  return image(R"({"capacity": 1008, "partitions": [)" + partition + "]}");
}

inline std::vector<uint8_t> pattern(size_t n, uint8_t first) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = uint8_t(first + i);
  return v;
}

inline std::string fileText(const std::string& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

inline std::vector<uint8_t> bytesOf(const std::string& s) { return std::vector<uint8_t>(s.begin(), s.end()); }

// Collects the console logger's lines while alive.
class LogCapture {
 public:
  LogCapture() {
    cc::syslog::consoleLogger().setCallback([this](const std::string& line) { lines.push_back(line); });
  }
  ~LogCapture() { cc::syslog::consoleLogger().setCallback({}); }
  std::vector<std::string> lines;
};

}  // namespace cal_test
