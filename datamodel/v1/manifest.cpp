/*
 * Exposes the fields of three record types as Properties addressed by position. operator[] builds
 * a fresh Property over the live field or list on each call, so writes through it reach the
 * record. isNull uses the same positions, and the two switches of a record must stay in step.
 */
#include "datamodel/v1/manifest.h"

namespace dataModel::v1 {

namespace {

// Members are fixed by position; values stored into them convert to the field's type.
template <class Field>
Property member(const char* name, Field& field) {
  // Stores the field's address, so the Property must not outlive the record.
  return Property(name, Property::Value(&field), false);
}

// Chosen over the general template for vectors, which are wrapped in an array view because Value
// has no vector pointer.
template <class T>
Property member(const char* name, std::vector<T>& list) {
  return Property(name, Property::Value(Property::Object(list)), false);
}

}  // namespace

// Assigns over the fields in place, so the record's address, and with it identity(), stays the
// same.
void ManifestEntry::clear() { *this = ManifestEntry(); }

bool ManifestEntry::isNull(uint32_t position) const {
  switch (position) {
    case 0: return Value.empty();
    // A code of 0 counts as null, just like an empty text or list.
    case 1: return Code == 0;
    case 2: return Groups.empty();
    case 3: return Name.empty();
    default: return true;
  }
}

Property ManifestEntry::operator[](uint32_t position) {
  switch (position) {
    case 0: return member("Value", Value);
    case 1: return member("Code", Code);
    case 2: return member("Groups", Groups);
    case 3: return member("Name", Name);
    default: return invalidProperty();
  }
}

void MetadataEntry::clear() { *this = MetadataEntry(); }

bool MetadataEntry::isNull(uint32_t position) const {
  switch (position) {
    case 0:
    // Both schema names count as present even when empty.
    case 1: return false;
    case 2: return Manifest.empty();
    case 3: return FileNameSuffix.empty();
    default: return true;
  }
}

Property MetadataEntry::operator[](uint32_t position) {
  switch (position) {
    case 0: return member("SchemaType", SchemaType);
    case 1: return member("SchemaSubtype", SchemaSubtype);
    case 2: return member("Manifest", Manifest);
    case 3: return member("FileNameSuffix", FileNameSuffix);
    default: return invalidProperty();
  }
}

void ManifestProject::clear() {
  Metadata.clear();
  Manifest.clear();
}

bool ManifestProject::isNull(uint32_t position) const {
  switch (position) {
    // Metadata is reported as present even with no blocks in it.
    case 0: return false;
    case 1: return Manifest.empty();
    default: return true;
  }
}

Property ManifestProject::operator[](uint32_t position) {
  switch (position) {
    case 0: return member("Metadata", Metadata);
    case 1: return member("Manifest", Manifest);
    default: return invalidProperty();
  }
}

}  // namespace dataModel::v1
