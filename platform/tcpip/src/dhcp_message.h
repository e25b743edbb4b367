// The DHCP client's messages (RFC 2131): the options of a received message, what an offer sets and
// whether an acknowledgement repeats it. Pure logic, apart from the kit's log; the kit's client
// sends, times and binds around it.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "xnet/xnet_netif.h"

namespace xnet::dhcp {

constexpr size_t kFixedPart = 240;  // BOOTP header and the magic cookie
constexpr size_t kMaxMessage = 1500;
constexpr uint8_t kMagic[4] = {99, 130, 83, 99};
enum : uint8_t { kDiscover = 1, kOffer = 2, kRequest = 3, kDecline = 4, kAck = 5, kNak = 6, kRelease = 7 };

struct Stored {
  uint8_t code = 0;
  uint8_t length = 0;  // 255: longer than 128 bytes
  uint8_t value[128] = {};
};

struct Client {
  xnet_netif* ni = nullptr;
  int state = 0;
  uint32_t xid = 0;
  bool offerPending = false;  // waiting for the program's verdict
  uint32_t lease = 0, t1 = 0, t2 = 0;
  uint32_t router = 0, server = 0, offered = 0, mask = 0;
  uint32_t dns[2] = {0, 0};
  std::string host, domain;
  bool hostReceived = false, domainReceived = false, had81 = false;
  std::array<Stored, 8> store{};
  unsigned stored = 0;
};

// One option of a message: its code, length and value inside the message.
struct Option {
  uint8_t code;
  uint8_t length;
  const uint8_t* value;
};
void log2(const char* text);
uint32_t be32(const uint8_t* p);
// The client cleared, keeping its interface, state and transaction.
void resetValues(Client& c);
// Whether the program asked for this option.
bool requested(const Client& c, uint8_t code);
const Stored* storedOption(const Client& c, uint8_t code);
// The options of a message in their order: the options field, then the file and server-name fields
// when the overload option says so. False when an option runs past its field.
bool walk(const std::vector<uint8_t>& m, std::vector<Option>& out);
// The options and type of a server's message; false when it is no well-formed reply.
bool serverMessage(const std::vector<uint8_t>& m, std::vector<Option>& options, uint8_t& type);
// A host name a server may give the card: letters, digits, '-' and '.', below 255 characters.
bool plainHostName(const std::string& name);
// The options of an offer; false for a bad length.
bool takeOffer(Client& c, const std::vector<Option>& options);
// -1 invalid, 0 different, 1 the same as the offer.
int compareAck(Client& c, const std::vector<Option>& options);

}  // namespace xnet::dhcp
