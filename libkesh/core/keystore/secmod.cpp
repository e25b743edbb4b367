/*
 * Turns a security module description, six text fields, into a FlatBuffers table and back, and
 * gives it a base64 text form. The stored bytes are verified before any field is read, and
 * as_string builds on as_bin.
 */
#include "kesh/secmod.h"

#include <mbedtls/base64.h>

#include "kesh/error.h"
#include "secmod_generated.h"

namespace kesh {
namespace {
constexpr unsigned kMaxDepth = 64;
constexpr unsigned kMaxTables = 1000000;
constexpr size_t kTextSize = 4096;
}  // namespace

secmod::secmod() : storable(ST_SECMOD) {}

secmod::secmod(const unsigned char* data, unsigned len) : storable(ST_SECMOD) { deserialize({data, len}); }

secmod::~secmod() { KESH_LOG(LOG_DEBUG, "~secmod"); }

st_item_type secmod::type() const { return ST_SECMOD; }

void secmod::deserialize(kesh_gsl::span<unsigned char const> data) {
  KESH_LOG(LOG_DEBUG, "deserialize");
  // The accessors follow offsets in the data without checking them, so the whole buffer is
  // verified first, with limits on nesting depth and table count.
  flatbuffers::Verifier verifier(data.data(), data.size(), kMaxDepth, kMaxTables, true);
  if (!data.data() || !verifier.VerifyBuffer<fb::SecurityModule>(nullptr)) KESH_FAIL("Invalid security module object");
  const auto* t = flatbuffers::GetRoot<fb::SecurityModule>(data.data());
  const flatbuffers::String* texts[kFields] = {t->text0(), t->text1(), t->text2(), t->text3(), t->text4(), t->text5()};
  for (unsigned i = 0; i < kFields; ++i) fields[i] = texts[i]->str();
}

kesh_gsl::span<unsigned char const> secmod::as_bin() const {
  KESH_LOG(LOG_DEBUG, "as_bin");
  flatbuffers::FlatBufferBuilder builder(1024);
  flatbuffers::Offset<flatbuffers::String> s[kFields];
  // FlatBuffers does not allow a string to be created while a table is open, so all six exist
  // before the table builder starts.
  for (unsigned i = 0; i < kFields; ++i) s[i] = builder.CreateString(fields[i]);
  fb::SecurityModuleBuilder table(builder);
  table.add_text5(s[5]);
  table.add_text4(s[4]);
  table.add_text3(s[3]);
  table.add_text2(s[2]);
  table.add_text1(s[1]);
  table.add_text0(s[0]);
  builder.Finish(table.Finish());
  // The builder dies with this call, so the bytes move to m_bin. The span stays valid until the
  // next as_bin.
  m_bin.assign(builder.GetBufferPointer(), builder.GetBufferPointer() + builder.GetSize());
  return {m_bin.data(), m_bin.size()};
}

std::string secmod::as_string() const {
  const auto bin = as_bin();
  unsigned char text[kTextSize];
  size_t n = 0;
  // The text buffer limits the module size: base64 needs 4 characters per 3 bytes and a
  // terminator, so 3069 bytes still fit in 4096 and 3070 raise an error.
  KESH_MBEDTLS(mbedtls_base64_encode(text, sizeof text, &n, bin.data(), bin.size()));
  return "secmod:" + std::string(reinterpret_cast<const char*>(text), n);
}

}  // namespace kesh
