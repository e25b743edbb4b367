// The update session server on the simulated board for tests: the server as fallback mode runs it
// on a task of its own, and a client speaking length-prefixed FlatBuffer frames over the TCP/IP
// kit's loopback interface.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <string>
#include <vector>

#include "cal/kernel/CalKernel.h"
#include "console.h"
#include "flash_session_generated.h"
#include "support/fs_board.h"
#include "tesral_session.h"
#include "xnet/xnet.h"

namespace tesral_test {

using fsboard::FsBoard;
namespace fb = quarn::fb;

// Only the port is converted to network order here; ip is stored as given, in the form
// xnet_inet_addr returns.
inline xnet_sockaddr_in address(uint32_t ip, uint16_t port) {
  xnet_sockaddr_in a{};
  a.sin_family = XNET_AF_INET;
  a.sin_port = xnet_htons(port);
  a.sin_addr = ip;
  return a;
}

// The server as fallback mode runs it, on a task of its own.
struct Server {
  SemaphoreHandle done = nullptr;
  // Stays -1 until processTesralData returns; atomic because the server task writes it and the
  // test's task reads it.
  std::atomic<int> result{-1};
  int listener = -1;
  XFS_volume_mount_status_s status{};

  static void entry(void* self) {
    auto* s = static_cast<Server*>(self);
    s->result = processTesralData(s->listener, s->status);
    semaphoreSignal(s->done);
    // The task parks here instead of returning from its entry, and touches nothing of the Server
    // after the signal.
    threadSleep(0xFFFFFFFFu);
  }
  // Binding and listening happen on the caller's task, so a client created right after start()
  // finds a listening port even if the server task has not run yet.
  void start() {
    listener = xnet_socket(XNET_AF_INET, XNET_SOCK_STREAM, 0);
    const xnet_sockaddr_in any = address(XNET_INADDR_ANY, quarn::kTesralPort);
    ASSERT_EQ(xnet_bind(listener, &any, sizeof any), 0);
    ASSERT_EQ(xnet_listen(listener, 1), 0);
    semaphoreCreate(&done, 0, "server done");
    ThreadHandle h;
    ASSERT_EQ(threadCreateExt(&h, entry, this, "tesral", 6, 256 * 1024), CAL_OK);
  }
  // The server task signals once, so join() can be called once for each start().
  int join() {
    semaphoreWait(done, 0);
    return result;
  }
};

class Client {
 public:
  Client() {
    s_ = xnet_socket(XNET_AF_INET, XNET_SOCK_STREAM, 0);
    const xnet_sockaddr_in to = address(xnet_inet_addr("127.0.0.1"), quarn::kTesralPort);
    EXPECT_EQ(xnet_connect(s_, &to, sizeof to), 0);
  }
  ~Client() { xnet_close(s_); }

  void sendRaw(const std::vector<uint8_t>& bytes) {
    EXPECT_EQ(xnet_send(s_, bytes.data(), bytes.size(), 0), long(bytes.size()));
  }
  static std::vector<uint8_t> frame(const std::vector<uint8_t>& body, int64_t length = -1) {
    const auto l = uint32_t(length < 0 ? int64_t(body.size()) : length);
    // Sized once: GCC's -Warray-bounds misreads an insert after a four-byte start under TSan.
    std::vector<uint8_t> f(4 + body.size());
    for (unsigned i = 0; i < 4; ++i) f[i] = uint8_t(l >> (8 * i));
    std::copy(body.begin(), body.end(), f.begin() + 4);
    return f;
  }
  // One reply frame, or empty when the server closed the connection.
  std::vector<uint8_t> reply() {
    uint8_t prefix[4];
    if (!readAll(prefix, 4)) return {};
    const uint32_t n = prefix[0] | (prefix[1] << 8) | (prefix[2] << 16) | (uint32_t(prefix[3]) << 24);
    std::vector<uint8_t> body(n);
    if (!readAll(body.data(), n)) return {};
    return body;
  }
  bool closedByServer() {
    char b;
    return xnet_recv(s_, &b, 1, 0) == 0;
  }

 private:
  // TCP may hand over a frame in pieces, so this reads on until all n bytes are in.
  bool readAll(uint8_t* p, size_t n) {
    while (n > 0) {
      const long r = xnet_recv(s_, p, n, 0);
      if (r <= 0) return false;
      p += r, n -= size_t(r);
    }
    return true;
  }
  int s_ = -1;
};

// Requests built item by item.
class Request {
 public:
  Request& open(const std::string& path, int mode, int kind = 0) {
    // Each kind fills its own table and passes 0, a null offset, for the tables before it. Handle
    // 0 in the later items stands for the handle opened last.
    items_.push_back(fb::CreateSessionRequestItem(b_, kind, fb::CreateOpenRequestDirect(b_, path.c_str(), mode)));
    return *this;
  }
  Request& close(int handle = 0) {
    items_.push_back(fb::CreateSessionRequestItem(b_, 1, 0, fb::CreateCloseRequest(b_, handle)));
    return *this;
  }
  Request& read(int length, int offset, int handle = 0) {
    items_.push_back(fb::CreateSessionRequestItem(b_, 2, 0, 0, fb::CreateReadRequest(b_, handle, length, offset)));
    return *this;
  }
  Request& write(const std::string& data, int offset, int handle = 0) {
    const auto d = b_.CreateVector(reinterpret_cast<const uint8_t*>(data.data()), data.size());
    items_.push_back(fb::CreateSessionRequestItem(b_, 3, 0, 0, 0, fb::CreateWriteRequest(b_, handle, d, offset)));
    return *this;
  }
  Request& kind(int k) {
    items_.push_back(fb::CreateSessionRequestItem(b_, k));
    return *this;
  }
  // Finishes the builder, so it is the last call on a Request; the bytes are copied out and
  // outlive it.
  std::vector<uint8_t> bytes(int id) {
    b_.Finish(fb::CreateSessionRequest(b_, id, b_.CreateVector(items_)));
    return {b_.GetBufferPointer(), b_.GetBufferPointer() + b_.GetSize()};
  }

 private:
  flatbuffers::FlatBufferBuilder b_;
  std::vector<flatbuffers::Offset<fb::SessionRequestItem>> items_;
};

// The result points into body, which must stay alive while the reply is used. A body that fails
// verification, such as the empty one of a closed connection, gives null.
inline const fb::SessionReply* parse(const std::vector<uint8_t>& body) {
  flatbuffers::Verifier v(body.data(), body.size());
  if (!v.VerifyBuffer<fb::SessionReply>(nullptr)) return nullptr;
  return flatbuffers::GetRoot<fb::SessionReply>(body.data());
}

class TesralBoard : public FsBoard {
 protected:
  // One boot with the kit started, the server on its task and the client in the body.
  sim::BoardResult withServer(const std::function<void(Server&)>& body,
                              const std::function<void(sim::qspi::Board&)>& faults = nullptr) {
    xnet_reset();
    return boot(
        [&] {
          // Without this lock the console prints nothing, and tests look for the server's lines
          // there.
          mutexCreate(&printMutex, "print_mtx");
          FileSystemInit();
          ASSERT_EQ(netModule(XNET_MODULE_START, nullptr), 0);
          Server server;
          server.start();
          body(server);
        },
        faults);
  }
};

}  // namespace tesral_test
