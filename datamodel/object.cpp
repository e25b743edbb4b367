/*
 * Supplies the default member lookup and iteration for objects, and the growth on demand of the
 * generic one. Reading a missing member of a GenericObject adds it, so a lookup there is also a
 * write.
 */
#include "datamodel/object.h"

namespace dataModel {

PropertyIterator IObject::begin() { return PropertyIterator(TypeErasedObjectIterator(*this, 0)); }

PropertyIterator IObject::end() { return PropertyIterator(TypeErasedObjectIterator(*this, size())); }

Property IObject::operator[](std::string_view name) {
  const uint32_t count = size();
  for (uint32_t i = 0; i < count; ++i) {
    Property member = (*this)[i];
    if (member.name() == name) return member;
  }
  return invalidProperty();
}

void IObject::append(const std::function<void(Property&)>&) {}

// Judged by the first member's name alone, so an empty object is not an array.
bool GenericObject::isArray() const { return !members_.empty() && members_.front().name() == "0"; }

Property GenericObject::operator[](uint32_t position) {
  // Only the position directly behind the last member may grow the object; a gap is refused.
  if (position > members_.size()) return invalidProperty();
  if (position == members_.size()) members_.emplace_back(std::to_string(position), PropertyType::Undefined, true);
  return Property::referenceTo(members_[position]);
}

Property GenericObject::operator[](std::string_view name) {
  for (Property& member : members_) {
    if (member.name() == name) return Property::referenceTo(member);
  }
  members_.emplace_back(std::string(name), PropertyType::Undefined, true);
  return Property::referenceTo(members_.back());
}

}  // namespace dataModel
