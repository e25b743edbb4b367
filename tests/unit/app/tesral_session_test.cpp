// The update session server on the simulated board: the TCP/IP kit over its loopback interface,
// the server on its own task, a client speaking length-prefixed FlatBuffer frames.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <vector>

#include "support/tesral_client.h"

namespace {

using fsboard::has;
using namespace tesral_test;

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
                                  .read(5000, 0)
                                  .read(5000, 0)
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
      // The request's budget counts the bytes returned: two reads of a short file both pass.
      EXPECT_EQ(items->Get(7)->read()->status(), 0);
      EXPECT_EQ(items->Get(8)->read()->status(), 0);

      // Closing any handle ends the current one: a later item without a handle has none.
      c.sendRaw(Client::frame(Request().open("/protocol/version", 0).open("/hmi/status", 0).bytes(4)));
      const auto opened = c.reply();
      reply = parse(opened);
      ASSERT_NE(reply, nullptr);
      const int older = reply->items()->Get(0)->open()->handle();
      c.sendRaw(Client::frame(Request().close(older).read(10, 0).close().bytes(5)));
      const auto closed = c.reply();
      reply = parse(closed);
      ASSERT_NE(reply, nullptr);
      EXPECT_EQ(reply->items()->Get(0)->close()->status(), 0);
      EXPECT_EQ(reply->items()->Get(1)->read()->status(), quarn::kBadHandle);
      EXPECT_EQ(reply->items()->Get(2)->close()->status(), quarn::kBadHandle);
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

// The refused upload's file goes with the refusal, so the next client finds the room it had.
TEST_F(TesralBoard, AnUploadThatOutgrowsTheVolumeIsRefusedAndTheRestKept) {
  // A volume nearly full of a file the upload's clean-up keeps.
  ASSERT_TRUE(boot([] { FileSystemInit(); }).returned);
  const std::string filler = (dir_ / "filler.dat").string();
  std::ofstream(filler, std::ios::binary).put('f');
  std::filesystem::resize_file(filler, 13 * 1024 * 1024);
  tool("flash0 put " + filler + " /filler.dat");
  auto r = withServer([&](Server&) {
    const std::string piece(16 * 1024, 'n');
    {
      Client c;
      int status = 0, offset = 0;
      c.sendRaw(Client::frame(Request().open("/update/files/set/big.bit", 0x20).bytes(1)));
      ASSERT_NE(parse(c.reply()), nullptr);
      for (int id = 2; status == 0 && id < 100; ++id) {
        c.sendRaw(Client::frame(Request().write(piece, offset).bytes(id)));
        const auto body = c.reply();
        const fb::SessionReply* reply = parse(body);
        ASSERT_NE(reply, nullptr);
        status = reply->items()->Get(0)->write()->status();
        offset += reply->items()->Get(0)->write()->count();
      }
      EXPECT_EQ(status, quarn::kIoError) << "after " << offset << " bytes";
      EXPECT_NE(xfs_access("/flash0/big.bit", 0), 0);
      stat_TFS st{};
      ASSERT_EQ(xfs_stat("/flash0/filler.dat", &st), 0);
      EXPECT_EQ(st.st_size, 13u * 1024 * 1024);
    }
    Client next;
    next.sendRaw(Client::frame(Request().open("/update/files/set/app.bin", 0x20).write(piece, 0).close().bytes(1)));
    const auto body = next.reply();
    const fb::SessionReply* reply = parse(body);
    ASSERT_NE(reply, nullptr);
    EXPECT_EQ(reply->items()->Get(1)->write()->count(), int(piece.size()));
    EXPECT_EQ(reply->items()->Get(2)->close()->status(), 0);
  });
  ASSERT_TRUE(r.returned) << r.detail << r.console;
  const std::string listing = tool("flash0 ls /");
  EXPECT_NE(listing.find("13631488 /filler.dat"), std::string::npos) << listing;
}

}  // namespace
