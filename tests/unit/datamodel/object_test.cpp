/*
 * Checks the objects that a Property can hold through their common interface: generic objects that
 * make members on demand, wrappers around a vector, and the manifest records with their fixed
 * members. All are reached by position or by name, and an access that fits nothing answers with a
 * Property named INVALID instead of failing. The wrappers and records work on the caller's own
 * data, so writes are checked there as well.
 */
#include "datamodel/object.h"

#include <gtest/gtest.h>

#include <vector>

#include "datamodel/v1/manifest.h"

namespace dataModel {
namespace {

// Copies each name into a string, so the result does not depend on the object. The order is that
// of iteration, which the tests rely on.
std::vector<std::string> namesOf(const Property::Object& object) {
  std::vector<std::string> names;
  for (auto it = object.begin(), end = object.end(); it != end; ++it) names.emplace_back((*it).name());
  return names;
}

TEST(GenericObjects, MembersAreMadeOnDemand) {
  GenericObject o;
  // An empty generic object is not an array yet; it becomes one through a member named by its
  // position.
  EXPECT_FALSE(o.isArray());
  o[0u].setInteger(1);  // position = count appends a member named by its position
  EXPECT_TRUE(o.isArray());
  EXPECT_EQ(o.size(), 1u);
  EXPECT_EQ(o[0u].name(), "0");
  // With one member, only position 1 could append. Position 5 would leave a gap, so it is refused
  // and the size stays.
  EXPECT_EQ(o[5u].name(), "INVALID");
  EXPECT_EQ(o.size(), 1u);

  o[std::string_view("x")].setString("a");
  o[std::string_view("x")].setString("b");  // the same member again
  EXPECT_EQ(o.size(), 2u);
  // "x" was the second member made, so it is also found at position 1, with the value of the last
  // write.
  EXPECT_EQ(o[1u].asString(), "b");
  EXPECT_FALSE(o.isNull(1));
  EXPECT_TRUE(o.isNull(2));

  // A write into an invalid answer goes nowhere.
  Property lost = o[9u];
  lost.setString("nowhere");
  // Invalid answers are shared, so a write that got through would show in later ones too.
  EXPECT_EQ(invalidProperty().getType(), PropertyType::Undefined);
  EXPECT_EQ(o.size(), 2u);

  EXPECT_EQ(Property::Object(std::make_shared<GenericObject>()).toString(), "{ properties:0 }");
  o.clear();
  EXPECT_EQ(o.size(), 0u);
}

TEST(GenericObjects, IterationVisitsPositionsInOrder) {
  auto o = std::make_shared<GenericObject>();
  for (const char* n : {"a", "b", "c", "d"}) (*o)[std::string_view(n)].setString(n);
  EXPECT_EQ(namesOf(Property::Object(o)), (std::vector<std::string>{"a", "b", "c", "d"}));
  EXPECT_TRUE(namesOf(emptyObject()).empty());
}

TEST(ArrayWrappers, ElementsByPositionAndName) {
  // The wrapper holds no elements of its own, as the identity check below shows, so the vector
  // must outlive it.
  std::vector<long long> numbers{10, 11, 12};
  Property::Object array(numbers);
  IObject& a = *array;
  EXPECT_TRUE(a.isArray());
  EXPECT_FALSE(a.isFixedSchema());
  EXPECT_EQ(a.identity(), numbers.data());

  a[std::string_view("2")].setInteger(22);
  EXPECT_EQ(numbers[2], 22);
  // A name must be a position in its plain form: "02" is refused although 2 exists. "5" is well
  // formed but lies past the end of three elements.
  for (const char* bad : {"02", "-1", "12345678901", "x", "5"}) {
    EXPECT_EQ(a[std::string_view(bad)].name(), "INVALID") << bad;
  }
  // Position = count appends a default element, further positions are invalid.
  EXPECT_EQ(a[3u].asString(), "0");
  // Merely reading position 3 made the vector grow from three to four, so an access at the count
  // is not free of side effects.
  EXPECT_EQ(numbers.size(), 4u);
  EXPECT_EQ(a[5u].name(), "INVALID");
  EXPECT_EQ(a[1u].name(), "1");
  EXPECT_EQ(array.toString(), "[ items:4 ]");

  // Native iterators walk the vector itself.
  std::vector<std::string> seen;
  for (auto it = a.begin(), end = a.end(); it != end; ++it) seen.push_back(std::string((*it).name()) + "=" + (*it).asString());
  EXPECT_EQ(seen, (std::vector<std::string>{"0=10", "1=11", "2=22", "3=0"}));

  a.clear();
  EXPECT_TRUE(numbers.empty());
}

TEST(ArrayWrappers, RecordElementsAreUnownedObjects) {
  std::vector<v1::ManifestEntry> entries(1);
  Property::Object array(entries);
  Property element = (*array)[0u];
  ASSERT_TRUE(element.isObject());
  // The element's identity is the address of the record in the vector, so the write by name below
  // changes entries[0] itself.
  EXPECT_EQ(element.asObject()->identity(), &entries[0]);
  (*element.asObject())[std::string_view("Name")].setString("n");
  EXPECT_EQ(entries[0].Name, "n");
  (*array)[1u];
  // The bare access above appended this record. Growth may move the vector's storage, so the
  // earlier element, which points into it, is not used any more.
  EXPECT_EQ(entries.size(), 2u);
}

TEST(ManifestRecords, MembersAndNullness) {
  v1::ManifestProject project;
  // Nullness differs by member: an empty Metadata does not count as null, an empty Manifest does.
  EXPECT_FALSE(project.isNull(0));
  EXPECT_TRUE(project.isNull(1));
  EXPECT_EQ(namesOf(Property::Object::unowned(project)), (std::vector<std::string>{"Metadata", "Manifest"}));

  v1::MetadataEntry block;
  EXPECT_EQ(namesOf(Property::Object::unowned(block)),
            (std::vector<std::string>{"SchemaType", "SchemaSubtype", "Manifest", "FileNameSuffix"}));
  EXPECT_FALSE(block.isNull(0));
  // Position 2 is the block's Manifest, null while empty, whereas the equally empty SchemaType at
  // position 0 is not.
  EXPECT_TRUE(block.isNull(2));

  v1::ManifestEntry entry;
  EXPECT_EQ(namesOf(Property::Object::unowned(entry)), (std::vector<std::string>{"Value", "Code", "Groups", "Name"}));
  // Writes convert to the field's type: "42" becomes 42, and 3.7 is appended to Groups as 3. key()
  // then answers with the Code.
  entry[std::string_view("Code")].setString("42");
  (*entry[std::string_view("Groups")].asObject())[0u].setNumber(3.7);
  EXPECT_EQ(entry.key(), 42);
  EXPECT_EQ(entry.Groups, std::vector<long long>{3});
  EXPECT_FALSE(entry.isNull(1));
  EXPECT_TRUE(entry.isNull(3));
  // A record has a fixed set of members, so position 4, equal to the count, appends nothing here,
  // unlike in a generic object.
  EXPECT_EQ(entry[4u].name(), "INVALID");
  EXPECT_EQ(entry[std::string_view("Other")].name(), "INVALID");

  // Clearing a record resets its fields to their defaults; the members themselves remain.
  entry.clear();
  EXPECT_EQ(entry.Code, 0);
  EXPECT_TRUE(entry.Groups.empty());

  project.Manifest.emplace_back();
  project.Metadata.emplace_back();
  project.clear();
  EXPECT_TRUE(project.Manifest.empty() && project.Metadata.empty());
}

}  // namespace
}  // namespace dataModel
