/*
 * Holds named values that convert what is written into them to their own type, unless they are
 * dynamic and take on the type written. The scalar setters resolve references through target(),
 * let a dynamic Property change type, then store into the inline value or the field it points to.
 * deepCopy goes through the same setters, so copying converts as well, and it recurses through
 * objects member by member. Object handles are shared, and storageIdentity tells when source and
 * destination are the same storage.
 */
#include "datamodel/property.h"

#include <cmath>
#include <limits>

#include "datamodel/number.h"
#include "datamodel/object.h"

namespace dataModel {

namespace {

// Merges several lambdas into one callable for std::visit; the using declaration puts their call
// operators into one overload set, so the held alternative picks its lambda by type.
template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

// Truncation toward zero; NaN and values beyond the range have no integer, so they saturate
// (NaN to 0) instead of being undefined.
long long truncateToInteger(double x) {
  // NaN fails both comparisons below, so it must be caught before the cast.
  if (std::isnan(x)) return 0;
  constexpr double kLimit = 9223372036854775808.0;  // 2^63
  // 2^63 is one more than the largest long long, hence >=; -2^63 is exactly the smallest and may
  // be cast, hence a plain <.
  if (x >= kLimit) return std::numeric_limits<long long>::max();
  if (x < -kLimit) return std::numeric_limits<long long>::min();
  return static_cast<long long>(x);
}

// Stores a converted value into whatever alternative the Property holds. Object and Undefined
// keep their value.
template <class FromBool, class FromInteger, class FromNumber, class FromString>
struct Store {
  // Converters instead of converted values, so just the one that the held alternative needs is
  // run.
  FromBool toBool;
  FromInteger toInt;
  FromNumber toDouble;
  FromString toText;
};

// Pointer alternatives write through to the field and keep pointing at it. The alternative never
// changes here, so a dynamic Property must change type before this call.
template <class S>
void storeInto(Property::Value& value, const S& s) {
  std::visit(Overloaded{
                 [&](bool& v) { v = s.toBool(); },
                 [&](bool* p) { *p = s.toBool(); },
                 [&](long long& v) { v = s.toInt(); },
                 [&](long long* p) { *p = s.toInt(); },
                 [&](double& v) { v = s.toDouble(); },
                 [&](double* p) { *p = s.toDouble(); },
                 [&](std::string& v) { v = s.toText(); },
                 [&](std::string* p) { *p = s.toText(); },
                 [](Property::Object&) {},
                 [](Property*) {},
                 [](Property::Undefined_t&) {},
             },
             value);
}

// Deduces the lambda types, which cannot be spelled out. The setters' lambdas capture locals by
// reference, so the result must not outlive the call.
template <class A, class B, class C, class D>
Store<A, B, C, D> makeStore(A a, B b, C c, D d) {
  return {a, b, c, d};
}

// The value of a scalar held inline or through a field pointer.
template <class T>
T scalar(const Property::Value& value) {
  if (const T* v = std::get_if<T>(&value)) return *v;
  if (T* const* p = std::get_if<T*>(&value)) return **p;
  // Reached when the value has another type; deepCopy avoids it by choosing T from getType().
  return T{};
}

// Depends on the order of alternatives in Property::Value, where a scalar's inline and pointer
// forms are neighbours: 2 and 3 are both Integer. Reordering the variant means changing this and
// storageIdentity.
PropertyType typeOf(const Property::Value& value) {
  switch (value.index()) {
    case 0:
    case 1:
      return PropertyType::Boolean;
    case 2:
    case 3:
      return PropertyType::Integer;
    case 4:
    case 5:
      return PropertyType::Number;
    case 6:
    case 7:
      return PropertyType::String;
    case 8:
      return PropertyType::Object;
    default:
      return PropertyType::Undefined;
  }
}

}  // namespace

// ---- Object handle

Property::Object::Object(std::shared_ptr<IObject> object) : object_(std::move(object)) {}

// The deleter does nothing, so the object must outlive the returned handle and its copies.
Property::Object Property::Object::unowned(IObject& object) {
  return Object(std::shared_ptr<IObject>(&object, [](IObject*) {}));
}

PropertyIterator Property::Object::begin() const {
  if (object_->hasCustomElements()) return object_->begin();
  return PropertyIterator(TypeErasedObjectIterator(*this, 0));
}

PropertyIterator Property::Object::end() const {
  if (object_->hasCustomElements()) return object_->end();
  // The end position is the size at this call; elements added during a loop are not visited.
  return PropertyIterator(TypeErasedObjectIterator(*this, object_->size()));
}

// Gives a count, not the contents: an array of three yields "[ items:3 ]".
std::string Property::Object::toString() const {
  const std::string count = std::to_string(object_->size());
  return object_->isArray() ? "[ items:" + count + " ]" : "{ properties:" + count + " }";
}

Property::Object emptyObject() {
  static const Property::Object shared(std::make_shared<EmptyObject>());
  return shared;
}

// Neither dynamic nor holding a storable type, so setters on a copy find nothing to change.
const Property& invalidProperty() {
  static const Property invalid("INVALID", PropertyType::Undefined, false);
  return invalid;
}

// ---- Property

Property::Property(Name name, Value value, bool dynamic)
    : name_(std::move(name)), dynamic_(dynamic), value_(std::move(value)) {}

// Keeps the name as a pointer without copying the characters, so they must outlive the Property.
// The value starts Undefined and changeType then installs the default for the type.
Property::Property(const char* literalName, PropertyType type, bool dynamic)
    : Property(Name(literalName), Undefined_t{}, dynamic) {
  changeType(type);
}

Property::Property(std::string name, PropertyType type, bool dynamic)
    : Property(Name(std::move(name)), Undefined_t{}, dynamic) {
  changeType(type);
}

Property::Property(const char* literalName, Value value, bool dynamic)
    : Property(Name(literalName), std::move(value), dynamic) {}

Property::Property(std::string name, Value value, bool dynamic)
    : Property(Name(std::move(name)), std::move(value), dynamic) {}

// Holds a raw pointer, so target must stay alive and in place. name() follows the reference and
// reports the target's name, not the empty one.
Property Property::referenceTo(Property& target) { return Property(Name(std::string()), &target, false); }

Property& Property::target() {
  Property* p = this;
  while (auto* const* next = std::get_if<Property*>(&p->value_)) p = *next;
  // A value lost to an exception during a change is reported, not read.
  if (p->value_.valueless_by_exception()) std::visit([](auto&&) {}, p->value_);
  return *p;
}

const Property& Property::target() const { return const_cast<Property*>(this)->target(); }

void Property::rename(std::string name) { target().name_ = std::move(name); }

PropertyType Property::getType() const {
  return typeOf(target().value_);
}

// The view points into the target's stored name and is invalid once that Property is renamed or
// destroyed.
std::string_view Property::name() const {
  return std::visit([](const auto& n) { return std::string_view(n); }, target().name_);
}

bool Property::isDynamic() const { return target().dynamic_; }

bool Property::isObject() const { return getType() == PropertyType::Object; }

Property::Object Property::asObject() const {
  if (const auto* object = std::get_if<Object>(&target().value_)) return *object;
  return emptyObject();
}

// Each pointer type needs its own lambda: without one, a pointer would convert implicitly to bool
// and print as "true".
std::string Property::asString() const {
  return std::visit(Overloaded{
                        [](bool v) -> std::string { return v ? "true" : "false"; },
                        [](const bool* p) -> std::string { return *p ? "true" : "false"; },
                        [](long long v) { return std::to_string(v); },
                        [](const long long* p) { return std::to_string(*p); },
                        [](double v) { return dataModel::toString(v); },
                        [](const double* p) { return dataModel::toString(*p); },
                        [](const std::string& v) { return v; },
                        [](const std::string* p) { return *p; },
                        [](const Object& o) { return o.toString(); },
                        [](const Property*) -> std::string { return {}; },  // unreachable: followed
                        [](const Undefined_t&) -> std::string { return "<undefined>"; },
                    },
                    target().value_);
}

// Inline and pointer forms both give the address of the data itself, so two Properties over one
// field compare equal. Undefined has no storage and gives null.
const void* Property::storageIdentity() const {
  const Value& v = target().value_;
  switch (v.index()) {
    case 0: return &std::get<0>(v);
    case 1: return std::get<1>(v);
    case 2: return &std::get<2>(v);
    case 3: return std::get<3>(v);
    case 4: return &std::get<4>(v);
    case 5: return std::get<5>(v);
    case 6: return std::get<6>(v).data();
    case 7: return std::get<7>(v)->data();
    case 8: return std::get<8>(v)->identity();
    default: return nullptr;
  }
}

// Acts on this Property itself, leaving a reference as it is. A matching type keeps its value, and
// a field pointer of that type stays in use; otherwise the old value is replaced by the new type's
// default.
void Property::changeType(PropertyType type) {
  if (std::holds_alternative<Property*>(value_)) return;
  if (getType() == type) return;
  switch (type) {
    case PropertyType::Boolean:
      value_ = false;
      break;
    case PropertyType::Integer:
      value_ = 0LL;
      break;
    case PropertyType::Number:
      value_ = 0.0;
      break;
    case PropertyType::String:
      value_ = std::string();
      break;
    case PropertyType::Object:
      value_ = Object(std::make_shared<GenericObject>());
      break;
    default:
      value_ = Undefined_t{};
      break;
  }
}

void Property::setBoolean(bool value) {
  Property& t = target();
  if (t.dynamic_) t.changeType(PropertyType::Boolean);
  storeInto(t.value_, makeStore([&] { return value; }, [&] { return value ? 1LL : 0LL; },
                                [&] { return value ? 1.0 : 0.0; },
                                [&] { return std::string(value ? "true" : "false"); }));
}

// In a Number field, integers beyond 2^53 may be rounded: 9007199254740993 becomes
// 9007199254740992.
void Property::setInteger(long long value) {
  Property& t = target();
  if (t.dynamic_) t.changeType(PropertyType::Integer);
  storeInto(t.value_, makeStore([&] { return value != 0; }, [&] { return value; },
                                [&] { return static_cast<double>(value); }, [&] { return std::to_string(value); }));
}

// An Integer field takes -2.7 as -2; a Boolean field takes NaN as true, since NaN != 0.0.
void Property::setNumber(double value) {
  Property& t = target();
  if (t.dynamic_) t.changeType(PropertyType::Number);
  storeInto(t.value_, makeStore([&] { return value != 0.0; }, [&] { return truncateToInteger(value); },
                                [&] { return value; }, [&] { return dataModel::toString(value); }));
}

void Property::setString(std::string value) {
  Property& t = target();
  if (t.dynamic_) t.changeType(PropertyType::String);
  // An inline string can take over the buffer; the other alternatives, string fields included, go
  // through the converters.
  if (auto* owned = std::get_if<std::string>(&t.value_)) {
    *owned = std::move(value);
    return;
  }
  storeInto(t.value_, makeStore([&] { return toBoolean(value); }, [&] { return toInteger(value); },
                                [&] { return toNumber(value); }, [&] { return value; }));
}

// A Property that is not dynamic keeps its value.
void Property::setUndefined(std::nullptr_t) {
  Property& t = target();
  if (t.dynamic_) t.value_ = Undefined_t{};
}

// Copies the contents into the object already held instead of sharing the given handle. A Property
// that is neither dynamic nor an object ignores the call.
void Property::setObject(Object object) {
  Property& t = target();
  if (t.dynamic_) t.changeType(PropertyType::Object);
  auto* own = std::get_if<Object>(&t.value_);
  if (own == nullptr) return;
  // Setting an object's contents from itself: clearing first would lose them.
  if ((*own)->identity() == object->identity()) return;
  // A GenericObject is emptied so that no old members remain; other kinds keep whatever the copy
  // does not overwrite.
  if (dynamic_cast<GenericObject*>(own->get()) != nullptr) (*own)->clear();
  const Property source("", Value(std::move(object)), true);
  deepCopy(source, t);
}

// The destination's setters decide the resulting type: Integer 5 copied into a String field that
// is not dynamic becomes "5".
void Property::deepCopy(const Property& sourceProperty, Property& destination) {
  const Property& source = sourceProperty.target();
  const void* identity = source.storageIdentity();
  // The null test keeps two Undefined values from counting as shared storage.
  if (identity != nullptr && identity == destination.storageIdentity()) return;

  switch (source.getType()) {
    case PropertyType::Boolean:
      destination.setBoolean(scalar<bool>(source.value_));
      return;
    case PropertyType::Integer:
      destination.setInteger(scalar<long long>(source.value_));
      return;
    case PropertyType::Number:
      destination.setNumber(scalar<double>(source.value_));
      return;
    case PropertyType::String:
      destination.setString(source.asString());
      return;
    case PropertyType::Undefined:
      destination.setUndefined();
      return;
    case PropertyType::Object:
      break;
  }

  // setObject calls back into deepCopy with an empty object, which ends at once because the
  // destination is an object by then.
  if (!destination.isObject()) destination.setObject(Object(std::make_shared<GenericObject>()));
  // These handles share ownership where there is any, keeping both objects alive while their
  // members are written.
  const Object from = source.asObject();
  const Object to = destination.asObject();

  // Such a container makes its own elements: append passes each new one to the callback to be
  // filled, after those already there.
  if (to->hasCustomElements()) {
    for (auto it = from.begin(), last = from.end(); it != last; ++it) {
      const Property element = *it;
      to->append([&](Property& into) { deepCopy(element, into); });
    }
    return;
  }

  const bool array = from->isArray();
  const bool generic = dynamic_cast<GenericObject*>(to.get()) != nullptr;
  // Arrays are appended to: two items copied into an array of three go to positions 3 and 4. Other
  // objects are matched by position from 0, not by name.
  uint32_t position = array ? to->size() : 0;
  for (auto it = from.begin(), last = from.end(); it != last; ++it, ++position) {
    const Property element = *it;
    // A local Property is enough for a record, whose members point to its fields or view its
    // lists.
    Property member = (*to)[position];
    // Appended array elements keep the position names their new object gave them.
    if (generic && !array) member.rename(std::string(element.name()));
    deepCopy(element, member);
  }
}

}  // namespace dataModel
