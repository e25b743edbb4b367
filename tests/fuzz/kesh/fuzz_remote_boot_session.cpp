// A boot server's whole session with the card's remote boot, over TLS on the kit's loopback: the
// card connects, and the server sends a sequence of commands, files and raw bytes from the input
// (then closes), as a server on the production line would, or one that lies about sizes and frames.
#include <flatbuffers/flatbuffers.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "card_peer.h"
#include "kesh/error.h"
#include "kesh/remote_boot.h"
#include "kesh/storage.h"
#include "kesh/tls_comm.h"
#include "tftp_generated.h"

namespace {

using bytes = std::vector<unsigned char>;

const char* const kNames[] = {"/META/Morwen.mf", "/META/Morwen.sig", "/META/Morwen.crt", "/META/Morwen.cpol",
                              "/app.bin",        "/fpga.bit",        "/other.bin",        "/META/Morwen.key"};

bytes finished(flatbuffers::FlatBufferBuilder& b) { return bytes(b.GetBufferPointer(), b.GetBufferPointer() + b.GetSize()); }

// What the server sends: a frame (sent with its length) and raw bytes after it.
struct step {
  bytes frame, raw;
};

// Per step a kind, a name index, flags and a 16-bit length with that many bytes. Kinds: 0 a file
// (its bytes follow raw; flags bit 0: the size one more than sent, bit 1: a size beyond any memory),
// 1 quit (bit 0: without an answer), 2 another command (text, blob or note), 3 the bytes as a frame,
// 4 the bytes raw, without a length.
std::vector<step> steps(const uint8_t* data, size_t size) {
  std::vector<step> out;
  for (size_t at = 0; at + 5 <= size && out.size() < 12;) {
    const uint8_t kind = data[at], name = data[at + 1], flags = data[at + 2];
    const size_t n = std::min<size_t>(size_t(data[at + 3] | data[at + 4] << 8), size - at - 5);
    const bytes payload(data + at + 5, data + at + 5 + n);
    at += 5 + n;
    flatbuffers::FlatBufferBuilder b;
    switch (kind % 5) {
      case 0: {
        const uint64_t claimed = flags & 2 ? uint64_t(1) << 40 : n + (flags & 1);
        b.Finish(Config::CreateTftp_cmd(b, Config::Tftp_command::Tftp_file,
                                        Config::CreateTftp_file(b, b.CreateString(kNames[name % 8]), claimed).Union()));
        out.push_back({finished(b), payload});
        break;
      }
      case 1:
        b.Finish(Config::CreateTftp_cmd(b, Config::Tftp_command::Tftp_quit, Config::CreateTftp_quit(b, !(flags & 1)).Union()));
        out.push_back({finished(b), {}});
        break;
      case 2: {
        const auto text = b.CreateString(reinterpret_cast<const char*>(payload.data()), payload.size());
        if (flags % 3 == 0) b.Finish(Config::CreateTftp_cmd(b, Config::Tftp_command::Tftp_text, Config::CreateTftp_text(b, text).Union()));
        if (flags % 3 == 1) b.Finish(Config::CreateTftp_cmd(b, Config::Tftp_command::Tftp_blob, Config::CreateTftp_blob(b, text).Union()));
        if (flags % 3 == 2) b.Finish(Config::CreateTftp_cmd(b, Config::Tftp_command::Tftp_note, Config::CreateTftp_note(b, text).Union()));
        out.push_back({finished(b), {}});
        break;
      }
      case 3: out.push_back({payload, {}}); break;
      default: out.push_back({{}, payload}); break;
    }
  }
  return out;
}

// The boot server: a session of the steps, then the connection closed.
void serve(card_peer::peer& p, const std::vector<step>& steps) {
  try {
    kesh::storage ks("null", true);
    kesh::tls_comm t(ks, nullptr);
    t.listen(p.port());
    p.listening();
    t.accept(true);
    (void)t.receive_b();  // the card's greeting
    for (const step& st : steps) {
      if (!st.frame.empty()) t.send(kesh_gsl::span<unsigned char const>(st.frame.data(), st.frame.size()));
      if (!st.raw.empty()) t.send_nolen(kesh_gsl::span<unsigned char const>(st.raw.data(), st.raw.size()));
    }
    t.disconnect();
  } catch (const std::exception&) {
    p.listening();  // also when listening failed
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static std::vector<step> current;
  static card_peer::peer server([](card_peer::peer& p) { serve(p, current); });
  current = steps(data, size);
  server.session([&] {
    kesh::storage ks("null", true);
    void* entry = nullptr;
    try {
      // Bitstreams go to a callback that takes them, or that stops the load on the input's say.
      const bool stop = size && data[0] & 0x80;
      (void)kesh::remote_boot(ks, "127.0.0.1", server.port(), &entry, [stop](unsigned long*, unsigned long) { return !stop; },
                              [](unsigned) {});
    } catch (const kesh::error&) {
    }
  });
  return 0;
}
