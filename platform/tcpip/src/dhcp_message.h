// The DHCP client's messages (RFC 2131): the options of a received message, what an offer sets,
// whether an acknowledgement repeats it, the messages the client sends and how long it waits. Pure
// logic, apart from the kit's log; the kit's client sends, times and binds around it.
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
constexpr size_t kSendLimit = 544;  // what the client sends, from a buffer of 580 bytes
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
  uint32_t lease = 0, t1 = 0, t2 = 0;  // seconds, as the server gave them
  uint32_t interval = 0;                // retransmission in selecting and requesting, ticks
  uint64_t begun = 0;                   // tick the exchange began (elapsed seconds)
  uint64_t requestedAt = 0;             // tick of the exchange's first request: the lease starts there
  uint64_t rebindAt = 0, expireAt = 0, due = 0;  // ticks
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
// The client cleared, keeping its interface, state, transaction and timing.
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

// A message of the client: type, the client address (network order, 0 for none), elapsed seconds
// and the card's host name; options that do not fit in kSendLimit are left out with their line.
std::vector<uint8_t> buildMessage(const Client& c, uint8_t type, uint32_t clientAddress, uint16_t seconds,
                                  const std::string& host);

// Renewal (T1) and rebinding (T2) times in seconds: the server's when 0 < T1 < T2 < lease, else
// half and 35/40 of the lease.
struct LeaseTimes {
  uint32_t renew, rebind;
};
LeaseTimes leaseTimes(uint32_t lease, uint32_t t1, uint32_t t2);
constexpr uint32_t kInfiniteLease = 0xFFFFFFFFu;
// Selecting and requesting: the first wait (4 s), and the next one (doubled while below 64 s), in ticks.
uint32_t firstInterval(unsigned ticksPerSecond);
uint32_t nextInterval(uint32_t interval, unsigned ticksPerSecond);
// An interval with an offset of up to one second either way, from a random number.
uint64_t jittered(uint32_t interval, unsigned ticksPerSecond, uint32_t random);
// Renewing and rebinding: ticks until the next request, half of what remains until the deadline but
// at least 60 s, and never past the deadline.
uint64_t untilResend(uint64_t now, uint64_t deadline, unsigned ticksPerSecond);

}  // namespace xnet::dhcp
