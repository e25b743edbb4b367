#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "datamodel/iterator.h"

namespace dataModel {

class IObject;
class Property;

using PropertyIterator = IteratorHandle<Property>;

enum class PropertyType { Undefined = 0, Boolean = 1, Integer = 2, Number = 3, String = 4, Object = 5 };

// A named value cell. It can hold its own value, point to a record field, or refer to another
// Property; references are followed by everything except changeType.
class Property {
 public:
  // Shared handle to an object; copies share it. Handles over records and their member lists
  // do not own what they point to.
  class Object {
   public:
    explicit Object(std::shared_ptr<IObject> object);
    // An array view over a vector owned by someone else.
    template <class T>
    explicit Object(std::vector<T>& elements);

    static Object unowned(IObject& object);

    IObject* operator->() const { return object_.get(); }
    IObject& operator*() const { return *object_; }
    IObject* get() const { return object_.get(); }

    PropertyIterator begin() const;
    PropertyIterator end() const;
    std::string toString() const;

   private:
    std::shared_ptr<IObject> object_;
  };

  struct Undefined_t {};

  using Value = std::variant<bool, bool*, long long, long long*, double, double*, std::string,
                             std::string*, Object, Property*, Undefined_t>;

  Property(const char* literalName, PropertyType type, bool dynamic);
  Property(std::string name, PropertyType type, bool dynamic);
  // A Property with a given value: record members (pointers to fields), array elements.
  Property(const char* literalName, Value value, bool dynamic);
  Property(std::string name, Value value, bool dynamic);
  // A reference to target, with an empty name of its own.
  static Property referenceTo(Property& target);

  Property(const Property&) = default;
  Property(Property&&) = default;
  Property& operator=(const Property&) = default;
  Property& operator=(Property&&) = default;
  ~Property() = default;

  PropertyType getType() const;
  std::string_view name() const;
  bool isDynamic() const;
  bool isObject() const;
  Object asObject() const;
  std::string asString() const;
  const void* storageIdentity() const;

  void setBoolean(bool value);
  void setInteger(long long value);
  void setNumber(double value);
  void setString(std::string value);
  void setObject(Object object);
  void setUndefined(std::nullptr_t = nullptr);

  void changeType(PropertyType type);

  static void deepCopy(const Property& source, Property& destination);

 private:
  using Name = std::variant<const char*, std::string>;

  Property(Name name, Value value, bool dynamic);

  Property& target();
  const Property& target() const;
  void rename(std::string name);

  Name name_;
  bool dynamic_;
  Value value_;
};

// Answer to a bad position or key; writes into a copy of it go nowhere.
const Property& invalidProperty();
// The one object behind every non-object value.
Property::Object emptyObject();

}  // namespace dataModel
