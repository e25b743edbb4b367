#include "sim/models/designid/designid.h"

#include <cstdio>
#include <sstream>
#include <stdexcept>

#include "sim/board.h"
#include "sim/board_file.h"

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
  constexpr uint64_t kLongest = 1024;
  const auto text = board_file::read(board_dir() / kFileName, kLongest, "a line of five words");
  if (!text) return;
  const std::string content(text->begin(), text->end());
  std::istringstream fields(content.substr(0, content.find('\n')));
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
