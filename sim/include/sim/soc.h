// The SoC's fixed state as the board directory sets it: the file "soc", one "name=value" a line
// (efuse=burnt, jtag=disabled, idcode=0x03727093, seed=0011223344556677, seed=never-ready,
// seed-delay-ms=5, chip=absent, pcap=busy; the table in soc.cpp has them all). Read when a model
// is made, so a change takes effect at the next boot.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace sim::soc {

constexpr const char* kFileName = "soc";
constexpr uint32_t kZynq7020IdCode = 0x03727093;
constexpr uint64_t kDefaultSeed = 0x5eed0000c0de0001ull;

std::optional<std::string> setting(const std::string& name);
// A number of the file (decimal or 0x hexadecimal), or the fallback when absent or not a number.
uint64_t number(const std::string& name, uint64_t fallback);
// The file's lines that are not one of its settings, each with where it is and what the setting takes.
std::vector<std::string> problems();

}  // namespace sim::soc
