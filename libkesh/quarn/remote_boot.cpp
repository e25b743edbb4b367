#include "kesh/remote_boot.h"

#include <memory>
#include <string>
#include <vector>

#include "flatbuffers/flatbuffers.h"
#include "kesh/boot_auth.h"
#include "kesh/error.h"
#include "kesh/flash_boot.h"
#include "kesh/manifest.h"
#include "kesh/system.h"
#include "kesh/tls_comm.h"
#include "kesh/util.h"
#include "core/settings.h"
#include "tftp_command.h"
#include "tftp_generated.h"

namespace kesh {

namespace {
constexpr uint8_t kLastTag = 5;
}  // namespace

// The result points into frame, so frame must outlive it and stay unchanged. The verifier's limits
// are 64 nested levels and 1000000 tables.
const Config::Tftp_cmd* verified_command(const std::vector<unsigned char>& frame) {
  flatbuffers::Verifier v(frame.data(), frame.size(), 64, 1000000);
  if (!Config::VerifyTftp_cmdBuffer(v)) KESH_FAIL("Broken message");
  const Config::Tftp_cmd* cmd = Config::GetTftp_cmd(frame.data());
  // The generated verifier passes tags it does not know.
  if (uint8_t(cmd->command_type()) > kLastTag) KESH_FAIL("Broken message");
  return cmd;
}

namespace {

// Manifests and companions are small; a larger announcement is refused before anything is read.
constexpr uint32_t kMaxMetaFile = 1024 * 1024;

void reply(tls_comm& t, uint8_t code, const char* status, const std::string& message) {
  flatbuffers::FlatBufferBuilder b(256);
  // Strings must be finished before the table is begun, since FlatBuffers cannot build one inside
  // the other.
  const auto s = b.CreateString(status);
  const auto m = b.CreateString(message);
  Config::Tftp_replyBuilder r(b);
  r.add_code(code);
  r.add_status(s);
  r.add_message(m);
  b.Finish(r.Finish());
  t.send(kesh_gsl::span<unsigned char const>(b.GetBufferPointer(), b.GetSize()));
}

std::string last_element(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

bool ends_with(const std::string& s, const char* tail) {
  const std::string t = tail;
  return s.size() >= t.size() && s.compare(s.size() - t.size(), t.size(), t) == 0;
}

struct session {
  std::unique_ptr<manifest> m;
  std::vector<unsigned char> manifest_bytes, sig, crt, cpol;
  std::string base;
  // Set by the first image that loads, cleared by a new manifest.
  bool authorised = false;
  unsigned loaded = 0;
};

std::vector<unsigned char> receive_file(tls_comm& t, uint32_t size) {
  if (size > kMaxMetaFile) KESH_FAIL("file of %u bytes refused", unsigned(size));
  std::vector<unsigned char> bytes(size);
  if (size) t.receive_nolen(bytes.data(), size);
  return bytes;
}

// Reads off the bytes of a file the card refuses, so that the server sees the refusal instead of a
// reset connection; a size beyond the card's memory is not read at all.
void drain(stream::tls& source) {
  if (source.left() > kDdrEnd - kDdrBase) return;
  unsigned char bytes[512];
  while (source.left()) source.read(bytes, sizeof bytes);
}

[[noreturn]] void refuse(tls_comm& t, uint32_t size, const std::string& why) {
  stream::tls source(&t, size);
  drain(source);
  KESH_FAIL("%s", why.c_str());
}

// Loads one image from the session.
void load_image(storage& ks, tls_comm& t, session& s, const std::string& name, uint32_t size, void** entry,
                const std::function<bool(unsigned long*, unsigned long)>& bitstream_ready) {
  if (!s.authorised) authorize_remote_boot(ks, s.manifest_bytes, s.sig, s.crt, s.cpol);
  const manifest::component* c = nullptr;
  try {
    c = s.m->find_file(name.substr(1).c_str());
  } catch (const error& e) {
    refuse(t, size, e.what());
  }
  if (!c) refuse(t, size, fmt("'%s' is not listed in the manifest", name.c_str()));
  if (c->type != manifest::BIN && c->type != manifest::BIT)
    refuse(t, size, "Only flat binaries and bitstreams supported in network boot");
  // The server's size must be the stored size the manifest gives: nothing more is taken.
  if (c->csize > 0 && uint64_t(size) != uint64_t(c->csize))
    refuse(t, size,
           fmt("'%s': the server sends %u bytes, the manifest lists %lld", name.c_str(), unsigned(size), (long long)c->csize));
  stream::tls source(&t, size);
  kesh::bitstream_ready ready;
  if (c->type == manifest::BIT) {
    if (!bitstream_ready) KESH_FAIL("no bitstream callback for '%s'", name.c_str());
    ready = [&](uint32_t* words, uint32_t count) {
      const bool ok = bitstream_ready(reinterpret_cast<unsigned long*>(words), count);
      if (!ok) KESH_LOG(LOG_DEBUG, "Bitstream ready reported an exit, quit");
      return ok;
    };
  }
  void* at = nullptr;
  bool ok = false;
  try {
    ok = load_stream(ks, &source, s.m.get(), c, &at, ready, int(size));
  } catch (const error&) {
    // Refused part-way: the rest is read off, unless the session itself failed.
    try {
      drain(source);
    } catch (const error&) {
    }
    throw;
  }
  // Bytes the chain did not take are read off, so that the next frame starts where it should.
  drain(source);
  if (!ok) KESH_FAIL("hash mismatch on '%s'", c->name.c_str());
  if (c->type == manifest::BIN) {
    if (!verify_memarea(static_cast<const unsigned char*>(at), unsigned(c->size), c->phash.c_str()))
      KESH_FAIL("Load of '%s' failed, hash mismatch", name.c_str());
    *entry = at;
    record_loaded_image({c->name, uintptr_t(at), uint32_t(c->size)});
  }
  s.authorised = true;
  KESH_LOG(LOG_DEBUG, "Loaded file '%s' successfully\n", name.c_str());
  ++s.loaded;
}

}  // namespace

int remote_boot(storage& ks, const char* host, int port, void** entry,
                std::function<bool(unsigned long*, unsigned long)> bitstream_ready,
                std::function<void(unsigned)> progress) {
  if (!entry) KESH_FAIL("Invalid argument");
  *entry = nullptr;
  clear_loaded_images();
  tls_comm t(ks, device_cert_name().c_str());
  t.set_read_timeout(settings::kRemoteBootIdleMs);
  t.connect(host, port, {});
  t.send("BOOTING");
  session s;
  auto finish = [&](int result) {
    s.m.reset();
    KESH_LOG(LOG_DEBUG, "Remote boot finished");
    t.disconnect();
    return result;
  };
  for (;;) {
    try {
      const std::vector<unsigned char> frame = t.receive_b();
      const Config::Tftp_cmd* cmd = verified_command(frame);
      if (cmd->command_type() == Config::Tftp_command::Tftp_file) {
        const Config::Tftp_file* f = cmd->command_as_Tftp_file();
        const std::string name = f->name() ? f->name()->str() : std::string();
        const uint32_t size = uint32_t(f->size());
        KESH_LOG(LOG_DEBUG, "Receiving file '%s'...", name.c_str());
        std::string message;
        if (manifest::is_manifest(name)) {
          KESH_LOG(LOG_DEBUG, "Manifest '%s'...", last_element(name).c_str());
          std::vector<unsigned char> bytes = receive_file(t, size);
          KESH_LOG(LOG_DEBUG, "Got %u bytes, excpected %u", unsigned(bytes.size()), unsigned(size));
          auto fresh = std::make_unique<manifest>(kesh_gsl::span<unsigned char const>(bytes.data(), bytes.size()));
          fresh->set_name(last_element(name));  // messages name the manifest by its file
          s.m = std::move(fresh);
          s.manifest_bytes = std::move(bytes);
          s.base = name.size() >= 3 ? name.substr(0, name.size() - 3) : name;
          s.authorised = false;
          KESH_LOG(LOG_DEBUG, "%s", s.m->version().c_str());
        } else if (s.m && manifest::is_companion_file(s.base, name)) {
          std::vector<unsigned char> bytes = receive_file(t, size);
          if (ends_with(name, ".sig"))
            s.sig = std::move(bytes);
          else if (ends_with(name, ".crt"))
            s.crt = std::move(bytes);
          else if (ends_with(name, ".cpol"))
            s.cpol = std::move(bytes);
        } else {
          if (!s.m) {
            KESH_LOG(LOG_DEBUG, "ERROR: Expected to get manifest first, quit");
            return finish(0);
          }
          load_image(ks, t, s, name, size, entry, bitstream_ready);
          message = "ok";
          if (progress) progress(s.loaded);
        }
        reply(t, 0, "ok", message);
      } else if (cmd->command_type() == Config::Tftp_command::Tftp_quit) {
        KESH_LOG(LOG_DEBUG, "Quit config server");
        if (cmd->command_as_Tftp_quit()->respond())
          reply(t, 0, "ok", "Quit OK");
        else
          KESH_LOG(LOG_DEBUG, "Don't send response to quit");
        return finish(1);
      } else {
        KESH_FAIL("Invalid command");
      }
    } catch (const error& e) {
      KESH_LOG(LOG_WARNING, "ERROR: %s (%d)", e.what(), e.code());
      try {
        reply(t, uint8_t(e.code() & 0xFF), "ERROR", e.what());
      } catch (const error&) {
      }
      return finish(0);
    }
  }
}

}  // namespace kesh
