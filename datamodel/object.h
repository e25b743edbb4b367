/*
 * Gives records, dynamic documents and vectors one interface, so that readers and iterators need
 * not know which they hold. Members come out as Property values that refer to the underlying data,
 * and writing through them changes the object. GenericObject makes members as they are asked for,
 * __ArrayWrapper presents a record's vector, and EmptyObject answers everything with
 * invalidProperty. The iterator classes are built to live inside the fixed buffer of an
 * IteratorHandle.
 */
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "datamodel/number.h"
#include "datamodel/property.h"

namespace dataModel {

// A structured value: members reached by position or by name, handed out as Properties.
class IObject {
 public:
  virtual ~IObject() = default;
  virtual void clear() = 0;
  virtual bool isNull(uint32_t position) const = 0;
  virtual const void* identity() const = 0;
  virtual uint32_t size() const = 0;
  virtual bool isArray() const = 0;
  // When true, the JSON reader passes nested arrays and objects to append instead of looking up a
  // member.
  virtual bool hasCustomElements() const = 0;
  // Tells the JSON reader where array elements go: from position 0 if true, behind the existing
  // elements if false.
  virtual bool isFixedSchema() const = 0;
  virtual PropertyIterator begin();
  virtual PropertyIterator end();
  virtual Property operator[](uint32_t position) = 0;
  // First member whose name matches, else a copy of invalidProperty.
  virtual Property operator[](std::string_view name);
  virtual int64_t key() const = 0;
  // An override makes a new element and calls fill on its Property; the default adds nothing and
  // never calls fill.
  virtual void append(const std::function<void(Property&)>& fill);

 protected:
  // Protected, so that copying happens through a concrete class and an object can't be sliced by
  // way of its interface.
  IObject() = default;
  IObject(const IObject&) = default;
  IObject& operator=(const IObject&) = default;
};

// Members made on demand; used for dynamic documents.
class GenericObject final : public IObject {
 public:
  void clear() override { members_.clear(); }
  bool isNull(uint32_t position) const override { return position >= size(); }
  const void* identity() const override { return this; }
  uint32_t size() const override { return static_cast<uint32_t>(members_.size()); }
  bool isArray() const override;
  bool hasCustomElements() const override { return false; }
  bool isFixedSchema() const override { return false; }
  Property operator[](uint32_t position) override;
  Property operator[](std::string_view name) override;
  int64_t key() const override { return 0; }

 private:
  std::vector<Property> members_;
};

class EmptyObject final : public IObject {
 public:
  void clear() override {}
  bool isNull(uint32_t) const override { return true; }
  const void* identity() const override { return this; }
  uint32_t size() const override { return 0; }
  bool isArray() const override { return false; }
  bool hasCustomElements() const override { return false; }
  // A fixed schema, because no lookup can add a member here.
  bool isFixedSchema() const override { return true; }
  Property operator[](uint32_t) override { return invalidProperty(); }
  Property operator[](std::string_view) override { return invalidProperty(); }
  int64_t key() const override { return 0; }
};

// Walks any object by position through its operator[].
class TypeErasedObjectIterator final : public TypeErasedIterator_base<Property> {
 public:
  TypeErasedObjectIterator(IObject& object, uint32_t position) : object_(&object), position_(position) {}
  // Takes the handle as well as the raw pointer, for objects that might otherwise be released
  // during the walk; the constructor above relies on the caller for that.
  TypeErasedObjectIterator(const Property::Object& object, uint32_t position)
      : object_(object.get()), position_(position), keep_(object) {}

  // Must not be used at the end position: a growing object would answer by adding a member there.
  Property operator*() const override { return (*object_)[position_]; }
  TypeErasedObjectIterator& operator++() override {
    ++position_;
    return *this;
  }
  bool operator!=(const TypeErasedIterator_base<Property>& other) const override {
    // An iterator of another class counts as different, so comparing mixed kinds is defined and
    // never equal.
    const auto* o = dynamic_cast<const TypeErasedObjectIterator*>(&other);
    return o == nullptr || o->object_ != object_ || o->position_ != position_;
  }
  TypeErasedIterator_base<Property>* clone(void* buffer) const override {
    return new (buffer) TypeErasedObjectIterator(*this);
  }

 private:
  IObject* object_;
  uint32_t position_;
  std::optional<Property::Object> keep_;  // holds a handle's object alive while iterating
};

// The Property that stands for element position of a vector: numbers by pointer, records as
// unowned objects. Named by its position.
template <class T>
Property elementProperty(T& element, uint32_t position) {
  // A number is bound by its address, so assigning to the Property changes the vector's element
  // itself.
  if constexpr (std::is_same_v<T, long long>) {
    return Property(std::to_string(position), Property::Value(&element), false);
  } else {
    static_assert(std::is_base_of_v<IObject, T>, "elements are numbers or records");
    return Property(std::to_string(position), Property::Value(Property::Object::unowned(element)), false);
  }
}

// Iterates a vector directly, without going through an object.
template <class T>
class TypeErasedIterator final : public TypeErasedIterator_base<Property> {
 public:
  // The counter only names the elements; the pointer decides where the iterator stands. Both
  // advance together.
  TypeErasedIterator(T* element, uint32_t counter) : element_(element), counter_(counter) {}

  Property operator*() const override { return elementProperty(*element_, counter_); }
  TypeErasedIterator& operator++() override {
    ++element_;
    ++counter_;
    return *this;
  }
  bool operator!=(const TypeErasedIterator_base<Property>& other) const override {
    const auto* o = dynamic_cast<const TypeErasedIterator*>(&other);
    // Comparing the pointers is enough, since the counter follows from them within one vector.
    return o == nullptr || o->element_ != element_;
  }
  TypeErasedIterator_base<Property>* clone(void* buffer) const override {
    return new (buffer) TypeErasedIterator(*this);
  }

 private:
  T* element_;
  uint32_t counter_;
};

// An array view over a vector that belongs to the record containing it.
template <class T>
class __ArrayWrapper final : public IObject {
 public:
  // The deleter does nothing because the record owns the vector, so the record must outlive this
  // view.
  explicit __ArrayWrapper(std::vector<T>& elements) : elements_(&elements, [](std::vector<T>*) {}) {}

  void clear() override { elements_->clear(); }
  bool isNull(uint32_t position) const override { return position >= size(); }
  // The address of the storage, not of the view: two views of one vector agree, but the value can
  // change when the vector grows.
  const void* identity() const override { return elements_->data(); }
  uint32_t size() const override { return static_cast<uint32_t>(elements_->size()); }
  bool isArray() const override { return true; }
  bool hasCustomElements() const override { return false; }
  bool isFixedSchema() const override { return false; }
  // Goes straight to the elements, so a walk must not add any: growth may move the storage from
  // under the pointers.
  PropertyIterator begin() override { return PropertyIterator(TypeErasedIterator<T>(elements_->data(), 0)); }
  PropertyIterator end() override {
    return PropertyIterator(TypeErasedIterator<T>(elements_->data() + elements_->size(), size()));
  }
  Property operator[](uint32_t position) override {
    if (position > elements_->size()) return invalidProperty();
    // Asking for the position right behind the end adds a default element, which is how the JSON
    // reader fills arrays. This may move the others, so Properties obtained earlier have to be
    // fetched again.
    if (position == elements_->size()) elements_->emplace_back();
    return elementProperty((*elements_)[position], position);
  }
  Property operator[](std::string_view name) override {
    // Checked first because toIndex turns unusable text into 0, which would silently select the
    // first element.
    if (!isIndex(name)) return invalidProperty();
    return (*this)[toIndex(name)];
  }
  int64_t key() const override { return 0; }

 private:
  std::shared_ptr<std::vector<T>> elements_;
};

// Defined here and not with the class, because making the wrapper needs its complete type.
template <class T>
Property::Object::Object(std::vector<T>& elements) : object_(std::make_shared<__ArrayWrapper<T>>(elements)) {}

}  // namespace dataModel
