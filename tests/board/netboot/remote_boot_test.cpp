// The remote boot's sessions as a boot server drives them: the whole set, and every way a session
// ends early, each with the replies the card sends.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "cal/kernel/CalKernel.h"
#include "fixtures.h"
#include "flatbuffers/flatbuffers.h"
#include "kesh/remote_boot.h"
#include "kesh/storage.h"
#include "kesh/tls_comm.h"
#include "sim/harness.h"
#include "tftp_generated.h"
#include "xnet/xnet.h"

namespace {

using bytes = kesh_test::bytes;
// The server task listens here and the card connects here; both run on the one board and meet over
// 127.0.0.1.
constexpr int kPort = 30002;

// FlatBuffers needs children finished before the table that refers to them, so the name comes
// first, then the file table, then the command. The size is only what the command announces; a
// case may pass one that differs from the bytes it sends after it.
bytes fileCommand(const std::string& name, uint64_t size) {
  flatbuffers::FlatBufferBuilder b;
  const auto f = Config::CreateTftp_file(b, b.CreateString(name), size);
  b.Finish(Config::CreateTftp_cmd(b, Config::Tftp_command::Tftp_file, f.Union()));
  return bytes(b.GetBufferPointer(), b.GetBufferPointer() + b.GetSize());
}

// The flag must agree with the step's answered field: a server that expects a reply to a quit
// without one would wait in receive_b.
bytes quitCommand(bool respond) {
  flatbuffers::FlatBufferBuilder b;
  const auto q = Config::CreateTftp_quit(b, respond);
  b.Finish(Config::CreateTftp_cmd(b, Config::Tftp_command::Tftp_quit, q.Union()));
  return bytes(b.GetBufferPointer(), b.GetBufferPointer() + b.GetSize());
}

// This is a well-formed command of a kind the card refuses, so the expected answer is "Invalid
// command" and not "Broken message".
bytes blobCommand() {
  flatbuffers::FlatBufferBuilder b;
  const auto t = Config::CreateTftp_blob(b, b.CreateString("x"));
  b.Finish(Config::CreateTftp_cmd(b, Config::Tftp_command::Tftp_blob, t.Union()));
  return bytes(b.GetBufferPointer(), b.GetBufferPointer() + b.GetSize());
}

bytes unknownCommand() {
  flatbuffers::FlatBufferBuilder b;
  const auto q = Config::CreateTftp_quit(b, true);
  // The tag is forced past the enumeration while the table behind it stays a valid quit, so the
  // tag alone is what makes the card answer "Broken message".
  b.Finish(Config::CreateTftp_cmd(b, static_cast<Config::Tftp_command>(7), q.Union()));
  return bytes(b.GetBufferPointer(), b.GetBufferPointer() + b.GetSize());
}

// One step of the server: a frame (none when empty), optionally followed by raw bytes, and whether
// a reply comes.
struct Step {
  // Goes out through send, which puts the length in front.
  bytes frame;
  // Goes out through send_nolen without a length: file contents after their command, or, with an
  // empty frame, a length prefix written by hand.
  bytes raw;
  // When false the server goes straight to the next step, or closes the connection after the last
  // one.
  bool answered;
};

// The boot server as its own task on the board. It plays the steps in order and collects the
// replies; run() may read the results only after done is signalled.
struct Server {
  std::vector<Step> steps;
  std::vector<std::string> replies;  // "status code message"
  std::string hello;
  SemaphoreHandle listening = nullptr, done = nullptr;

  static void entry(void* self) {
    auto* s = static_cast<Server*>(self);
    // An exception must not leave the task. It becomes a "server: ..." entry among the replies,
    // and done is still signalled, so the card's side does not wait for ever.
    try {
      kesh::storage ks("null", true);
      kesh::tls_comm t(ks, nullptr);
      t.listen(kPort);
      // Signalled after listen and before accept, because accept blocks until the card connects
      // and the card waits for this signal before it tries.
      semaphoreSignal(s->listening);
      t.accept(true);
      // The card speaks first; its greeting is taken before any step is sent.
      const bytes hello = t.receive_b();
      s->hello.assign(hello.begin(), hello.end());
      for (const Step& step : s->steps) {
        if (!step.frame.empty()) t.send(kesh_gsl::span<unsigned char const>(step.frame.data(), step.frame.size()));
        if (!step.raw.empty()) t.send_nolen(kesh_gsl::span<unsigned char const>(step.raw.data(), step.raw.size()));
        if (!step.answered) continue;
        const bytes r = t.receive_b();
        // The reply is read in place from r, so its strings are copied into replies before r goes.
        const Config::Tftp_reply* reply = flatbuffers::GetRoot<Config::Tftp_reply>(r.data());
        // An absent message leaves the separating space at the end: a bare success reads "ok 0 ",
        // which the expectations below spell out.
        s->replies.push_back(std::string(reply->status() ? reply->status()->c_str() : "") + " " +
                             std::to_string(reply->code()) + " " + (reply->message() ? reply->message()->str() : ""));
      }
      t.disconnect();
    } catch (const std::exception& e) {
      s->replies.push_back(std::string("server: ") + e.what());
    }
    // The connection and the storage are local to the try block, so they are already destroyed
    // here. Nothing of s is touched after this signal.
    semaphoreSignal(s->done);
    threadSleep(0xFFFFFFFFu);
  }
};

struct Session {
  // Starts at a value no case expects, so a card side that threw is not mistaken for a session
  // that ended with 0 or 1.
  int result = -1;
  void* entry = nullptr;
  std::string error;  // what the card side threw
  std::vector<std::string> replies;
  std::string hello;
  double seconds = 0;  // board time of the card's side, connect to end
};

// The server's steps against the card's remote boot, or against another card side.
Session run(const std::vector<Step>& steps, const std::function<void(Session&)>& card = {}) {
  Session out;
  Server server;
  server.steps = steps;
  xnet_reset();
  auto r = sim::run_board([&] {
    ASSERT_EQ(netModule(XNET_MODULE_START, nullptr), 0);
    semaphoreCreate(&server.listening, 0, "listening");
    semaphoreCreate(&server.done, 0, "done");
    ThreadHandle h;
    ASSERT_EQ(threadCreateExt(&h, Server::entry, &server, "boot server", 6, 128 * 1024), CAL_OK);
    semaphoreWait(server.listening, 0);
    kesh::storage ks("null", true);
    // The clock starts after the server listens and the storage exists, so only the card's session
    // is measured.
    const uint64_t start = timeGetCounter();
    try {
      // A test may bring its own card side, which then fills in the Session itself; otherwise the
      // real remote boot runs with its result and entry point kept.
      if (card)
        card(out);
      else
        out.result = kesh::remote_boot(ks, "127.0.0.1", kPort, &out.entry, {}, {});
      out.seconds = double(timeGetCounter() - start) / timeGetCounterFrequency();
    } catch (const std::exception& e) {
      // The failure is recorded and the body goes on to wait for the server, so both sides finish
      // before the network is shut down.
      ADD_FAILURE() << "remote_boot threw " << e.what();
    }
    // Keeps the network up until the server has sent its last step and read its last reply.
    semaphoreWait(server.done, 0);
    xnet_shutdown();
  });
  EXPECT_TRUE(r.returned) << r.detail;
  out.replies = server.replies;
  out.hello = server.hello;
  return out;
}

struct RemoteBoot : testing::Test {
  // Runs once for the whole suite, as the host tool's sets are the same for each test; that is why
  // the members it fills are static.
  static void SetUpTestSuite() {
    dir = kesh_test::temp_dir();
    plain = kesh_test::text_bytes(30000, 7);
    kesh_test::write_host(dir + "/app", plain);
    kesh_test::tool("image_set.py", "--out '" + dir + "/set' --version 9.1 --component name=app.bin,type=bin,file=" +
                                        dir + "/app,address=0x00100000");
    manifest = kesh_test::read_host(dir + "/set/META/Morwen.mf");
    image = kesh_test::read_host(dir + "/set/app.bin");
    // An image far larger than the transport's buffers whose LZMA header the card refuses at once.
    kesh_test::write_host(dir + "/big", kesh_test::random_bytes(1024 * 1024, 3));
    kesh_test::tool("image_set.py", "--out '" + dir + "/bigset' --version 9.2 --component name=app.bin,type=bin,file=" +
                                        dir + "/big,address=0x00100000");
    bigManifest = kesh_test::read_host(dir + "/bigset/META/Morwen.mf");
    badBig = kesh_test::read_host(dir + "/bigset/app.bin");
    // Only the contents change, not the size, so the announced length still agrees with the
    // manifest. LZMA's first byte must be below 225 and 0xFF is 255, so the refusal comes while
    // most of the megabyte is still to be sent.
    badBig[0] = 0xFF;
  }
  // A function and not a constant, since the manifest is only filled in by SetUpTestSuite.
  static Step manifestStep() { return {fileCommand("/META/Morwen.mf", manifest.size()), manifest, true}; }
  static Step imageStep() { return {fileCommand("/app.bin", image.size()), image, true}; }

  static std::string dir;
  static bytes plain, manifest, image, bigManifest, badBig;
};
std::string RemoteBoot::dir;
bytes RemoteBoot::plain, RemoteBoot::manifest, RemoteBoot::image, RemoteBoot::bigManifest, RemoteBoot::badBig;

TEST_F(RemoteBoot, AWholeSetIsLoadedAndEndsWithQuit) {
  const Session s = run({manifestStep(), imageStep(), {quitCommand(true), {}, true}});
  EXPECT_EQ(s.hello, "BOOTING");
  EXPECT_EQ(s.result, 1);
  ASSERT_EQ(s.replies, (std::vector<std::string>{"ok 0 ", "ok 0 ok", "ok 0 Quit OK"}));
  EXPECT_EQ(s.entry, reinterpret_cast<void*>(uintptr_t{0x00100000}));
  // Compared with plain and not with image: what lies at the load address is the unpacked
  // application, not the file that was sent.
  EXPECT_EQ(0, std::memcmp(reinterpret_cast<const void*>(uintptr_t{0x00100000}), plain.data(), plain.size()));
  // The 50 ms before the connect, and no exchange waiting for a delayed ACK (a quarter second each).
  EXPECT_LT(s.seconds, 0.2);
}

TEST_F(RemoteBoot, SessionsThatEndEarly) {
  bytes cut = image;
  // One flipped bit keeps the length right, so the size check passes and the damage has to be
  // found in the contents.
  cut[100] ^= 1;
  // Sent with a correct length in front, so the frame arrives whole and fails only when it is read
  // as a command.
  bytes garbage(40, 0x5A);
  const struct {
    const char* what;
    std::vector<Step> steps;
    int result;
    std::string lastReply;  // empty: no reply at all
  } cases[] = {
      {"an image before any manifest", {{fileCommand("/app.bin", image.size()), image, false}}, 0, ""},
      {"a command the card does not take", {{blobCommand(), {}, true}}, 0, "Invalid command"},
      {"a frame that is no command", {{garbage, {}, true}}, 0, "Broken message"},
      {"an image the manifest does not list",
       {manifestStep(), {fileCommand("/other.bin", 10), bytes(10, 1), true}},
       0,
       "Manifest 'Morwen.mf' does not contain file 'other.bin'"},
      {"an image longer than the manifest says",
       {manifestStep(), {fileCommand("/app.bin", image.size() + 1), bytes(image.size() + 1, 0), true}},
       0,
       "the manifest lists"},
      {"a damaged image", {manifestStep(), {fileCommand("/app.bin", cut.size()), cut, true}}, 0, "ERROR"},
      {"a quit that wants no answer", {manifestStep(), {quitCommand(false), {}, false}}, 1, "ok 0 "},
      {"a union tag above the last command", {{unknownCommand(), {}, true}}, 0, "Broken message"},
      {"a frame length far beyond any command", {{{}, {0xF0, 0xFF, 0xFF, 0x7F, 1, 2, 3, 4}, false}}, 0, ""},
      {"the largest frame length there is", {{{}, {0xFF, 0xFF, 0xFF, 0xFF}, true}}, 0, "frame of 4294967295 bytes"},
      {"a server that says nothing after the handshake", {{{}, {}, true}}, 0, "timed out"},
      {"an image refused after its first bytes, the rest still on the way",
       {{fileCommand("/META/Morwen.mf", bigManifest.size()), bigManifest, true},
        {fileCommand("/app.bin", badBig.size()), badBig, true}},
       0,
       "ERROR"},
      {"a size beyond the card's memory",
       {manifestStep(), {fileCommand("/app.bin", uint64_t(1) << 40), {}, true}},
       0,
       "the manifest lists"},
      {"an image cut short by the closed connection",
       {manifestStep(), {fileCommand("/app.bin", image.size()), bytes(image.begin(), image.begin() + 1000), false}},
       0,
       "ok 0 "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const Session s = run(c.steps);
    EXPECT_EQ(s.result, c.result);
    // An empty lastReply stands for no verdict from the card. The card may close while the server
    // is still sending, so the server's own failure text is accepted as well, and so is an error
    // reply.
    if (c.lastReply.empty()) {
      EXPECT_TRUE(s.replies.empty() || s.replies.back().rfind("server:", 0) == 0 ||
                  s.replies.back().rfind("ERROR", 0) == 0);
    } else {
      ASSERT_FALSE(s.replies.empty());
      // Only a part of the last reply has to match. Where the last step is unanswered, that reply
      // is still the manifest's "ok 0 ".
      EXPECT_NE(std::string::npos, s.replies.back().find(c.lastReply)) << s.replies.back();
      // A refused step is answered with an error; a session the server cut ends without one.
      if (c.result == 0 && c.steps.back().answered) {
        EXPECT_EQ(0u, s.replies.back().rfind("ERROR", 0)) << s.replies.back();
      }
    }
  }
}

// A frame's length comes from the peer: one beyond any command is refused before the card makes
// room for it.
TEST(TlsFrames, ALengthBeyondAnyFrameIsRefusedBeforeAnythingIsAllocated) {
  // The four raw bytes are the length itself, highest byte first: 0x00100001 is 1048577, one more
  // than 2 to the 20th.
  const Session s = run({{{}, {0x00, 0x10, 0x00, 0x01}, false}}, [](Session& out) {
    kesh::storage ks("null", true);
    kesh::tls_comm t(ks, nullptr);
    t.connect("127.0.0.1", kPort, {});
    // The server reads a greeting before its first step, so this card side has to send one or both
    // would wait.
    t.send("BOOTING");
    try {
      t.receive_b();
    } catch (const kesh::error& e) {
      // The text is carried out in the Session and checked after the board has ended.
      out.error = e.what();
    }
  });
  EXPECT_NE(std::string::npos, s.error.find("frame of 1048577 bytes refused")) << s.error;
}

}  // namespace
