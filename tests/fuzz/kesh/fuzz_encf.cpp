#include <cstddef>
#include <cstdint>
#include <cstring>

#include "kesh/error.h"
#include "kesh/stream.h"

// The first 32 bytes are the key, the rest the file, so that valid MACs can be found.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 32) return 0;
  try {
    kesh::stream::memreader src({data + 32, size - 32});
    kesh::stream::decryptor d(&src, {data, 32}, kesh::ENC_AES_CBC);
    unsigned char buf[3000];
    while (d.read(buf, sizeof buf) > 0) {
    }
  } catch (const kesh::error&) {
  }
  return 0;
}
