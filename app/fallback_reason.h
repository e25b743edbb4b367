// Why the card is in fallback mode, as its mDNS TXT record reports it.
#pragma once

#include <cstdint>

namespace quarn {

// Why fallback mode runs; published in the mDNS TXT record as "fr=" and its value.
enum class FallbackReason : int32_t {
  ProductionTest = 0,
  Flash0MountFailed = 1,
  FlashBootFailed = 3,
  BootAckReceived = 4,
  Unspecified = 5,
};

}  // namespace quarn
