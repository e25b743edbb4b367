// Ethernet wires: what a MAC model sends leaves through a wire; what arrives on it is handed to the
// receiver the MAC installed. Frames carry no FCS on the wire.
#pragma once

#include <cstdint>
#include <cstdio>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace sim {

using Frame = std::vector<uint8_t>;

class Wire {
 public:
  using Receiver = std::function<void(Frame)>;
  virtual ~Wire() = default;
  // A frame from the MAC to the outside.
  virtual void send(const uint8_t* data, size_t length) = 0;
  // Installs who gets frames from the outside (the MAC). May be called from any host thread, but
  // not from inside a receiver.
  void setReceiver(Receiver receiver);

 protected:
  void deliver(Frame frame);

 private:
  std::mutex mutex_;
  Receiver receiver_;
};

// A wire inside the process, with the far end in the test's hands.
class InProcessWire : public Wire {
 public:
  void send(const uint8_t* data, size_t length) override;
  // Far end: frames the MAC sent, oldest first.
  bool takeSent(Frame& frame);
  size_t sentCount();
  // Far end: a frame towards the MAC.
  void inject(Frame frame) { deliver(std::move(frame)); }

 private:
  std::mutex mutex_;
  std::deque<Frame> sent_;
};

// A Linux TAP device: real peers on the host's side of the interface.
class TapWire : public Wire {
 public:
  explicit TapWire(const std::string& name);  // throws std::system_error when the device cannot be had
  ~TapWire() override;
  void send(const uint8_t* data, size_t length) override;
  const std::string& name() const { return name_; }

 private:
  void readLoop();
  std::string name_;
  int fd_ = -1;
  int stopPipe_[2] = {-1, -1};
  std::unique_ptr<std::thread> reader_;
};

// Records every frame that passes in both directions to a pcap file (link type Ethernet).
class PcapWriter {
 public:
  explicit PcapWriter(const std::string& path);  // throws std::system_error
  ~PcapWriter();
  void write(const uint8_t* data, size_t length, uint64_t timeNs);

 private:
  std::mutex mutex_;
  std::FILE* file_ = nullptr;
};

// Puts a recorder on a wire: frames sent and delivered are written with board time stamps.
class RecordedWire : public Wire {
 public:
  RecordedWire(std::shared_ptr<Wire> inner, std::shared_ptr<PcapWriter> pcap);
  ~RecordedWire() override;
  void send(const uint8_t* data, size_t length) override;

 private:
  std::shared_ptr<Wire> inner_;
  std::shared_ptr<PcapWriter> pcap_;
};

}  // namespace sim
