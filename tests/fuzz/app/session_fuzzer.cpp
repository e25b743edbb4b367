// An update client's session: a sequence of requests, each several items, answered by the session
// against the card's file view on a RAM "flash0" volume, as the server answers frame after frame.
#include <flatbuffers/flatbuffers.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "ram_volumes.h"
#include "tesral_generated.h"
#include "tesral_session.h"

namespace {

using namespace quarn::fb;

// Paths a client asks for: every generated file, uploads of each kind, refused names; an index past
// the table takes the path from the input.
const char* const kPaths[] = {"/protocol/version",           "/hmi/status",
                              "/manifest/detailed",          "/manifest/standard",
                              "/manifest/access",            "/update/status",
                              "/status/hmi.ver",             "/update/update.stat",
                              "/update/files/set/app.bin",   "/update/files/set/META/Morwen.mf",
                              "/update/files/set/model.json", "/update/files/package.json",
                              "/update/files/set/startup.mon", "/update/files/meta/morwen.sig",
                              "/update/files/other/META/Morwen.mf", "/nowhere/x"};
const int kModes[] = {0, 0x20, 0x29, 1};

struct reader {
  const uint8_t* at;
  const uint8_t* end;
  uint8_t byte() { return at < end ? *at++ : 0; }
  uint16_t word() { return uint16_t(byte() | byte() << 8); }
  std::vector<uint8_t> bytes(size_t n) {
    n = std::min<size_t>(n, size_t(end - at));
    std::vector<uint8_t> out(at, at + n);
    at += n;
    return out;
  }
};

// One request: an item count, then per item its kind, a path index, a mode, a handle, an offset, a
// length and a data length with the data (a write's bytes, or the path when the index is past the
// table).
std::vector<uint8_t> request(reader& in, int32_t id) {
  flatbuffers::FlatBufferBuilder b;
  std::vector<flatbuffers::Offset<SessionRequestItem>> items;
  const unsigned count = 1 + in.byte() % 6;
  for (unsigned i = 0; i < count && in.at < in.end; ++i) {
    const uint8_t kind = in.byte(), path_index = in.byte(), mode = in.byte();
    const int8_t handle = int8_t(in.byte());
    const int32_t offset = in.word() * (kind & 0x80 ? 16 : 1), length = in.word() - (kind & 0x40 ? 0x8000 : 0);
    const std::vector<uint8_t> data = in.bytes(in.byte() * (kind & 0x20 ? 32u : 1u));
    const std::string path = path_index % 32 < 16 ? kPaths[path_index % 16] : std::string(data.begin(), data.end());
    flatbuffers::Offset<OpenRequest> open;
    flatbuffers::Offset<CloseRequest> close;
    flatbuffers::Offset<ReadRequest> read;
    flatbuffers::Offset<WriteRequest> write;
    flatbuffers::Offset<PathRequest> path_request;
    switch (kind % 7) {
      case 0: open = CreateOpenRequest(b, b.CreateString(path), mode & 0x80 ? mode : kModes[mode % 4]); break;
      case 1: close = CreateCloseRequest(b, handle); break;
      case 2: read = CreateReadRequest(b, handle, length, offset); break;
      case 3: write = CreateWriteRequest(b, handle, b.CreateVector(data), offset); break;
      default: path_request = CreatePathRequest(b, b.CreateString(path)); break;
    }
    const bool missing = mode & 0x40;  // the item's table left out
    items.push_back(CreateSessionRequestItem(b, kind % 7 == 6 ? int32_t(kind) : int32_t(kind % 7), missing ? 0 : open,
                                             missing ? 0 : close, missing ? 0 : read, missing ? 0 : write,
                                             kind % 7 == 4 ? path_request : 0, kind % 7 == 5 ? path_request : 0));
  }
  b.Finish(CreateSessionRequest(b, id, b.CreateVector(items)));
  return std::vector<uint8_t>(b.GetBufferPointer(), b.GetBufferPointer() + b.GetSize());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool ready = (kesh_test::make_ram_volumes(), true);
  (void)ready;
  // A volume that start-up could not create is formatted again on the card's flash, which a RAM
  // volume does not stand in for: the status says the volume is there.
  XFS_volume_mount_status_s status{};
  // No socket: the replies are built and not sent.
  quarn::TesralSessionQuarn session(-1, status);
  reader in{data, data + size};
  for (int32_t id = 1; in.at < in.end && id <= 16; ++id) {
    const std::vector<uint8_t> frame = request(in, id);
    auto parser = std::make_unique<fieldbus::tl::tesral::TesralParser>();
    if (!verifySessionRequest(*parser, frame.data(), frame.size())) std::abort();  // what the builder makes is valid
    session.processRequest(std::move(parser));
  }
  return 0;
}
