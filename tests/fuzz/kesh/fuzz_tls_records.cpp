// What a server sends the card's TLS endpoint, from the first record on: the card connects as the
// remote boot does, a plain socket on the kit's loopback answers with records made from the input,
// and whatever session comes up is read through the endpoint's frame-length layer.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "card_peer.h"
#include "kesh/error.h"
#include "kesh/storage.h"
#include "kesh/system.h"
#include "kesh/tls_comm.h"

namespace {

// The server: takes one connection, reads what the card sends first and answers with the records.
void serve(card_peer::peer& p, const std::vector<uint8_t>& records) {
  const int l = xnet_socket(XNET_AF_INET, XNET_SOCK_STREAM, 0);
  xnet_sockaddr_in any{};
  any.sin_family = XNET_AF_INET;
  any.sin_port = xnet_htons(uint16_t(p.port()));
  const bool up = l >= 0 && xnet_bind(l, reinterpret_cast<xnet_sockaddr*>(&any), sizeof any) == 0 && xnet_listen(l, 1) == 0;
  p.listening();
  const int c = up ? xnet_accept(l, nullptr, nullptr) : -1;
  if (c >= 0) {
    uint8_t hello[2048];
    (void)xnet_recv(c, hello, sizeof hello, 0);
    for (size_t at = 0; at < records.size();) {
      const long n = xnet_send(c, records.data() + at, records.size() - at, 0);
      if (n <= 0) break;
      at += size_t(n);
    }
    xnet_close(c);
  }
  if (l >= 0) xnet_close(l);
}

// Records from the input: per record a type (handshake, alert, cipher change, application
// data or as it comes), a 16-bit length and the bytes, each behind a TLS 1.2 record header; a first
// byte with bit 7 set sends the input as it comes instead.
std::vector<uint8_t> records(const uint8_t* data, size_t size) {
  if (size && data[0] & 0x80) return std::vector<uint8_t>(data + 1, data + size);
  static const uint8_t kTypes[] = {22, 21, 20, 23};
  std::vector<uint8_t> out;
  for (size_t at = 0; at + 3 <= size;) {
    const uint8_t type = data[at];
    const size_t n = std::min<size_t>(size_t(data[at + 1] | data[at + 2] << 8), size - at - 3);
    const uint8_t header[5] = {type & 4 ? type : kTypes[type % 4], 3, 3, uint8_t(n >> 8), uint8_t(n)};
    out.insert(out.end(), header, header + 5);
    out.insert(out.end(), data + at + 3, data + at + 3 + n);
    at += 3 + n;
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static std::vector<uint8_t> current;
  static card_peer::peer server([](card_peer::peer& p) { serve(p, current); });
  current = records(data, size);
  server.session([&] {
    try {
      kesh::storage ks("null", true);
      kesh::tls_comm t(ks, kesh::device_cert_name().c_str());
      t.connect("127.0.0.1", server.port(), {});
      for (int i = 0; i < 4; ++i) (void)t.receive_b();
    } catch (const kesh::error&) {
    }
  });
  return 0;
}
