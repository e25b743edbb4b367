/*
 * Builds a one-item buffer with the schema's generated code, verifies it and reads it back, then
 * checks that a copy with a changed first byte is refused.
 */
#include <gtest/gtest.h>

#include "smoke_generated.h"

namespace {

TEST(FlatBuffersBuild, SchemaCompiledAtBuildTimeBuildsAndVerifies) {
  flatbuffers::FlatBufferBuilder fbb;
  // The string is finished before CreateItem opens its table, because FlatBuffers does not allow a
  // string to be built inside an open table.
  std::vector<flatbuffers::Offset<smoke::Item>> items{smoke::CreateItem(fbb, fbb.CreateString("fw"), 7)};
  fbb.Finish(smoke::CreateRoot(fbb, fbb.CreateVector(items)));

  flatbuffers::Verifier verifier(fbb.GetBufferPointer(), fbb.GetSize(), 64, 1000000);
  ASSERT_TRUE(smoke::VerifyRootBuffer(verifier));
  const smoke::Root* root = smoke::GetRoot(fbb.GetBufferPointer());
  ASSERT_EQ(1u, root->items()->size());
  EXPECT_EQ("fw", root->items()->Get(0)->name()->str());
  EXPECT_EQ(7u, root->items()->Get(0)->value());

  std::vector<uint8_t> damaged(fbb.GetBufferPointer(), fbb.GetBufferPointer() + fbb.GetSize());
  damaged[0] = 0xff;  // root offset past the end
  flatbuffers::Verifier bad(damaged.data(), damaged.size(), 64, 1000000);
  EXPECT_FALSE(smoke::VerifyRootBuffer(bad));
}

}  // namespace
