/*
 * Looks up settings by reading the board's file again on each call; the first matching line wins,
 * and a missing file or name gives no value.
 */
#include "sim/soc.h"

#include <fstream>

#include "sim/board.h"

namespace sim::soc {

std::optional<std::string> setting(const std::string& name) {
  std::ifstream in(board_dir() / kFileName);
  std::string line;
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    // The '=' must follow the name at once, so a lookup of seed skips a seed-delay-ms line.
    if (line.size() > name.size() && line.compare(0, name.size(), name) == 0 && line[name.size()] == '=')
      return line.substr(name.size() + 1);
  }
  return std::nullopt;
}

uint64_t number(const std::string& name, uint64_t fallback) {
  const auto text = setting(name);
  if (!text || text->empty()) return fallback;
  try {
    size_t used = 0;
    const uint64_t v = std::stoull(*text, &used, 0);
    // Rejects trailing text: for "5ms" only one character is used, so the fallback is returned.
    return used == text->size() ? v : fallback;
  } catch (const std::exception&) {
    return fallback;
  }
}

}  // namespace sim::soc
