/*
 * Received bytes become a list of options here, and those options fill or check the Client record
 * that the whole exchange shares. serverMessage validates a reply through walk, whose Option
 * entries point into the message, so the message must outlive them unchanged. takeOffer copies an
 * offer's values into the Client; compareAck holds an acknowledgement against those copies and so
 * needs takeOffer to have run first. buildMessage goes the other way, from the Client and its
 * interface record to bytes. The functions at the end turn lease and retry rules into waits and
 * keep no state.
 */
#include "dhcp_message.h"

#include <algorithm>
#include <cctype>
#include <cstring>

#include "xnet/xnet_dhcp.h"
#include "xnet/xnet_port.h"

namespace xnet::dhcp {

void log2(const char* text) {
  xnet_port::WriteLog(2, text);
}

// Shifts make the result independent of the processor's byte order: 0, 1, 81, 128 gives 65536 +
// 20736 + 128 = 86400. Lease times are read this way; addresses are copied as they are and stay in
// network order.
uint32_t be32(const uint8_t* p) {
  return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
}

void resetValues(Client& c) {
  // The copy must come before the clearing, as the kept fields are read back from it. Fields not
  // listed below fall back to their defaults, rebindAt and expireAt included.
  const Client kept = c;
  c = Client{};
  c.ni = kept.ni;
  c.state = kept.state;
  c.xid = kept.xid;
  c.interval = kept.interval;
  c.begun = kept.begun;
  c.requestedAt = kept.requestedAt;
  c.due = kept.due;
}

bool requested(const Client& c, uint8_t code) {
  // The size of the array bounds the loop too, so a count larger than the array can't lead past
  // its end.
  for (unsigned i = 0; i < c.ni->dhcp_option_count && i < sizeof c.ni->dhcp_options; ++i)
    if (c.ni->dhcp_options[i] == code) return true;
  return false;
}

// The result points into c.store, so it holds until resetValues clears the client.
const Stored* storedOption(const Client& c, uint8_t code) {
  for (unsigned i = 0; i < c.stored; ++i)
    if (c.store[i].code == code) return &c.store[i];
  return nullptr;
}

// Expects a message longer than kFixedPart, as the extra regions lie at fixed places in the
// header. On false, out may already hold the options before the bad one.
bool walk(const std::vector<uint8_t>& m, std::vector<Option>& out) {
  struct Region {
    size_t from, end;
  };
  std::vector<Region> regions = {{kFixedPart, m.size()}};
  // The list grows while it is walked, so the loop goes by index; an iterator could dangle after
  // push_back.
  for (size_t r = 0; r < regions.size(); ++r) {
    for (size_t i = regions[r].from; i < regions[r].end;) {
      const uint8_t code = m[i];
      if (code == 0) {
        ++i;
        continue;
      }
      // Ends this region, not the message: an overloaded field may still follow.
      if (code == 255) break;
      // First the length byte must exist, then the value must end within the region. With i at 290
      // and the end at 300, a length of 8 fits exactly and 9 is refused.
      if (i + 1 >= regions[r].end) return false;
      const uint8_t length = m[i + 1];
      if (i + 2 + length > regions[r].end) return false;
      out.push_back({code, length, m.data() + i + 2});
      // Overload counts in the options field alone, so a 52 inside the file or server-name field
      // can't queue the regions again. A value of 3 opens both, the file field first.
      if (code == 52 && length == 1 && r == 0) {
        if (m[i + 2] & 1) regions.push_back({108, 236});
        if (m[i + 2] & 2) regions.push_back({44, 108});
      }
      i += 2 + size_t(length);
    }
  }
  return true;
}

bool plainHostName(const std::string& name) {
  if (name.empty() || name.size() >= 255) return false;
  // The unsigned type matters: isalnum is undefined for the negative values a plain char may hold.
  for (unsigned char ch : name)
    if (!std::isalnum(ch) && ch != '-' && ch != '.') return false;
  return true;
}

bool serverMessage(const std::vector<uint8_t>& m, std::vector<Option>& options, uint8_t& type) {
  type = 0;
  // The length test has to come first, as the others read header bytes up to 239 and walk relies
  // on it.
  if (m.size() <= kFixedPart || m[0] != 2 || std::memcmp(m.data() + 236, kMagic, 4) != 0 || !walk(m, options))
    return false;
  // Stays false without an option 53. If there are several, the last decides both the type and the
  // verdict.
  bool shaped = false;
  for (const Option& o : options)
    if (o.code == 53) {
      shaped = o.length == 1 && o.value[0] >= 1 && o.value[0] <= 7;
      type = shaped ? o.value[0] : 0;
    }
  return shaped;
}

// Fills the client as it goes, so on false the values before the bad option are already set. A
// field whose option is absent keeps its earlier value.
bool takeOffer(Client& c, const std::vector<Option>& options) {
  bool has81 = false;
  // Needs a pass of its own, since option 81 overrides 12 and 15 but may come after them.
  for (const Option& o : options) has81 |= o.code == 81;
  c.had81 = has81;
  for (const Option& o : options) {
    switch (o.code) {
      case 1:
        if (o.length != 4) return false;
        std::memcpy(&c.mask, o.value, 4);
        break;
      case 3:
        if (o.length < 4 || o.length % 4) return false;
        std::memcpy(&c.router, o.value, 4);
        break;
      case 6:
        // The first two servers are kept; with one in the offer, dns[1] isn't touched.
        if (o.length < 4 || o.length % 4) return false;
        std::memcpy(&c.dns[0], o.value, 4);
        if (o.length >= 8) std::memcpy(&c.dns[1], o.value + 4, 4);
        break;
      case 12:
        if (!has81) c.host.assign(reinterpret_cast<const char*>(o.value), o.length), c.hostReceived = true;
        break;
      case 15:
        if (!has81) c.domain.assign(reinterpret_cast<const char*>(o.value), o.length), c.domainReceived = true;
        break;
      case 51:
        if (o.length != 4) return false;
        c.lease = be32(o.value);
        break;
      case 52:
        if (o.length != 1) return false;
        break;
      case 54:
        if (o.length != 4) return false;
        std::memcpy(&c.server, o.value, 4);
        break;
      case 58:
        if (o.length != 4) return false;
        c.t1 = be32(o.value);
        break;
      case 59:
        if (o.length != 4) return false;
        c.t2 = be32(o.value);
        break;
      case 81:
        // The name follows three flag bytes.
        if (o.length < 3) return false;
        xnet_port::splitFQDN(reinterpret_cast<const char*>(o.value + 3), o.length - 3u, c.host, c.domain);
        c.hostReceived = !c.host.empty();
        c.domainReceived = !c.domain.empty();
        break;
      default:
        break;
    }
    if (requested(c, o.code) && c.stored < c.store.size() && !storedOption(c, o.code)) {
      if (o.code == 42 && (o.length < 4 || o.length % 4)) return false;
      Stored& s = c.store[c.stored++];
      s.code = o.code;
      // Up to 128 bytes are stored whole. A longer value, say 200 bytes, leaves just the mark 255,
      // which no stored length can equal.
      s.length = o.length > sizeof s.value ? 255 : o.length;
      if (s.length != 255) std::memcpy(s.value, o.value, o.length);
    }
  }
  return true;
}

// Walks the acknowledgement's options, so one that only the offer had doesn't count as a
// difference. The first option that fails decides the result.
int compareAck(Client& c, const std::vector<Option>& options) {
  bool has81 = false;
  for (const Option& o : options) has81 |= o.code == 81;
  for (const Option& o : options) {
    if (requested(c, o.code)) {
      const Stored* s = storedOption(c, o.code);
      if (!s) {
        log2("Requested option not received in offer but received in ACK, hence discarding ACK");
        return 0;
      }
      // The same 128-byte rule as in takeOffer: 200 bytes become 255 here too. For two such values
      // the marks are all that is compared, as no bytes were stored.
      if (s->length != (o.length > 128 ? 255 : o.length)) {
        log2("Requested option length not matching\n");
        return 0;
      }
      if (s->length != 255 && std::memcmp(s->value, o.value, o.length) != 0) {
        log2("Requested option data not matching\n");
        return 0;
      }
      if (o.code == 42 && (o.length < 4 || o.length % 4)) {
        log2("NTP_SRV option length is invalid");
        return -1;
      }
    }
    uint32_t word = 0;
    switch (o.code) {
      case 1:
        // log2 returns nothing; the comma makes the number after it the result. Here and below, a
        // malformed length gives -1 and a value unlike the offer's gives 0.
        if (o.length != 4) return log2("DHCP_SUBNET_MSK length is invalid"), -1;
        std::memcpy(&word, o.value, 4);
        if (word != c.mask) return log2("DHCP_SUBNET_MSK not matching with DHCP offer"), 0;
        break;
      case 3:
        if (o.length < 4 || o.length % 4) return log2("[DHCP]DHCP_ROUTER_IP length is invalid\n"), -1;
        std::memcpy(&word, o.value, 4);
        if (word != c.router) return log2("[DHCP]DHCP_ROUTER_IP option not matching with offer\n"), 0;
        break;
      case 6: {
        if (o.length < 4 || o.length % 4) return log2("DHCP_DNS_SVR length is invalid"), -1;
        uint32_t second = 0;
        std::memcpy(&word, o.value, 4);
        if (o.length >= 8) std::memcpy(&second, o.value + 4, 4);
        // The second server counts when the acknowledgement carries one, so a single matching
        // first server passes.
        if (word != c.dns[0] || (o.length >= 8 && second != c.dns[1]))
          return log2("DHCP_DNS_SVR not matching with offer"), 0;
        break;
      }
      case 12:
        if (has81) break;
        if (o.length == 0) return log2("DHCP_HOST_NAME length is invalid"), -1;
        if (std::string(reinterpret_cast<const char*>(o.value), o.length) != c.host)
          return log2("DHCP_HOST_NAME not matching with offer"), 0;
        break;
      case 15:
        if (has81) break;
        if (o.length == 0) return log2("[DHCP]DHCP_DOMAIN_NM length is invalid\n"), -1;
        // One extra byte is let through, such as a terminating zero: after an offer of "lan",
        // lengths 3 and 4 pass, and the comparison covers the first three bytes.
        if (o.length != c.domain.size() && o.length != c.domain.size() + 1)
          return log2("[DHCP]DHCP_DOMAIN_NM len not matching with offer\n"), 0;
        if (std::memcmp(o.value, c.domain.data(), c.domain.size()) != 0)
          return log2("[DHCP]DHCP_DOMAIN_NM not matching with offer\n"), 0;
        break;
      case 51:
        if (o.length != 4) return log2("[DHCP]DHCP_LEASE_TIME length is invalid\n"), -1;
        // A different lease is accepted and replaces the offer's. The change stays even if a later
        // option ends the comparison.
        if (be32(o.value) != c.lease) {
          xnet_port::WriteLog(4, "[DHCP]DHCP_LEASE_TIME not matching with offer, Using Lease time from DHCP Ack\n");
          c.lease = be32(o.value);
        }
        break;
      case 52:
        if (o.length != 1) return log2("[DHCP]DHCP_OVERLOAD length is invalid\n"), -1;
        break;
      case 54:
        if (o.length != 4) return log2("[DHCP]DHCP_SERVER_ID length is invalid\n"), -1;
        std::memcpy(&word, o.value, 4);
        if (word != c.server) return log2("[DHCP]DHCP_SERVER_ID option not matching with offer\n"), 0;
        break;
      case 58:
        if (o.length != 4) return log2("[DHCP]DHCP_RENEWAL_T1 length is invalid\n"), -1;
        if (be32(o.value) != c.t1) return log2("[DHCP]DHCP_RENEWAL_T1 option not matching with offer\n"), 0;
        break;
      case 59:
        if (o.length != 4) return log2("[DHCP]DHCP_REBIND_T2 length is invalid\n"), -1;
        if (be32(o.value) != c.t2) return log2("[DHCP]DHCP_REBIND_T2 option not matching with offer\n"), 0;
        break;
      case 81: {
        if (o.length < 3) return log2("[DHCP]DHCP_FQDN length is invalid\n"), -1;
        std::string host, domain;
        xnet_port::splitFQDN(reinterpret_cast<const char*>(o.value + 3), o.length - 3u, host, domain);
        if (host.size() != c.host.size()) return log2("[DHCP]DHCP_FQDN hostname len not matching with offer\n"), 0;
        if (domain.size() != c.domain.size())
          return log2("[DHCP]DHCP_FQDN domainname len not matching with offer\n"), 0;
        if (host != c.host) return log2("[DHCP]DHCP_FQDN hostname not matching with offer\n"), 0;
        if (domain != c.domain) return log2("[DHCP]DHCP_FQDN domain name not matching with offer\n"), 0;
        break;
      }
      default:
        break;
    }
  }
  return 1;
}

namespace {

// Bytes an option takes; a value past 255 bytes goes in consecutive options of the same code (RFC 3396).
size_t optionSize(size_t length) {
  // Each piece has two bytes in front: 255 bytes take 257, 256 take 260, and an empty value takes
  // 2.
  return length + 2 * (length ? (length + 254) / 255 : 1);
}

// Appends an option when it fits below the limit with the end option after it; else logs refused.
bool addOption(std::vector<uint8_t>& m, uint8_t code, const std::vector<uint8_t>& value, const char* refused) {
  // Checked for the whole value before the first byte is written, so a refused option leaves the
  // message unchanged.
  if (m.size() + optionSize(value.size()) + 1 > kSendLimit) {
    if (refused) log2(refused);
    return false;
  }
  size_t at = 0;
  // Runs at least once, so an empty value still gets its code and a length of 0. A value of 300
  // bytes goes out as pieces of 255 and 45.
  do {
    const size_t piece = value.size() - at < 255 ? value.size() - at : 255;
    m.push_back(code);
    m.push_back(uint8_t(piece));
    m.insert(m.end(), value.begin() + long(at), value.begin() + long(at + piece));
    at += piece;
  } while (at < value.size());
  return true;
}

std::vector<uint8_t> bytes(const void* data, size_t length) {
  const auto* b = static_cast<const uint8_t*>(data);
  return std::vector<uint8_t>(b, b + length);
}

std::vector<uint8_t> text(const std::string& s) {
  return bytes(s.data(), s.size());
}

}  // namespace

// Options share one limit, so an earlier one takes room from those after it. The result is 300 to
// 544 bytes long.
std::vector<uint8_t> buildMessage(const Client& c, uint8_t type, uint32_t clientAddress, uint16_t seconds,
                                  const std::string& host) {
  const xnet_netif& ni = *c.ni;
  // The header has 16 bytes for the hardware address, from 28 to 43; the fallback to 6 keeps the
  // copy below from running into the server name at 44.
  const uint8_t hlen = ni.hwaddr_len && ni.hwaddr_len <= 16 ? ni.hwaddr_len : 6;
  const bool leaving = type == kDecline || type == kRelease;
  std::vector<uint8_t> m(kFixedPart, 0);
  m[0] = 1, m[1] = 1, m[2] = hlen;
  for (int i = 0; i < 4; ++i) m[4 + size_t(i)] = uint8_t(c.xid >> (24 - 8 * i));
  if (!leaving) m[8] = uint8_t(seconds >> 8), m[9] = uint8_t(seconds);
  if (!clientAddress) m[10] = 0x80;  // answers by broadcast: no address to take them yet
  std::memcpy(m.data() + 12, &clientAddress, 4);
  std::memcpy(m.data() + 28, ni.hwaddr, hlen);
  std::memcpy(m.data() + 236, kMagic, 4);

  addOption(m, 53, {type}, nullptr);
  std::vector<uint8_t> id;
  // The first byte tells the kind: 0 for a configured identifier, 1 for an Ethernet address.
  // strnlen stays inside the array when the text has no terminator.
  if (ni.dhcp_client_id[0]) {
    id.push_back(0);
    const std::vector<uint8_t> t = bytes(ni.dhcp_client_id, strnlen(ni.dhcp_client_id, sizeof ni.dhcp_client_id));
    id.insert(id.end(), t.begin(), t.end());
  } else {
    id.push_back(1);
    id.insert(id.end(), ni.hwaddr, ni.hwaddr + hlen);
  }
  addOption(m, 61, id, nullptr);
  // A request names the server while it answers an offer; sent from another state, as for a
  // renewal, it goes without.
  if ((type == kRequest && c.state == XNET_DHCP_REQUESTING) || leaving) addOption(m, 54, bytes(&c.server, 4), nullptr);
  if (type == kDiscover || type == kRequest) {
    const std::string domain(ni.domain_name, strnlen(ni.domain_name, sizeof ni.domain_name));
    if (!host.empty()) {
      // The server that left the domain out of its offer gets the host alone.
      const bool hostOnly = domain.empty() || (type == kRequest && c.had81 && !c.domainReceived);
      // These are the three bytes that takeOffer and compareAck skip. Host "card" and domain "lan"
      // then give "card.lan", or "card" when hostOnly is set.
      std::vector<uint8_t> fqdn = {1, 0, 0};
      const std::vector<uint8_t> name = text(hostOnly ? host : host + "." + domain);
      fqdn.insert(fqdn.end(), name.begin(), name.end());
      addOption(m, 81, fqdn, "DHCP option: FQDN can't be added due to insufficient buffer");
    }
    if (!domain.empty())
      addOption(m, 15, text(domain), "DHCP option: Domain name can't be added due to insufficient buffer");
    if (!host.empty()) addOption(m, 12, text(host), "DHCP option: Hostname can't be added due to insufficient buffer");
  }
  if (!leaving) {
    const std::vector<uint8_t> standard = {1, 3, 6, 15, 81};
    std::vector<uint8_t> own;
    for (unsigned i = 0; i < ni.dhcp_option_count && i < sizeof ni.dhcp_options; ++i)
      if (std::find(standard.begin(), standard.end(), ni.dhcp_options[i]) == standard.end())
        own.push_back(ni.dhcp_options[i]);
    // Marks where option 55 will start, so that its length byte can be found at list + 1.
    const size_t list = m.size();
    const bool haveStandard =
        addOption(m, 55, standard, "DHCP option: Std param request options can't be added due to insufficient buffer");
    const char* ownRefused = "DHCP option: Param request -user defined options can't be added due to insufficient buffer";
    if (!own.empty() && !haveStandard) {
      // With no standard list to extend, the program's codes need an option 55 of their own.
      addOption(m, 55, own, ownRefused);
    } else if (!own.empty() && m.size() + own.size() + 1 > kSendLimit) {
      log2(ownRefused);
    } else if (!own.empty()) {
      // This works because option 55 is the last thing written so far. Three extra codes raise its
      // length from 5 to 8.
      m.insert(m.end(), own.begin(), own.end());
      m[list + 1] = uint8_t(standard.size() + own.size());
    }
  }
  // An address already in the header rules out the requested-address option.
  if (c.offered && !clientAddress)
    addOption(m, 50, bytes(&c.offered, 4), "DHCP option: Requested address can't be added due to insufficient buffer");
  m.push_back(255);
  if (m.size() < 300) m.resize(300, 0);  // the smallest BOOTP message
  return m;
}

LeaseTimes leaseTimes(uint32_t lease, uint32_t t1, uint32_t t2) {
  // The product needs 64 bits, as lease * 35 passes 32 bits above about 122.7 million seconds. A
  // lease of 86400 gives 43200 and 75600.
  const LeaseTimes half = {lease / 2, uint32_t(uint64_t(lease) * 35 / 40)};
  // A zero time counts as not given and is filled in singly. If the pair is then out of order,
  // both are replaced: with a lease of 86400, t1 80000 and t2 0 make 80000 and 75600, so 43200 and
  // 75600 are used.
  const LeaseTimes given = {t1 ? t1 : half.renew, t2 ? t2 : half.rebind};
  return given.renew > 0 && given.renew < given.rebind && given.rebind < lease ? given : half;
}

uint32_t firstInterval(unsigned ticksPerSecond) {
  return 4 * ticksPerSecond;
}

uint32_t nextInterval(uint32_t interval, unsigned ticksPerSecond) {
  // From firstInterval this gives 4, 8, 16, 32 and 64 seconds, then stays at 64.
  return interval < 64 * ticksPerSecond ? 2 * interval : interval;
}

uint64_t jittered(uint32_t interval, unsigned ticksPerSecond, uint32_t random) {
  // The remainder runs from 0 to two seconds of ticks, and one second is taken off: at 100 ticks,
  // an interval of 400 becomes 300 to 500. The interval must be at least one second, or the
  // unsigned result could wrap.
  const uint64_t span = 2 * uint64_t(ticksPerSecond) + 1;
  return uint64_t(interval) + random % span - ticksPerSecond;
}

uint64_t untilResend(uint64_t now, uint64_t deadline, unsigned ticksPerSecond) {
  // Must come before the subtraction, which would wrap once the deadline has passed.
  if (now >= deadline) return 0;
  const uint64_t left = deadline - now, floor = 60 * uint64_t(ticksPerSecond);
  // With 1000 s left the wait is 500 s, with 100 s left it is 60 s, and with 40 s left it is 40 s.
  const uint64_t wait = left / 2 > floor ? left / 2 : floor;
  return wait < left ? wait : left;
}

}  // namespace xnet::dhcp
