// About records: the product-information items as the FlatBuffer an update client reads from the
// file session's "/manifest/detailed", "/manifest/standard" and "/manifest/access".
#pragma once

#include <map>
#include <utility>
#include <vector>

#include "product_info.h"

using AboutFilter = bool (*)(const std::pair<const unsigned long, InfoElem>&);

void provideAboutImplementation(const std::map<unsigned long, InfoElem>& items, std::vector<unsigned char>& out,
                                AboutFilter filter);
bool isStandardAboutItem(const std::pair<const unsigned long, InfoElem>& item);
bool isAnyAboutItem(const std::pair<const unsigned long, InfoElem>& item);

class AboutDataProvider {
 public:
  // The requested codes are consumed.
  void provideAboutAccess(std::vector<unsigned long>& ids, std::vector<unsigned char>& out);
  std::map<unsigned long, InfoElem> items;
};

namespace quarn {
constexpr unsigned long kFirmwareVersionCode = 410100002;
}
