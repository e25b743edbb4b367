#include "sim/models/wire/wire.h"

#include "sim/clock.h"
#include "sim/core.h"

#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>
#include <thread>

namespace sim {

void Wire::setReceiver(Receiver receiver) {
  std::lock_guard<std::mutex> lock(mutex_);
  receiver_ = std::move(receiver);
}

// The receiver runs under the lock: once setReceiver returns, the old receiver is not running and
// never runs again, so a MAC may go away while a host thread still delivers.
void Wire::deliver(Frame frame) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (receiver_) receiver_(std::move(frame));  // no MAC attached: the frame falls off the wire
}

void InProcessWire::send(const uint8_t* data, size_t length) {
  std::lock_guard<std::mutex> lock(mutex_);
  sent_.emplace_back(data, data + length);
}

bool InProcessWire::takeSent(Frame& frame) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (sent_.empty()) return false;
  frame = std::move(sent_.front());
  sent_.pop_front();
  return true;
}

size_t InProcessWire::sentCount() {
  std::lock_guard<std::mutex> lock(mutex_);
  return sent_.size();
}

TapWire::TapWire(const std::string& name) : name_(name) {
  fd_ = ::open("/dev/net/tun", O_RDWR | O_CLOEXEC);
  if (fd_ < 0) throw std::system_error(errno, std::generic_category(), "open /dev/net/tun");
  ifreq ifr{};
  ifr.ifr_flags = IFF_TAP | IFF_NO_PI;
  std::strncpy(ifr.ifr_name, name.c_str(), IFNAMSIZ - 1);
  if (::ioctl(fd_, TUNSETIFF, &ifr) < 0) {
    const int err = errno;
    ::close(fd_);
    throw std::system_error(err, std::generic_category(), "TUNSETIFF " + name);
  }
  name_ = ifr.ifr_name;
  if (::pipe2(stopPipe_, O_CLOEXEC) < 0) {
    const int err = errno;
    ::close(fd_);
    throw std::system_error(err, std::generic_category(), "pipe");
  }
  reader_ = std::make_unique<std::thread>([this] { readLoop(); });
}

TapWire::~TapWire() {
  const char stop = 1;
  (void)!::write(stopPipe_[1], &stop, 1);
  if (reader_) reader_->join();
  ::close(stopPipe_[0]);
  ::close(stopPipe_[1]);
  ::close(fd_);
}

void TapWire::send(const uint8_t* data, size_t length) {
  // A full TAP queue drops the frame, as a congested link would.
  (void)!::write(fd_, data, length);
}

void TapWire::readLoop() {
  // This thread is the wire: what it allocates is the board's, never the card program's (whose
  // allocator stops a thread that is not the card's).
  detail::DeviceScope device;
  std::vector<uint8_t> buffer(65536);
  for (;;) {
    pollfd fds[2] = {{fd_, POLLIN, 0}, {stopPipe_[0], POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[1].revents != 0) return;
    if ((fds[0].revents & POLLIN) == 0) continue;
    const ssize_t n = ::read(fd_, buffer.data(), buffer.size());
    if (n > 0) deliver(Frame(buffer.begin(), buffer.begin() + n));
  }
}

namespace {

void put32(std::FILE* f, uint32_t v) { std::fwrite(&v, 4, 1, f); }  // host order, as pcap allows
void put16(std::FILE* f, uint16_t v) { std::fwrite(&v, 2, 1, f); }

}  // namespace

PcapWriter::PcapWriter(const std::string& path) {
  file_ = std::fopen(path.c_str(), "wb");
  if (file_ == nullptr) throw std::system_error(errno, std::generic_category(), "pcap " + path);
  put32(file_, 0xa1b23c4d);  // nanosecond time stamps
  put16(file_, 2);
  put16(file_, 4);
  put32(file_, 0);
  put32(file_, 0);
  put32(file_, 65535);
  put32(file_, 1);  // Ethernet
  std::fflush(file_);
}

PcapWriter::~PcapWriter() {
  if (file_ != nullptr) std::fclose(file_);
}

void PcapWriter::write(const uint8_t* data, size_t length, uint64_t timeNs) {
  std::lock_guard<std::mutex> lock(mutex_);
  put32(file_, static_cast<uint32_t>(timeNs / 1000000000u));
  put32(file_, static_cast<uint32_t>(timeNs % 1000000000u));
  put32(file_, static_cast<uint32_t>(length));
  put32(file_, static_cast<uint32_t>(length));
  std::fwrite(data, 1, length, file_);
  std::fflush(file_);
}

RecordedWire::RecordedWire(std::shared_ptr<Wire> inner, std::shared_ptr<PcapWriter> pcap)
    : inner_(std::move(inner)), pcap_(std::move(pcap)) {
  inner_->setReceiver([this](Frame frame) {
    pcap_->write(frame.data(), frame.size(), now_ns());
    deliver(std::move(frame));
  });
}

RecordedWire::~RecordedWire() { inner_->setReceiver(nullptr); }

void RecordedWire::send(const uint8_t* data, size_t length) {
  pcap_->write(data, length, now_ns());
  inner_->send(data, length);
}

}  // namespace sim
