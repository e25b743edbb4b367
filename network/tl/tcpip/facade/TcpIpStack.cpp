#include "network/tl/tcpip/facade/TcpIpStack.h"

#include <array>
#include <cstring>
#include <stdexcept>

#include "cal/eth/EthLink.h"
#include "cal/eth/PhyLink.h"
#include "network/tl/tcpip/NetworkInterface/NetworkInterfaceRaw.h"
#include "network/tl/tcpip/adapter/TargetAdapter.h"

namespace fieldbus::tl::tcpip::facade {

namespace {

// One DNS-SD entry: a length byte and the text; nothing when it does not fit.
std::size_t appendTxtEntry(std::size_t space, uint8_t* destination, const std::string& text) {
  // The length has to fit its single byte, and at least one byte of the space stays free: with 5
  // bytes left, a text of 3 characters takes 4, while one of 4 characters is dropped.
  if (text.size() > 255 || text.size() + 1 >= space) return 0;
  destination[0] = uint8_t(text.size());
  std::memcpy(destination + 1, text.data(), text.size());
  return text.size() + 1;
}

}  // namespace

TcpIpStack::TcpIpStack(const std::string& name, std::shared_ptr<cc::syslog::ILogger> logger)
    : name_(name), logger_(std::move(logger)) {
  adapter_ = std::make_unique<adapter::TargetAdapter>(logger_);
  std::shared_ptr<cal::IEthLink> link = cal::EthLinkFactory::getEthLink(name_);
  auto phy = std::make_unique<cal::PhyLink>(link);
  // The interface receives the adapter by reference, so the adapter has to be built first; as the
  // later member, the interface is also destroyed before it.
  interface_ = std::make_unique<NetworkInterface::NetworkInterfaceRaw>(name_, link, std::move(phy), logger_, *adapter_);
}

TcpIpStack::~TcpIpStack() {
  stopTcpIp();
}

void TcpIpStack::parseManifest(const ProductItems& info) {
  txtEntries_.clear();
  std::string first, second;
  for (const auto& [id, value] : info) {
    if (value.empty()) continue;
    if (id == kHostNameFirst)
      first = value;
    else if (id == kHostNameSecond)
      second = value;
    else
      txtEntries_.push_back(std::to_string(id) + "=" + value);
  }
  hostName_ = first + second;
  if (hostName_.empty()) hostName_ = kInvalidHost;
  if (hostName_.size() > kMdnsLabelMax) {
    // Cut at a character's start, so that a UTF-8 name stays valid.
    std::size_t cut = kMdnsLabelMax;
    while (cut > 0 && (static_cast<unsigned char>(hostName_[cut]) & 0xC0) == 0x80) --cut;
    logger_->log5() << name_ << ": host name of " << hostName_.size() << " bytes cut to " << cut
                    << " bytes: " << hostName_.substr(0, cut);
    hostName_.resize(cut);
  }
}

bool TcpIpStack::startTcpIp(const std::string& defaultHost, const SNetworkInterfaceConfig& config, bool mdns,
                            const ProductItems& info, const std::string& reason) {
  parseManifest(info);
  const std::string host = hostName_.empty() || hostName_ == kInvalidHost ? defaultHost : hostName_;
  if (!adapter_->init(host, {})) throw std::runtime_error("TcpIpStack::start -- Tcp/Ip stack initialization failed");
  if (mdns && !startMDNSServices(reason))
    throw std::runtime_error("TcpIpStack::start -- mDNS service(s) failed to start");
  if (!interface_->start(config)) throw std::runtime_error("TcpIpStack::start -- Network Interface start failed");
  return true;
}

bool TcpIpStack::startMDNSServices(const std::string& reason) {
  std::array<uint8_t, kTxtMax> txt{};
  const std::size_t length = prepareTxtRecord(txt, reason);
  mdnsService_ =
      adapter_->mdnsStart(gsl::span<const uint8_t>(txt.data(), length), hostName_, kServiceType, "", kServicePort);
  return mdnsService_ != nullptr;
}

std::size_t TcpIpStack::prepareTxtRecord(gsl::span<uint8_t> buffer, const std::string& reason) const {
  if (buffer.empty()) return 0;
  std::size_t used = 0;
  auto append = [&](const std::string& text) {
    // A dropped entry adds 0, so a shorter one after it can still go in.
    used += appendTxtEntry(buffer.size() - used, buffer.data() + used, text);
  };
  append("v=1");
  if (!name_.empty()) append("i=" + name_);
  append("t=tcp");
  append("b");
  for (const std::string& entry : txtEntries_) append(entry);
  if (!reason.empty()) append("fr=" + reason);
  return used;
}

void TcpIpStack::stopTcpIp() {
  interface_->stop();
  // The service is stopped through the adapter, hence before deInit.
  if (mdnsService_) adapter_->mdnsStop(mdnsService_);
  adapter_->deInit();
}

bool TcpIpStack::initializeEthLink(cal::eth::eth_addr mac) {
  return interface_->initializeEthLink(mac);
}
void TcpIpStack::poll(unsigned char count) {
  interface_->poll(count);
}
int TcpIpStack::requestMagicPacket() {
  return interface_->requestMagicPacket();
}
bool TcpIpStack::lookForMagicPkt() {
  return interface_->lookForMagicPkt();
}

}  // namespace fieldbus::tl::tcpip::facade
