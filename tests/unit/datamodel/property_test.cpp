/*
 * Checks how a Property stores, converts and shares its value. The main divide is the dynamic
 * flag: a dynamic Property takes on the type of whatever is set, a non-dynamic one keeps its type
 * and converts or ignores the value. A value can sit inside the Property, in a field reached by
 * pointer, in an object, or behind a reference to another Property, and the tests check which
 * storage a write reaches. The last tests cover copying, where plain copies share objects while
 * setObject and deepCopy duplicate contents.
 */
#include "datamodel/property.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>

#include "datamodel/object.h"
#include "datamodel/v1/manifest.h"

namespace dataModel {
namespace {

using Setter = std::function<void(Property&)>;

// Naming a member creates it, so the members stand in the order of the list.
Property::Object makeObject(std::initializer_list<std::pair<const char*, long long>> members) {
  auto object = std::make_shared<GenericObject>();
  for (const auto& [name, value] : members) (*object)[std::string_view(name)].setInteger(value);
  return Property::Object(object);
}

// Position equal to the count appends, so i has to start at 0 and rise by one; a skipped position
// would answer INVALID and the value would be lost.
Property::Object makeArray(std::initializer_list<long long> elements) {
  auto object = std::make_shared<GenericObject>();
  uint32_t i = 0;
  for (long long v : elements) (*object)[i++].setInteger(v);
  return Property::Object(object);
}

// Fields that record members point to, one per scalar type.
struct Fields {
  bool b = false;
  long long i = 0;
  double d = 0.0;
  std::string s;
};

// The Property keeps a pointer into f and no copy, so f must outlive it. Types other than the
// three named end up at the string field.
Property fieldProperty(PropertyType type, Fields& f) {
  switch (type) {
    case PropertyType::Boolean: return Property("f", Property::Value(&f.b), false);
    case PropertyType::Integer: return Property("f", Property::Value(&f.i), false);
    case PropertyType::Number: return Property("f", Property::Value(&f.d), false);
    default: return Property("f", Property::Value(&f.s), false);
  }
}

// Reads the field directly and not through the Property, which proves that a write reached the
// record's own storage.
std::string fieldText(PropertyType type, const Fields& f) {
  switch (type) {
    case PropertyType::Boolean: return f.b ? "true" : "false";
    case PropertyType::Integer: return std::to_string(f.i);
    case PropertyType::Number: return toString(f.d);
    default: return f.s;
  }
}

// Every setter on a non-dynamic Property of every type: the type stays and the value converts.
TEST(PropertyValues, NonDynamicTargetsConvert) {
  // Two setters in the table capture this by reference, so it has to stay in scope until the loop
  // has run.
  const double nan = std::nan("");
  // Numbers become integers by cutting toward zero, so -2.9 gives -2; values out of range stop at
  // the limits, and NaN gives 0. For a boolean, what differs from zero is true, NaN included.
  // Expected values are compared as text, so Number rows show ".0" or an exponent.
  const struct {
    PropertyType type;
    const char* what;
    Setter set;
    const char* expected;
  } cases[] = {
      {PropertyType::Boolean, "setBoolean true", [](Property& p) { p.setBoolean(true); }, "true"},
      {PropertyType::Boolean, "setInteger -5", [](Property& p) { p.setInteger(-5); }, "true"},
      {PropertyType::Boolean, "setNumber NaN", [&](Property& p) { p.setNumber(nan); }, "true"},
      {PropertyType::Boolean, "setNumber 0.0", [](Property& p) { p.setNumber(0.0); }, "false"},
      {PropertyType::Boolean, "setString 0.0", [](Property& p) { p.setString("0.0"); }, "false"},
      {PropertyType::Boolean, "setString False", [](Property& p) { p.setString("False"); }, "true"},
      {PropertyType::Integer, "setBoolean true", [](Property& p) { p.setBoolean(true); }, "1"},
      {PropertyType::Integer, "setInteger -5", [](Property& p) { p.setInteger(-5); }, "-5"},
      {PropertyType::Integer, "setNumber -2.9", [](Property& p) { p.setNumber(-2.9); }, "-2"},
      {PropertyType::Integer, "setNumber 1e30", [](Property& p) { p.setNumber(1e30); }, "9223372036854775807"},
      {PropertyType::Integer, "setNumber -1e30", [](Property& p) { p.setNumber(-1e30); }, "-9223372036854775808"},
      {PropertyType::Integer, "setNumber NaN", [&](Property& p) { p.setNumber(nan); }, "0"},
      {PropertyType::Integer, "setString 12abc", [](Property& p) { p.setString("12abc"); }, "12"},
      {PropertyType::Integer, "setString abc", [](Property& p) { p.setString("abc"); }, "0"},
      {PropertyType::Number, "setBoolean true", [](Property& p) { p.setBoolean(true); }, "1.0"},
      {PropertyType::Number, "setInteger -5", [](Property& p) { p.setInteger(-5); }, "-5.0"},
      {PropertyType::Number, "setInteger 2^53+1", [](Property& p) { p.setInteger(9007199254740993LL); },
       "9.007199254740992e15"},
      {PropertyType::Number, "setNumber 1e-13", [](Property& p) { p.setNumber(1e-13); }, "1e-13"},
      {PropertyType::Number, "setString 2.5x", [](Property& p) { p.setString(" 2.5x"); }, "2.5"},
      {PropertyType::String, "setBoolean false", [](Property& p) { p.setBoolean(false); }, "false"},
      {PropertyType::String, "setInteger -5", [](Property& p) { p.setInteger(-5); }, "-5"},
      {PropertyType::String, "setNumber 1e20", [](Property& p) { p.setNumber(1e20); }, "1e20"},
      {PropertyType::String, "setString x", [](Property& p) { p.setString("x"); }, "x"},
  };
  // Each case once on an inline value and once on a record field reached by pointer.
  for (const auto& c : cases) {
    Property inlineValue("p", c.type, false);
    c.set(inlineValue);
    EXPECT_EQ(inlineValue.getType(), c.type) << c.what;
    EXPECT_EQ(inlineValue.asString(), c.expected) << c.what;

    // Fresh fields for each case, so a leftover from the previous one cannot pass for a successful
    // write.
    Fields fields;
    Property field = fieldProperty(c.type, fields);
    c.set(field);
    EXPECT_EQ(field.getType(), c.type) << c.what;
    EXPECT_EQ(fieldText(c.type, fields), c.expected) << c.what << " (field)";
  }
}

// What no conversion applies to: the value is kept.
TEST(PropertyValues, NonDynamicTargetsKeepTheirValue) {
  // The order matters: the object test below runs the first five by index and must leave out
  // setObject, which stays last.
  const Setter setters[] = {
      [](Property& p) { p.setBoolean(true); },      [](Property& p) { p.setInteger(3); },
      [](Property& p) { p.setNumber(1.5); },        [](Property& p) { p.setString("text"); },
      [](Property& p) { p.setUndefined(); },        [](Property& p) { p.setObject(makeObject({{"a", 1}})); },
  };
  for (const auto& set : setters) {
    // A non-dynamic Undefined has no type to convert to, so even setString leaves it undefined.
    Property undefined("p", PropertyType::Undefined, false);
    set(undefined);
    EXPECT_EQ(undefined.asString(), "<undefined>");
  }
  // An object takes no scalar.
  for (size_t i = 0; i < 5; ++i) {
    // Starts with an object of its own that has no members, hence the count of 0 after each
    // ignored setter.
    Property object("p", PropertyType::Object, false);
    setters[i](object);
    EXPECT_EQ(object.asString(), "{ properties:0 }");
  }
  // Scalars keep their value on setUndefined and setObject.
  for (PropertyType type : {PropertyType::Boolean, PropertyType::Integer, PropertyType::Number, PropertyType::String}) {
    Property p("p", type, false);
    // "1" converts to a value other than the default in all four types: true, 1, 1.0 and "1". A
    // reset to the default by the calls below would therefore show.
    p.setString("1");
    const std::string before = p.asString();
    p.setUndefined();
    p.setObject(makeObject({{"a", 1}}));
    EXPECT_EQ(p.getType(), type);
    EXPECT_EQ(p.asString(), before);
  }
}

TEST(PropertyValues, DynamicTargetsTakeTheSettersType) {
  const struct {
    Setter set;
    PropertyType type;
    const char* expected;
  } cases[] = {
      {[](Property& p) { p.setBoolean(true); }, PropertyType::Boolean, "true"},
      {[](Property& p) { p.setInteger(-5); }, PropertyType::Integer, "-5"},
      {[](Property& p) { p.setNumber(0.25); }, PropertyType::Number, "0.25"},
      {[](Property& p) { p.setString("x"); }, PropertyType::String, "x"},
      {[](Property& p) { p.setUndefined(); }, PropertyType::Undefined, "<undefined>"},
      {[](Property& p) { p.setObject(makeObject({{"a", 1}, {"b", 2}, {"c", 3}})); }, PropertyType::Object,
       "{ properties:3 }"},
  };
  // The start types cover a plain value, a string and an object, so a change of type has to
  // replace each kind of storage.
  for (PropertyType start : {PropertyType::Integer, PropertyType::String, PropertyType::Object}) {
    for (const auto& c : cases) {
      // A new Property for each pair, since the setter changes its type for good.
      Property p("p", start, true);
      c.set(p);
      EXPECT_EQ(p.getType(), c.type);
      EXPECT_EQ(p.asString(), c.expected);
    }
  }
}

TEST(PropertyValues, DynamicFieldIsDisconnectedByATypeChange) {
  // The Property starts out pointing at code. While the type stays Integer, a write goes through
  // to it. The string "9" does not fit, so the dynamic Property switches to storage of its own and
  // code keeps its 8.
  long long code = 7;
  Property p("Code", Property::Value(&code), true);
  p.setInteger(8);  // same type: still the field
  EXPECT_EQ(code, 8);
  p.setString("9");
  EXPECT_EQ(p.getType(), PropertyType::String);
  EXPECT_EQ(code, 8);
}

TEST(PropertyValues, ReferencesAreFollowed) {
  Property target("target", PropertyType::Integer, false);
  Property ref = Property::referenceTo(target);
  // A reference to a reference: setters, type, name and storage identity all resolve along the
  // whole chain to target.
  Property refRef = Property::referenceTo(ref);

  refRef.setString("41");
  // The text was converted because target is a non-dynamic Integer; the references on the way have
  // no say in the type.
  EXPECT_EQ(target.asString(), "41");
  EXPECT_EQ(refRef.getType(), PropertyType::Integer);
  EXPECT_EQ(refRef.name(), "target");
  EXPECT_EQ(refRef.storageIdentity(), target.storageIdentity());

  ref.changeType(PropertyType::String);  // a reference itself is left as it is
  // changeType is the exception to following: called on ref, it must not reach through and turn
  // target into a String.
  EXPECT_EQ(target.getType(), PropertyType::Integer);

  // The dynamic flag that counts is the final Property's.
  Property dyn("dyn", PropertyType::Integer, true);
  // The temporary reference is gone after this statement, but the write went to dyn, which keeps
  // both the new type and the value.
  Property::referenceTo(dyn).setString("x");
  EXPECT_EQ(dyn.getType(), PropertyType::String);
}

TEST(PropertyValues, AsObjectOfNonObjectsIsTheSharedEmptyObject) {
  Property p("p", PropertyType::Integer, false);
  EXPECT_FALSE(p.isObject());
  // Pointers are compared, so this is the one shared object and not just another empty one. A
  // caller can thus ask a scalar for its members without checking for null first.
  EXPECT_EQ(p.asObject().get(), emptyObject().get());
  EXPECT_EQ(p.asObject()->size(), 0u);
  EXPECT_EQ(invalidProperty().name(), "INVALID");
  EXPECT_EQ(invalidProperty().getType(), PropertyType::Undefined);
}

TEST(PropertyValues, CopiesShareObjectsButNotStrings) {
  Property a("a", PropertyType::Object, true);
  (*a.asObject())[std::string_view("m")].setInteger(1);
  // The copy holds the same object, so the member "n" added through b makes two members visible
  // through a.
  Property b = a;
  (*b.asObject())[std::string_view("n")].setInteger(2);
  EXPECT_EQ(a.asObject()->size(), 2u);

  Property s("s", PropertyType::String, false);
  s.setString("one");
  // A string is held by value, so t starts with the text and name of s and then goes its own way.
  Property t = s;
  t.setString("two");
  EXPECT_EQ(s.asString(), "one");
  EXPECT_EQ(std::string(t.name()), "s");
}

TEST(PropertyValues, SetObjectCopiesContents) {
  // The source is changed after the call, once by a new member and once by a new value for "a".
  // Neither may show in p, which has to keep two members and the value 1.
  const Property::Object source = makeObject({{"a", 1}, {"b", 2}});
  Property p("p", PropertyType::Undefined, true);
  p.setObject(source);
  (*source)[std::string_view("c")].setInteger(3);
  (*source)[std::string_view("a")].setInteger(10);
  ASSERT_EQ(p.asObject()->size(), 2u);
  EXPECT_EQ((*p.asObject())[std::string_view("a")].asString(), "1");

  // A second setObject replaces the members of a generic object.
  p.setObject(makeObject({{"z", 5}}));
  // Old members are removed first: adding "z" to "a" and "b" would give three.
  ASSERT_EQ(p.asObject()->size(), 1u);
  EXPECT_EQ((*p.asObject())[0u].name(), "z");

  // Its own object: the contents stay.
  p.setObject(p.asObject());
  // Clearing before copying would empty the source as well when both are the same object, so that
  // case has to be recognised.
  ASSERT_EQ(p.asObject()->size(), 1u);
  EXPECT_EQ((*p.asObject())[0u].asString(), "5");
}

TEST(PropertyValues, SetObjectIntoRecordFillsByPosition) {
  // The source's names x and y are unknown to the record and play no part. The first value goes to
  // Value, the second to Code, where the text "42" becomes the number 42.
  v1::ManifestEntry entry;
  // Unowned means that p only points at entry, so the record has to outlive it and its fields can
  // be checked directly.
  Property p("entry", Property::Value(Property::Object::unowned(entry)), false);
  auto source = std::make_shared<GenericObject>();
  (*source)[std::string_view("x")].setString("1.2.3");
  (*source)[std::string_view("y")].setString("42");
  p.setObject(Property::Object(source));
  EXPECT_EQ(entry.Value, "1.2.3");
  EXPECT_EQ(entry.Code, 42);
}

TEST(PropertyValues, DeepCopy) {
  // Onto a reference to itself: nothing happens.
  Property s("s", PropertyType::String, false);
  // Source and destination are compared after following references; ref leads back to s, so the
  // text must survive untouched.
  s.setString("keep");
  Property ref = Property::referenceTo(s);
  Property::deepCopy(s, ref);
  EXPECT_EQ(s.asString(), "keep");

  // Arrays are appended to, keeping position names.
  Property dest("d", PropertyType::Undefined, true);
  // The destination begins as the array [9]. Appending 1 and 2 gives [9, 1, 2], so the source's
  // element "1", with the value 2, becomes element "2". Keeping the source's names would collide
  // with "0" and break the array.
  dest.setObject(makeArray({9}));
  Property::deepCopy(Property("", Property::Value(makeArray({1, 2})), true), dest);
  const Property::Object d = dest.asObject();
  ASSERT_EQ(d->size(), 3u);
  EXPECT_TRUE(d->isArray());
  EXPECT_EQ(d.toString(), "[ items:3 ]");
  for (uint32_t i = 0; i < 3; ++i) EXPECT_EQ((*d)[i].name(), std::to_string(i));
  EXPECT_EQ((*d)[std::string_view("2")].asString(), "2");

  // A record into a dynamic Property becomes a generic object with the record's names.
  v1::ManifestEntry entry;
  // Name is left empty on purpose: the copy must still have all four members.
  entry.Value = "v";
  entry.Code = 5;
  entry.Groups = {1, 2};
  Property copy("c", PropertyType::Undefined, true);
  Property::deepCopy(Property("", Property::Value(Property::Object::unowned(entry)), false), copy);
  const Property::Object c = copy.asObject();
  ASSERT_EQ(c->size(), 4u);
  // Types come along with the values, so Code stays an Integer and is not turned into text.
  EXPECT_EQ((*c)[std::string_view("Code")].getType(), PropertyType::Integer);
  EXPECT_EQ((*c)[std::string_view("Code")].asString(), "5");
  EXPECT_EQ((*c)[std::string_view("Groups")].asString(), "[ items:2 ]");
  entry.Groups.clear();  // the copy holds its own elements
  // Clearing the record's vector would empty a copy that only wrapped it; the second group is
  // still 2.
  EXPECT_EQ((*(*c)[std::string_view("Groups")].asObject())[1u].asString(), "2");

  // An object into a non-dynamic scalar is dropped.
  Property scalar("n", PropertyType::Integer, false);
  Property::deepCopy(copy, scalar);
  // The scalar cannot change its type and an object has no conversion to Integer, so the initial 0
  // remains.
  EXPECT_EQ(scalar.asString(), "0");
}

}  // namespace
}  // namespace dataModel
