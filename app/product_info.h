// Product information: items (a code with a value text, a display name and group numbers) that
// describe the card and its boot loader, from the control EEPROM's global partition and a version
// manifest built into the program.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "datamodel/v1/manifest.h"

struct InfoElem {
  std::string name;
  std::string value;
  std::vector<uint8_t> groups;
};

enum class SlotNumberReplacementPolicy { ReplaceSlotNumber = 0, KeepSlotNumber = 1 };

void loadMetaData(std::map<unsigned long, InfoElem>& items);
void loadJsonFromEEPROM(std::string& text, unsigned index);
void appendManifestToOrderNumMap(std::vector<dataModel::v1::ManifestEntry>& entries,
                                 std::map<unsigned long, InfoElem>& items, SlotNumberReplacementPolicy policy);

namespace quarn {

constexpr unsigned kVersionManifestText = 304;  // bytes of the decoded built-in manifest
extern const unsigned char kVersionManifest[];
extern const unsigned kVersionManifestSize;
// The source revision the program was built from (40 hexadecimal digits).
extern const char kSourceRevision[];

}  // namespace quarn
