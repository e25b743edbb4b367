// Feeds arbitrary text to the JSON reader, into a product-information record.
//   cmake -S . -B build/fuzz -G Ninja -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
//     -DQUARN_FUZZ=ON -DQUARN_SANITIZE=address,undefined
//   cmake --build build/fuzz --target datamodel_json_fuzzer
//   build/fuzz/tests/fuzz/datamodel/datamodel_json_fuzzer -max_total_time=60 -max_len=4096 \
//     -dict=tests/fuzz/datamodel/json.dict
#include <cstddef>
#include <cstdint>
#include <string>

#include "datamodel/json.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  dataModel::v1::ManifestProject project;
  dataModel::Json::deserialize(text, project);
  // The records must stay readable whatever was parsed into them.
  size_t total = 0;
  for (const auto& block : project.Metadata) {
    total += block.SchemaType.size() + block.SchemaSubtype.size() + block.FileNameSuffix.size();
    for (const auto& entry : block.Manifest) total += entry.Value.size() + entry.Name.size() + entry.Groups.size();
  }
  for (const auto& entry : project.Manifest) total += entry.Value.size() + entry.Name.size();
  return total == SIZE_MAX ? -1 : 0;
}
