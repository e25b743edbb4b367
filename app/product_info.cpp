// Product information from the control EEPROM's global partition and the built-in version manifest.
#include "product_info.h"

#include <algorithm>
#include <stdexcept>

#include "cal/storage/Crc32.h"
#include "cal/storage/EepromStorage.h"
#include "datamodel/json.h"
#include "kesh/compress.h"

namespace {

constexpr unsigned kGlobalPartition = 1;

// The document's entry list, when it has the structure of a version manifest.
std::vector<dataModel::v1::ManifestEntry>& entriesOf(dataModel::v1::ManifestProject& project) {
  // Only the first Metadata element is used, and the returned reference points into project, which
  // must outlive it.
  if (project.Metadata.empty() || project.Metadata.front().Manifest.empty())
    throw std::runtime_error("Version manifest is not compatible anymore!");
  return project.Metadata.front().Manifest;
}

}  // namespace

void loadJsonFromEEPROM(std::string& text, unsigned index) {
  cal::EepromStorage storage(0x50, 0x4000, "ctrlEE");
  cal::PartitionList& partitions = storage.initPartitions(false);
  if (partitions.size() < 2)
    throw std::runtime_error("Got " + std::to_string(partitions.size()) +
                             " EEPROM partitions, should be at least 2 partitions\r\n");
  cal::BlockList& blocks = partitions[kGlobalPartition]->blocks();
  if (index >= blocks.size()) throw std::runtime_error("ERROR! block " + std::to_string(index) + " does not exist");
  cal::IBlock& block = *blocks[index];
  const uint32_t n = block.header().length;
  // The block lies inside its partition, so its length is bounded by the device.
  if (n > cal::kVerifiedReadBufferSize)
    throw std::runtime_error("read 0  bytes instead of " + std::to_string(n) + " bytes");
  std::vector<char> buffer(n, 0);
  // A zero length skips the read, so got equals n and the checks go on with an empty buffer.
  const uint32_t got = n ? block.read(12, buffer.data(), n) : 0;
  if (got < n) throw std::runtime_error("read " + std::to_string(got) + "  bytes instead of " + std::to_string(n) + " bytes");
  const uint32_t crc = block.header().crc;
  // A stored CRC of 0xFFFFFFFF turns the comparison off; any other value must match the CRC over
  // all n bytes.
  if (crc != 0xFFFFFFFFu && crc != cal::crc32(reinterpret_cast<const uint8_t*>(buffer.data()), n))
    throw std::runtime_error("crc32 mismatch!");
  // The text ends at the first NUL; without one, find returns the end and the whole buffer is
  // kept.
  text.assign(buffer.data(), std::find(buffer.begin(), buffer.end(), '\0') - buffer.begin());
}

void appendManifestToOrderNumMap(std::vector<dataModel::v1::ManifestEntry>& entries,
                                 std::map<unsigned long, InfoElem>& items, SlotNumberReplacementPolicy policy) {
  for (dataModel::v1::ManifestEntry& e : entries) {
    unsigned long key = static_cast<uint32_t>(e.Code);
    if (policy == SlotNumberReplacementPolicy::ReplaceSlotNumber && key != 0) {
      std::string digits = std::to_string(key);
      // Overwrites the second to fourth digits: 1234567 becomes 1101567. Codes that differ only
      // there share a key, and the first one is kept.
      digits.replace(1, 3, "101");
      key = std::stoul(digits);
    }
    InfoElem item{e.Name, e.Value, {}};
    for (long long g : e.Groups) item.groups.push_back(static_cast<uint8_t>(g));
    items.emplace(key, std::move(item));  // the first entry under a code stays
  }
}

void loadMetaData(std::map<unsigned long, InfoElem>& items) {
  for (unsigned index : {0u, 1u}) {
    try {
      std::string text;
      loadJsonFromEEPROM(text, index);
      dataModel::v1::ManifestProject project;
      dataModel::Json::deserialize(text, project);
      appendManifestToOrderNumMap(entriesOf(project), items, SlotNumberReplacementPolicy::ReplaceSlotNumber);
    } catch (const std::exception&) {
      // A missing, damaged or unreadable stored document contributes nothing.
    }
  }
  char text[quarn::kVersionManifestText];
  size_t n = 0;
  try {
    n = kesh::compress::decompress({quarn::kVersionManifest, quarn::kVersionManifestSize},
                                   {reinterpret_cast<unsigned char*>(text), sizeof text});
  } catch (const std::exception&) {
    n = 0;
  }
  // The decoded size is fixed, so a caught decompression failure (n = 0) and a wrong length end in
  // the same error.
  if (n != quarn::kVersionManifestText) throw std::runtime_error("decompression error");
  dataModel::v1::ManifestProject project;
  dataModel::Json::deserialize(std::string(text, n), project);
  appendManifestToOrderNumMap(entriesOf(project), items, SlotNumberReplacementPolicy::KeepSlotNumber);
}
