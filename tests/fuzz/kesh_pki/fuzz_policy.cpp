#include <flatbuffers/flatbuffers.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "kesh/error.h"
#include "kesh/policy.h"
#include "policy_generated.h"

// A signed record from outside: parse it and use every text form of it. The first byte chooses
// the record as it comes or a valid envelope around a fuzzed body, so that the body's parser is
// reached as often as the envelope's.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  std::vector<unsigned char> record;
  if (data[0] & 1) {
    flatbuffers::FlatBufferBuilder b;
    const auto body = b.CreateVector(data + 1, size - 1);
    const std::vector<unsigned char> signer(32, 0x11), signature(64, 0x22);
    b.Finish(kesh::fb::CreateSignedPolicy(b, body, b.CreateVector(signer), b.CreateVector(signature)));
    record.assign(b.GetBufferPointer(), b.GetBufferPointer() + b.GetSize());
  } else {
    record.assign(data + 1, data + size);
  }
  try {
    kesh::policy p(record.data(), static_cast<unsigned>(record.size()));
    std::string all = p.descr() + p.tag() + p.when();
    if (p.is_signed()) all += p.as_string() + p.fp().as_hex();
    kesh::policy wildcard;
    wildcard.set_value(p.value());
    (void)wildcard.allows(p);
    (void)p.allows(wildcard);
    (void)p.is_current();
  } catch (const kesh::error&) {
  }
  return 0;
}
