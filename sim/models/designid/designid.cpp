/*
 * Loads five identification words from a text file in the board directory when the device is
 * attached, then serves them as read-only registers. Parsing goes through a local array, so a
 * malformed file leaves every word 0 and only sets the problem text.
 */
#include "sim/models/designid/designid.h"

#include <cstdio>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "sim/board.h"

namespace sim::designid {

namespace {
void reportProblem(const std::string& problem) {
  std::fprintf(stderr, "card: %s: %s; no design answers\n", (board_dir() / kFileName).c_str(), problem.c_str());
}
}  // namespace

DesignId::DesignId() : MappedDevice(kBase, kSize) {}

DesignId::~DesignId() { detach(); }

void DesignId::onAttach() {
  words_.fill(0);
  problem_.clear();
  std::ifstream in(board_dir() / kFileName);
  // A missing file is a normal state: no problem is recorded or printed.
  if (!in) return;
  std::string line;
  std::getline(in, line);
  std::istringstream fields(line);
  std::array<uint32_t, 5> words{};
  for (uint32_t& w : words) {
    std::string text;
    if (!(fields >> text)) {
      problem_ = "fewer than five words";
      reportProblem(problem_);
      return;
    }
    try {
      size_t used = 0;
      const unsigned long long v = std::stoull(text, &used, 0);
      // The length check rejects trailing characters such as "12ab"; "-1" wraps to a huge value
      // and fails the range check.
      if (used != text.size() || v > 0xFFFFFFFFull) throw std::invalid_argument(text);
      w = static_cast<uint32_t>(v);
    } catch (const std::exception&) {
      problem_ = "\"" + text + "\" is not a 32-bit number";
      reportProblem(problem_);
      return;
    }
  }
  words_ = words;
}

uint32_t DesignId::read(uint32_t offset, unsigned width) {
  if (width != 4 || offset % 4) throw std::runtime_error("design id: registers take aligned 32-bit reads");
  // The window spans eight words, so offsets 0x14 to 0x1C read 0.
  return offset / 4 < words_.size() ? words_[offset / 4] : 0;
}

void DesignId::write(uint32_t, uint32_t, unsigned) {}  // read-only

}  // namespace sim::designid
