// The update session server: one client at a time on TCP port 2020, length-prefixed FlatBuffer
// requests turned into calls of the client's file session, one framed reply per request.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>

#include "flash_session.h"
#include "flatbuffers/flatbuffers.h"
#include "tesral_generated.h"

namespace fieldbus::tl::tesral {

// The verified view of one request.
class TesralParser {
 public:
  const quarn::fb::SessionRequest* root = nullptr;
  int32_t id = 0;
  bool invalid = true;
};

}  // namespace fieldbus::tl::tesral

bool verifySessionRequest(fieldbus::tl::tesral::TesralParser& parser, const uint8_t* data, size_t length);

namespace quarn {

constexpr uint16_t kTesralPort = 2020;
constexpr uint32_t kMaxFrame = 0x4800;           // a request's largest FlatBuffer
constexpr size_t kReceiveBuffer = kMaxFrame + 5;  // 18437: one frame, its prefix and a byte
constexpr long kClientWaitSeconds = 300;
// A client that sends nothing for this long is dropped, so that it cannot hold fallback mode.
constexpr long kIdleClientSeconds = 120;
constexpr int32_t kReadLimit = 8192;  // read data of one request
constexpr int kReadTooLarge = -12;

struct SessionRecord {
  std::unique_ptr<IFlashSession> session;
  int currentHandle = -1;
};

class TesralSessionQuarn {
 public:
  TesralSessionQuarn(int socket, XFS_volume_mount_status_s& status);
  TesralSessionQuarn(const TesralSessionQuarn&) = delete;
  TesralSessionQuarn& operator=(const TesralSessionQuarn&) = delete;

  // Receives and answers frames until the connection ends or goes idle.
  void handleClientConnection();
  void processRequest(std::unique_ptr<fieldbus::tl::tesral::TesralParser> parser);
  // Whether at least one valid request was answered.
  bool served() const { return served_; }

 private:
  enum class Frame { Incomplete, Done, Close };
  Frame nextFrame();
  bool sendSessionReply(flatbuffers::Offset<fb::SessionReply> root);
  bool sendRejectReply();
  int effectiveHandle(int requested) const;
  flatbuffers::Offset<fb::SessionReplyItem> answer(const fb::SessionRequestItem& item, int32_t& readTotal);

  std::array<uint8_t, kReceiveBuffer> buffer_{};
  size_t expected_ = kReceiveBuffer;  // not known yet
  size_t received_ = 0;
  bool framed_ = true;
  bool sendFailed_ = false;
  bool served_ = false;
  flatbuffers::FlatBufferBuilder builder_{1024};
  SessionRecord record_;
  int socket_;
  XFS_volume_mount_status_s& status_;
};

}  // namespace quarn

// Serves clients until none comes for 300 s or something fails. Low byte: ended normally (1 after
// the wait without a client or a failed accept), high byte: a client was served.
uint16_t processTesralData(int listenSocket, XFS_volume_mount_status_s& status);
