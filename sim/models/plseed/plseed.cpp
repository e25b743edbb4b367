/*
 * Serves a 64-bit seed as two 32-bit reads once a delay in board time, counted from attach, has
 * passed; the mutex guards the seed, its ready time and the word toggle that successive data reads
 * share.
 */
#include "sim/models/plseed/plseed.h"

#include <stdexcept>

#include "sim/clock.h"
#include "sim/soc.h"

namespace sim::plseed {

PlSeed::PlSeed() : MappedDevice(kBase, kSize) {}

PlSeed::~PlSeed() { detach(); }

void PlSeed::onAttach() {
  std::lock_guard<std::mutex> lock(mutex_);
  const auto text = soc::setting("seed");
  never_ = text && *text == "never-ready";
  seed_ = soc::kDefaultSeed;
  if (text && !never_) {
    try {
      size_t used = 0;
      const uint64_t v = std::stoull(*text, &used, 16);
      // Text with trailing characters, such as "12xyz", leaves used short of the length and keeps
      // the default seed.
      if (used == text->size()) seed_ = v;
    } catch (const std::exception&) {
    }
  }
  readyAtNs_ = now_ns() + soc::number("seed-delay-ms", kDefaultDelayMs) * 1000000ull;
  nextWord_ = 0;
}

bool PlSeed::ready() const { return !never_ && now_ns() >= readyAtNs_; }

uint32_t PlSeed::read(uint32_t offset, unsigned width) {
  if (width != 4) throw std::runtime_error("PL seed: registers take 32-bit accesses");
  std::lock_guard<std::mutex> lock(mutex_);
  if (offset == kStatus) return ready() ? 1 : 0;
  if (offset == kData && ready()) {
    const uint32_t word = nextWord_ == 0 ? uint32_t(seed_ >> 32) : uint32_t(seed_);
    // A third read starts over with the high word.
    nextWord_ ^= 1;
    return word;
  }
  return 0;
}

void PlSeed::write(uint32_t, uint32_t, unsigned) {}

}  // namespace sim::plseed
