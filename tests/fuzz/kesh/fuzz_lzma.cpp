#include <cstddef>
#include <cstdint>
#include <new>
#include <vector>

#include "kesh/compress.h"
#include "kesh/error.h"
#include "kesh/stream.h"

// The same bytes through the streaming decoder (told the input's size, or left to ask its source)
// and the one-call decoders.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  try {
    kesh::stream::memreader src({data, size});
    kesh::stream::decompressor d(&src, size % 2 ? unsigned(-1) : static_cast<unsigned>(size), kesh::COMP_LZMA);
    unsigned char buf[5000];
    size_t total = 0;
    // Recorded sizes reach 4 GiB; a bounded amount of output is enough to exercise the decoder.
    while (total < (8u << 20) && !d.eof()) {
      const unsigned n = d.read(buf, sizeof buf);
      if (!n) break;
      total += n;
    }
  } catch (const kesh::error&) {
  }
  try {
    std::vector<unsigned char> out(1 << 16);
    size_t len = out.size();
    kesh::compress::decompress(data, size, out.data(), &len);
    (void)kesh::compress::decompress({data, size}, {out.data(), out.size()});
    // What the credentials' reader checks first: the recorded size, before any allocation.
    if (kesh::compress::recorded_size({data, size}) < 8u << 20) kesh::compress::decompress({data, size});
  } catch (const kesh::error&) {
  } catch (const std::bad_alloc&) {
  }
  return 0;
}
