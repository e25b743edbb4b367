// The update session server on the simulated board: the TCP/IP kit over its loopback interface,
// the server on its own task, a client speaking length-prefixed FlatBuffer frames.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <vector>

#include "cal/kernel/CalKernel.h"
#include "console.h"
#include "flash_session_generated.h"
#include "support/fs_board.h"
#include "tesral_session.h"
#include "xnet/xnet.h"

namespace {

using fsboard::FsBoard;
using fsboard::has;
namespace fb = quarn::fb;

xnet_sockaddr_in address(uint32_t ip, uint16_t port) {
  xnet_sockaddr_in a{};
  a.sin_family = XNET_AF_INET;
  a.sin_port = uint16_t((port >> 8) | (port << 8));
  a.sin_addr = ip;
  return a;
}

// The server as fallback mode runs it, on a task of its own.
struct Server {
  SemaphoreHandle done = nullptr;
  std::atomic<int> result{-1};
  int listener = -1;
  XFS_volume_mount_status_s status{};

  static void entry(void* self) {
    auto* s = static_cast<Server*>(self);
    s->result = processTesralData(s->listener, s->status);
    semaphoreSignal(s->done);
    threadSleep(0xFFFFFFFFu);
  }
  void start() {
    listener = xnet_socket(XNET_AF_INET, XNET_SOCK_STREAM, 0);
    const xnet_sockaddr_in any = address(XNET_INADDR_ANY, quarn::kTesralPort);
    ASSERT_EQ(xnet_bind(listener, &any, sizeof any), 0);
    ASSERT_EQ(xnet_listen(listener, 1), 0);
    semaphoreCreate(&done, 0, "server done");
    ThreadHandle h;
    ASSERT_EQ(threadCreateExt(&h, entry, this, "tesral", 6, 256 * 1024), CAL_OK);
  }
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
    std::vector<uint8_t> f = {uint8_t(l), uint8_t(l >> 8), uint8_t(l >> 16), uint8_t(l >> 24)};
    f.insert(f.end(), body.begin(), body.end());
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
  std::vector<uint8_t> bytes(int id) {
    b_.Finish(fb::CreateSessionRequest(b_, id, b_.CreateVector(items_)));
    return {b_.GetBufferPointer(), b_.GetBufferPointer() + b_.GetSize()};
  }

 private:
  flatbuffers::FlatBufferBuilder b_;
  std::vector<flatbuffers::Offset<fb::SessionRequestItem>> items_;
};

const fb::SessionReply* parse(const std::vector<uint8_t>& body) {
  flatbuffers::Verifier v(body.data(), body.size());
  if (!v.VerifyBuffer<fb::SessionReply>(nullptr)) return nullptr;
  return flatbuffers::GetRoot<fb::SessionReply>(body.data());
}

class TesralBoard : public FsBoard {
 protected:
  // One boot with the kit started, the server on its task and the client in the body.
  sim::BoardResult withServer(const std::function<void(Server&)>& body) {
    xnet_reset();
    return boot([&] {
      mutexCreate(&printMutex, "print_mtx");
      FileSystemInit();
      ASSERT_EQ(netModule(XNET_MODULE_START, nullptr), 0);
      Server server;
      server.start();
      body(server);
    });
  }
};

TEST_F(TesralBoard, ClientReadsInformationAndUploadsAFile) {
  auto r = withServer([&](Server&) {
    Client c;
    c.sendRaw(Client::frame(Request().open("/protocol/version", 0).read(100, 0).read(100, 500).close().bytes(7)));
    const auto body = c.reply();
    const fb::SessionReply* reply = parse(body);
    ASSERT_NE(reply, nullptr);
    EXPECT_EQ(reply->id(), 7);
    ASSERT_EQ(reply->items()->size(), 4u);
    EXPECT_GE(reply->items()->Get(0)->open()->handle(), 1);
    const auto* read = reply->items()->Get(1)->read();
    ASSERT_NE(read->data(), nullptr);
    const auto* version = flatbuffers::GetRoot<fb::ProtocolVersion>(read->data()->data());
    EXPECT_EQ(version->minor(), 34);
    EXPECT_EQ(reply->items()->Get(2)->read()->count(), 0);  // at or past the end
    EXPECT_EQ(reply->items()->Get(3)->close()->status(), 0);

    // Upload, then the update status; the current handle follows every open.
    const std::string part1(3000, 'a'), part2(2000, 'b');
    c.sendRaw(Client::frame(
        Request().open("/update/files/set/app.bin", 0x20).write(part1, 0).write(part2, 3000).close().bytes(8)));
    const auto uploadBody = c.reply();
    reply = parse(uploadBody);
    ASSERT_NE(reply, nullptr);
    ASSERT_EQ(reply->items()->size(), 4u);
    ASSERT_NE(reply->items()->Get(1)->write(), nullptr);
    EXPECT_EQ(reply->items()->Get(1)->write()->count(), 3000);
    EXPECT_EQ(reply->items()->Get(2)->write()->count(), 2000);
    c.sendRaw(Client::frame(Request().open("/update/status", 0).read(100, 0).bytes(9)));
    const auto statusBody = c.reply();
    reply = parse(statusBody);
    ASSERT_NE(reply, nullptr);
    const auto* st = flatbuffers::GetRoot<fb::UpdateStatus>(reply->items()->Get(1)->read()->data()->data());
    EXPECT_EQ(st->state(), 1);
    stat_TFS stored{};
    ASSERT_EQ(xfs_stat("/flash0/app.bin", &stored), 0);
    EXPECT_EQ(stored.st_size, 5000u);
  });
  ASSERT_TRUE(r.returned) << r.detail << r.console;
  EXPECT_TRUE(has(r.console, "server accepted the client connection request...")) << r.console;
}

TEST_F(TesralBoard, HostileFramesAndRequestsAreRefused) {
  auto r = withServer([&](Server&) {
    write("/flash0/old.bin", "old");
    {
      Client c;
      // Refused frames that keep the connection: no body, garbage, a valid length of nothing sound.
      for (const auto& f : {Client::frame({}), Client::frame({1, 2, 3, 4, 5, 6, 7, 8}),
                            Client::frame(std::vector<uint8_t>(quarn::kMaxFrame, 0xEE))}) {
        c.sendRaw(f);
        const auto body = c.reply();
        const fb::SessionReply* reply = parse(body);
        ASSERT_NE(reply, nullptr);
        EXPECT_EQ(reply->status(), 1);
        EXPECT_EQ(reply->items(), nullptr);
      }
      // Two requests in one send: both are answered, in order.
      auto both = Client::frame(Request().kind(6).bytes(1));
      const auto second = Client::frame(Request().bytes(2));
      both.insert(both.end(), second.begin(), second.end());
      c.sendRaw(both);
      const auto firstBody = c.reply();
      const fb::SessionReply* first = parse(firstBody);
      ASSERT_NE(first, nullptr);
      EXPECT_EQ(first->id(), 1);
      EXPECT_EQ(first->items()->Get(0)->kind(), 0);  // an unknown kind: an empty item
      const auto secondBody = c.reply();
      const fb::SessionReply* next = parse(secondBody);
      ASSERT_NE(next, nullptr);
      EXPECT_EQ(next->id(), 2);
      EXPECT_EQ(next->items()->size(), 0u);

      // Per-item refusals.
      c.sendRaw(Client::frame(Request()
                                  .open("/update/files/set/..", 0x20)
                                  .close()
                                  .open("/protocol/version", 0, 256)
                                  .read(9000, 0)
                                  .read(10, -1)
                                  .read(-5, 0)
                                  .kind(4)
                                  .bytes(3)));
      const auto body = c.reply();
      const fb::SessionReply* reply = parse(body);
      ASSERT_NE(reply, nullptr);
      const auto* items = reply->items();
      EXPECT_EQ(items->Get(0)->open()->status(), quarn::kBadHandle);
      EXPECT_EQ(items->Get(1)->close()->status(), quarn::kBadHandle);  // no current handle
      EXPECT_GE(items->Get(2)->open()->handle(), 1);                    // kind 256 acts as open
      EXPECT_EQ(items->Get(3)->read()->status(), quarn::kReadTooLarge);
      EXPECT_EQ(items->Get(4)->read()->status(), quarn::kNotSupported);
      EXPECT_EQ(items->Get(5)->read()->status(), quarn::kNotSupported);
      EXPECT_EQ(items->Get(6)->path_request()->status(), quarn::kNotSupported);
    }
    // Frames whose length is refused end the connection.
    for (int64_t length : {int64_t(quarn::kMaxFrame) + 1, int64_t(0x80000000)}) {
      Client c;
      c.sendRaw(Client::frame({0, 0, 0, 0}, length));
      const auto body = c.reply();
      const fb::SessionReply* reply = parse(body);
      ASSERT_NE(reply, nullptr) << length;
      EXPECT_EQ(reply->status(), 1);
      EXPECT_TRUE(c.closedByServer()) << length;
    }
    EXPECT_EQ(read("/flash0/old.bin"), "old") << "no upload was prepared";
  });
  ASSERT_TRUE(r.returned) << r.detail << r.console;
}

TEST_F(TesralBoard, SilentClientsAreDroppedAndTheWaitEnds) {
  auto r = withServer([&](Server& server) {
    {
      Client c;
      EXPECT_TRUE(c.closedByServer());  // after the idle time, without a word from the client
    }
    // No more clients: the wait ends, normally, and nobody counts as served.
    EXPECT_EQ(server.join(), 0x0001);
  });
  ASSERT_TRUE(r.returned) << r.detail << r.console;
  EXPECT_TRUE(has(r.console, "select() timed out")) << r.console;
}

}  // namespace
