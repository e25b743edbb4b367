// The update session server on the TCP/IP kit's sockets.
#include "tesral_session.h"

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <vector>

#include "common/endian/LittleEndian.h"
#include "console.h"
#include "xnet/xnet.h"

using fieldbus::tl::tesral::TesralParser;

// On success root points into data and nothing is copied, so the bytes must stay in place until
// the request has been answered. On failure the parser is left as it was, with a null root and
// invalid set. The data starts after the length prefix.
bool verifySessionRequest(TesralParser& parser, const uint8_t* data, size_t length) {
  // The verifier's standard limits: depth 64, a million tables.
  flatbuffers::Verifier verifier(data, length, 64, 1000000);
  if (!quarn::fb::VerifySessionRequestBuffer(verifier)) return false;
  parser.root = quarn::fb::GetSessionRequest(data);
  parser.id = parser.root->id();
  parser.invalid = false;
  return true;
}

namespace quarn {

namespace {

enum Kind : uint8_t { kOpen = 0, kClose = 1, kRead = 2, kWrite = 3, kPathRequest = 4, kPathOperation = 5 };

// Keeps the low byte with its sign: -12 stays -12, but -200 would become 56. Result codes
// therefore have to lie between -128 and 127.
int32_t status8(int result) { return int32_t(int8_t(result)); }

}  // namespace

TesralSessionQuarn::TesralSessionQuarn(int socket, XFS_volume_mount_status_s& status)
    : socket_(socket), status_(status) {
  record_.session = std::make_unique<FlashSession>(status_);
}

// Finishes the reply in the shared builder, sends it and empties the builder for the next one. A
// failed send is remembered for the life of the session, so later calls return false too, and
// nextFrame then closes the connection.
bool TesralSessionQuarn::sendSessionReply(flatbuffers::Offset<fb::SessionReply> root) {
  if (framed_)
    builder_.FinishSizePrefixed(root);
  else
    builder_.Finish(root);
  const uint8_t* data = builder_.GetBufferPointer();
  size_t left = builder_.GetSize();
  // The whole frame or nothing: a peer that stops taking data ends the connection.
  while (left > 0 && socket_ >= 0) {
    const long n = xnet_send(socket_, data, left, 0);
    if (n <= 0) {
      sendFailed_ = true;
      break;
    }
    // A send may take only part of the data: if 600 of 1000 bytes go out, the next turn offers the
    // remaining 400.
    data += n, left -= size_t(n);
  }
  // Only now, because data points into the builder's own memory.
  builder_.Clear();
  return !sendFailed_;
}

bool TesralSessionQuarn::sendRejectReply() {
  fb::SessionReplyBuilder reply(builder_);
  reply.add_status(1);
  return sendSessionReply(reply.Finish());
}

// Handle 0 in a request means the file opened last, so a client can open and then write without
// naming a handle. Real handles start at 1. The result is -1 when no file is current.
int TesralSessionQuarn::effectiveHandle(int requested) const {
  return requested != 0 ? requested : record_.currentHandle;
}

flatbuffers::Offset<fb::SessionReplyItem> TesralSessionQuarn::answer(const fb::SessionRequestItem& item,
                                                                      int32_t& readTotal) {
  IFlashSession& session = *record_.session;
  const int32_t kind = item.kind();
  auto only = [&](int32_t k) { return fb::CreateSessionReplyItem(builder_, k); };
  switch (uint8_t(kind)) {
    case kOpen: {
      if (!item.open() || !item.open()->path()) return only(kind);
      const int r = session.open(item.open()->path()->str(), item.open()->mode());
      record_.currentHandle = r >= 1 ? r : -1;
      const auto result = r >= 1 ? fb::CreateOpenResult(builder_, 0, r) : fb::CreateOpenResult(builder_, status8(r), 0);
      return fb::CreateSessionReplyItem(builder_, kind, result);
    }
    case kClose: {
      if (!item.close()) return only(kind);
      const int handle = effectiveHandle(item.close()->handle());
      int r = kBadHandle;
      if (handle >= 0) {
        r = session.close(handle);
        // Whichever handle was closed, no handle is current afterwards.
        if (r >= 0) record_.currentHandle = -1;
      }
      return fb::CreateSessionReplyItem(builder_, kind, 0, fb::CreateCloseResult(builder_, status8(r < 0 ? r : 0)));
    }
    case kRead: {
      if (!item.read()) return only(kind);
      const int32_t length = item.read()->length(), offset = item.read()->offset();
      int status = 0, count = 0;
      flatbuffers::Offset<flatbuffers::Vector<uint8_t>> data;
      const int handle = effectiveHandle(item.read()->handle());
      if (length < 0 || offset < 0) {
        status = kNotSupported;
      } else if (int64_t(readTotal) + length > kReadLimit) {
        status = kReadTooLarge;
      } else if (handle < 0) {
        status = kBadHandle;
      } else {
        const int size = session.size(handle);
        int r = 0;
        if (size < 0) {
          r = size;
        } else if (size == 0) {
          std::vector<uint8_t> tmp(static_cast<size_t>(length));
          r = session.read(handle, tmp.data(), unsigned(length), offset);
          if (r > 0) data = builder_.CreateVector(tmp.data(), size_t(r));
        } else if (unsigned(size) > unsigned(offset)) {
          const int64_t n = std::min<int64_t>(length, int64_t(size) - offset);
          uint8_t* into = nullptr;
          const auto reserved = builder_.CreateUninitializedVector(size_t(n), &into);
          r = session.read(handle, into, unsigned(n), offset);
          if (r >= 0) data = reserved;
        }
        if (r < 0) {
          status = r;
          data = {};
        } else {
          count = r;
          readTotal += r;
        }
      }
      return fb::CreateSessionReplyItem(builder_, kind, 0, 0, fb::CreateReadResult(builder_, status8(status), count, data));
    }
    case kWrite: {
      if (!item.write() || !item.write()->data()) return only(kind);
      const int handle = effectiveHandle(item.write()->handle());
      int status = 0, count = 0;
      if (handle < 0) {
        status = kBadHandle;
      } else {
        const auto* d = item.write()->data();
        const int r = session.write(handle, d->data(), d->size(), item.write()->offset());
        if (r < 0)
          status = r;
        else
          count = r;
      }
      return fb::CreateSessionReplyItem(builder_, kind, 0, 0, 0, fb::CreateWriteResult(builder_, status8(status), count));
    }
    case kPathRequest:
      return fb::CreateSessionReplyItem(builder_, kind, 0, 0, 0, 0, fb::CreateStatusResult(builder_, status8(kNotSupported)));
    case kPathOperation: {
      if (!item.path_operation()) return only(kind);
      const auto* path = item.path_operation()->path();
      const int r = session.pathOperation(path ? path->str() : std::string());
      return fb::CreateSessionReplyItem(builder_, kind, 0, 0, 0, 0, 0, fb::CreateStatusResult(builder_, status8(r)));
    }
    default:
      return fb::CreateSessionReplyItem(builder_);
  }
}

// Items are answered in order and finished before the vector, and the vector before the reply
// table, because FlatBuffers does not allow one table to be built inside another.
void TesralSessionQuarn::processRequest(std::unique_ptr<TesralParser> parser) {
  std::vector<flatbuffers::Offset<fb::SessionReplyItem>> items;
  int32_t readTotal = 0;
  for (const fb::SessionRequestItem* item : *parser->root->items()) items.push_back(answer(*item, readTotal));
  const auto list = builder_.CreateVector(items);
  fb::SessionReplyBuilder reply(builder_);
  reply.add_id(parser->id);
  reply.add_items(list);
  served_ = true;
  sendSessionReply(reply.Finish());
}

// Takes at most one frame from the front of the buffer. expected_ equal to kReceiveBuffer means
// the length is still unknown. No real frame can have that size: the largest is 18432 + 4 = 18436,
// one less than the marker.
TesralSessionQuarn::Frame TesralSessionQuarn::nextFrame() {
  if (expected_ == kReceiveBuffer) {
    if (received_ < 4) return Frame::Incomplete;
    const auto length = int32_t(cc::le::get32(buffer_.data()));
    // With an unusable length the start of the next frame cannot be found, so the connection ends.
    // A request that merely fails verification is rejected below and the connection goes on.
    if (length < 0 || uint32_t(length) > kMaxFrame) {
      sendRejectReply();
      return Frame::Close;
    }
    expected_ = size_t(length) + 4;
  }
  if (received_ < expected_) return Frame::Incomplete;
  auto parser = std::make_unique<TesralParser>();
  const bool valid = verifySessionRequest(*parser, buffer_.data() + 4, expected_ - 4);
  // Bytes past the frame belong to the next one.
  const size_t frame = expected_;
  expected_ = kReceiveBuffer;
  if (valid)
    processRequest(std::move(parser));
  else
    sendRejectReply();
  // Has to follow processRequest, whose parser points into this buffer. With 150 bytes received
  // and a frame of 100, the last 50 move to the front; the ranges may overlap, hence memmove.
  std::memmove(buffer_.data(), buffer_.data() + frame, received_ - frame);
  received_ -= frame;
  return sendFailed_ ? Frame::Close : Frame::Done;
}

// One receive can bring several frames, so all complete ones are answered before the next receive.
// An incomplete frame leaves at most 18435 bytes in the buffer, so room is never 0 and a return of
// 0 cannot come from a full buffer.
void TesralSessionQuarn::handleClientConnection() {
  for (;;) {
    const size_t room = buffer_.size() - received_;
    const long n = xnet_recv(socket_, buffer_.data() + received_, room, 0);
    if (n <= 0) return;  // closed by the peer, an error, or idle too long
    received_ += size_t(n);
    for (;;) {
      const Frame f = nextFrame();
      if (f == Frame::Close) return;
      if (f == Frame::Incomplete) break;
    }
  }
}

}  // namespace quarn

namespace {

// Puts the client socket into blocking mode, as the listener was made non-blocking before the
// accept. With these values a vanished peer is noticed after about 30 + 3 * 5 = 45 seconds. The
// receive timeout covers a peer that is alive but silent. A failed option does not stop the
// remaining ones from being tried.
bool configTesralSocket(int s) {
  int blocking = 0;
  if (xnet_ioctl(s, XNET_FIONBIO, &blocking) != 0) print_syncro("ioctlsocket() failed with error %d\r\n", errno);
  struct Option {
    int option, value;
  };
  bool ok = true;
  for (const Option o : {Option{XNET_TCP_KEEPIDLE, 30}, Option{XNET_TCP_KEEPINTVL, 5}, Option{XNET_TCP_KEEPCNT, 3}}) {
    if (xnet_setsockopt(s, XNET_IPPROTO_TCP, o.option, &o.value, sizeof o.value) != 0) {
      print_syncro("setting socket option %x failed...\r\n", o.option);
      ok = false;
    }
  }
  const int on = 1;
  if (xnet_setsockopt(s, XNET_SOL_SOCKET, XNET_SO_KEEPALIVE, &on, sizeof on) != 0) {
    print_syncro("setting socket option %x (socket level) failed...\r\n", XNET_SO_KEEPALIVE);
    ok = false;
  }
  const xnet_timeval idle{quarn::kIdleClientSeconds, 0};
  if (xnet_setsockopt(s, XNET_SOL_SOCKET, XNET_SO_RCVTIMEO, &idle, sizeof idle) != 0) ok = false;
  return ok;
}

void closeConnection(int s) {
  if (xnet_close(s) != 0) print_syncro("closing connection socket failed with error %d\r\n", errno);
}

// 0x101 means served and ended normally, 0x100 served but ended by a failure, 1 a normal end
// without a client served.
uint16_t result(bool endedNormally, bool served) { return uint16_t((served ? 0x100 : 0) | (endedNormally ? 1 : 0)); }

}  // namespace

uint16_t processTesralData(int listenSocket, XFS_volume_mount_status_s& status) {
  bool served = false;
  for (;;) {
    xnet_fd_set readable;
    // The set is rebuilt on every turn because select overwrites it.
    XNET_FD_ZERO(&readable);
    XNET_FD_SET(listenSocket, &readable);
    xnet_timeval wait{quarn::kClientWaitSeconds, 0};
    const int ready = xnet_select(listenSocket + 1, &readable, nullptr, nullptr, &wait);
    if (ready < 0) {
      print_syncro("select() failed with error %d\r\n", errno);
      return result(false, served);
    }
    if (ready == 0) {
      print_syncro("select() timed out\r\n");
      return result(true, served);
    }
    // A client can disappear between select and accept; on a non-blocking listener the accept then
    // fails instead of waiting.
    int nonblocking = 1;
    if (xnet_ioctl(listenSocket, XNET_FIONBIO, &nonblocking) != 0) {
      print_syncro("ioctlsocket() failed with error %d\r\n", errno);
      return result(false, served);
    }
    const int client = xnet_accept(listenSocket, nullptr, nullptr);
    if (client < 0) {
      print_syncro("server accept() failed with error %d\r\n", errno);
      return result(true, served);
    }
    print_syncro("server accepted the client connection request...\r\n");
    if (!configTesralSocket(client)) {
      print_syncro("configTesralSocket() failed\r\n");
      closeConnection(client);
      return result(false, served);
    }
    print_syncro("Started waiting for data...\r\n");
    try {
      // Each client gets a new session, so handles and half-received frames never pass to the next
      // one. The object contains the 18437-byte receive buffer and is kept on the heap, off the
      // task's stack.
      auto session = std::make_unique<quarn::TesralSessionQuarn>(client, status);
      session->handleClientConnection();
      closeConnection(client);
      served = served || session->served();
    } catch (const std::exception& e) {
      logWithPrefix(quarn::kPrefix, "Failed with - %s", e.what());
      closeConnection(client);
      print_syncro("handleClientConnection() failed\r\n");
      return result(false, served);
    }
  }
}
