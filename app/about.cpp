// About records: the product-information items packed into the FlatBuffer the update client reads.
#include "about.h"

#include <algorithm>

#include "about_generated.h"

namespace {

constexpr size_t kInitialSize = 1024;

void finish(flatbuffers::FlatBufferBuilder& b, std::vector<flatbuffers::Offset<quarn::fb::AboutItem>>& kept,
            std::vector<unsigned char>& out) {
  const auto list = b.CreateVector(kept);
  b.Finish(quarn::fb::CreateAboutRecord(b, list, static_cast<uint16_t>(kept.size())));
  // The builder is local to the caller and frees its buffer there, so the bytes have to be copied
  // out.
  out.assign(b.GetBufferPointer(), b.GetBufferPointer() + b.GetSize());
}

}  // namespace

bool isStandardAboutItem(const std::pair<const unsigned long, InfoElem>& item) {
  return std::find(item.second.groups.begin(), item.second.groups.end(), 1) != item.second.groups.end();
}

bool isAnyAboutItem(const std::pair<const unsigned long, InfoElem>&) { return true; }

void provideAboutImplementation(const std::map<unsigned long, InfoElem>& items, std::vector<unsigned char>& out,
                                AboutFilter filter) {
  flatbuffers::FlatBufferBuilder b(kInitialSize);
  std::vector<flatbuffers::Offset<quarn::fb::AboutItem>> kept;
  for (const auto& item : items) {
    // A null filter keeps every item.
    if (filter && !filter(item)) continue;
    // FlatBuffers does not allow a string to be created while a table is being built, so both
    // strings come before the item.
    const auto name = b.CreateString(item.second.name);
    const auto value = b.CreateString(item.second.value);
    kept.push_back(quarn::fb::CreateAboutItem(b, name, 4, value, static_cast<uint32_t>(item.first)));
  }
  finish(b, kept, out);
}

void AboutDataProvider::provideAboutAccess(std::vector<unsigned long>& ids, std::vector<unsigned char>& out) {
  flatbuffers::FlatBufferBuilder b(kInitialSize);
  std::vector<flatbuffers::Offset<quarn::fb::AboutItem>> kept;
  // Taking ids from the back reverses them: 10, 11, 12 gives items 12, 11, 10.
  while (!ids.empty()) {
    const unsigned long id = ids.back();
    ids.pop_back();
    const auto found = items.find(id);
    // An unknown id still yields an item, with empty name and value, so the answer has one item
    // per requested id.
    const std::string name = found != items.end() ? found->second.name : std::string();
    const std::string text = found != items.end() ? found->second.value : std::string();
    const auto value = b.CreateString(text);
    const auto n = b.CreateString(name);
    const int32_t access = id == quarn::kFirmwareVersionCode ? 0 : 4;
    kept.push_back(quarn::fb::CreateAboutItem(b, n, access, value, static_cast<uint32_t>(id)));
  }
  finish(b, kept, out);
}
