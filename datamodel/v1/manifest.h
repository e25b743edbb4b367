#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "datamodel/object.h"

namespace dataModel::v1 {

// What the records share: fixed members by position, each record its own storage.
template <uint32_t Count>
class Record : public IObject {
 public:
  const void* identity() const override { return this; }
  uint32_t size() const override { return Count; }
  bool isArray() const override { return false; }
  bool hasCustomElements() const override { return false; }
  bool isFixedSchema() const override { return true; }
  int64_t key() const override { return 0; }
};

// One information item: value text, numeric code, group numbers, display name.
class ManifestEntry final : public Record<4> {
 public:
  std::string Value;
  long long Code = 0;
  std::vector<long long> Groups;
  std::string Name;

  void clear() override;
  bool isNull(uint32_t position) const override;
  Property operator[](uint32_t position) override;
  using IObject::operator[];
  int64_t key() const override { return Code; }
};

// One metadata block with its own entry list.
class MetadataEntry final : public Record<4> {
 public:
  std::string SchemaType;
  std::string SchemaSubtype;
  std::vector<ManifestEntry> Manifest;
  std::string FileNameSuffix;

  void clear() override;
  bool isNull(uint32_t position) const override;
  Property operator[](uint32_t position) override;
  using IObject::operator[];
};

// A product-information or version manifest document.
class ManifestProject final : public Record<2> {
 public:
  std::vector<MetadataEntry> Metadata;
  std::vector<ManifestEntry> Manifest;

  void clear() override;
  bool isNull(uint32_t position) const override;
  Property operator[](uint32_t position) override;
  using IObject::operator[];
};

}  // namespace dataModel::v1
