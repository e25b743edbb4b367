/*
 * Turns a server's reply into a list of options, records an offer in a Client and checks an
 * acknowledgement against that record. serverMessage validates the raw bytes and has walk fill the
 * list, which then goes to takeOffer or compareAck. The list points into the message, so the
 * message vector must stay unchanged while the list is in use. takeOffer expects a cleared Client,
 * and compareAck needs the one it filled. Addresses stay in network byte order, while times are
 * converted with be32.
 */
#include "dhcp_message.h"

#include <cctype>
#include <cstring>

#include "xnet/xnet_port.h"

namespace xnet::dhcp {

// Returning nothing lets callers log and leave in one statement, as in "return log2(text), -1".
void log2(const char* text) {
  xnet_port::WriteLog(2, text);
}

// The casts keep the shift by 24 out of signed int. The bytes 00 00 0E 10 give 3600.
uint32_t be32(const uint8_t* p) {
  return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
}

// Also drops a pending offer, the names and the stored options, but does not touch the retransmit
// timer.
void resetValues(Client& c) {
  const xnet_netif* ni = c.ni;
  const int state = c.state;
  const uint32_t xid = c.xid;
  c = Client{};
  c.ni = const_cast<xnet_netif*>(ni);
  c.state = state;
  c.xid = xid;
}

bool requested(const Client& c, uint8_t code) {
  for (unsigned i = 0; i < c.ni->dhcp_option_count && i < sizeof c.ni->dhcp_options; ++i)
    if (c.ni->dhcp_options[i] == code) return true;
  return false;
}

// The result points into the client's store and loses its meaning after resetValues.
const Stored* storedOption(const Client& c, uint8_t code) {
  for (unsigned i = 0; i < c.stored; ++i)
    if (c.store[i].code == code) return &c.store[i];
  return nullptr;
}

// Needs a message longer than kFixedPart, which serverMessage checks first. On false, out may
// already hold the options read so far.
bool walk(const std::vector<uint8_t>& m, std::vector<Option>& out) {
  struct Region {
    size_t from, end;
  };
  std::vector<Region> regions = {{kFixedPart, m.size()}};
  // Indexed access is needed because the list can grow, and move, inside the loop.
  for (size_t r = 0; r < regions.size(); ++r) {
    for (size_t i = regions[r].from; i < regions[r].end;) {
      const uint8_t code = m[i];
      if (code == 0) {
        ++i;
        continue;
      }
      // The end mark closes this region only; regions added by option 52 are still read.
      if (code == 255) break;
      // The length byte, then the whole value, must lie inside the region. With an end of 300, an
      // option at 296 of length 3 would reach 301 and fails.
      if (i + 1 >= regions[r].end) return false;
      const uint8_t length = m[i + 1];
      if (i + 2 + length > regions[r].end) return false;
      out.push_back({code, length, m.data() + i + 2});
      // Bit 1 adds the file field, bit 2 the server-name field, so a value of 3 reads both in that
      // order. Heeding it in the first region alone keeps these fields from adding regions again.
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
  // The unsigned type matters: std::isalnum is undefined for negative values other than EOF.
  for (unsigned char ch : name)
    if (!std::isalnum(ch) && ch != '-' && ch != '.') return false;
  return true;
}

bool serverMessage(const std::vector<uint8_t>& m, std::vector<Option>& options, uint8_t& type) {
  type = 0;
  // The size test comes first because the tests after it read fixed positions in the message.
  if (m.size() <= kFixedPart || m[0] != 2 || std::memcmp(m.data() + 236, kMagic, 4) != 0 || !walk(m, options))
    return false;
  bool shaped = false;
  for (const Option& o : options)
    if (o.code == 53) {
      // If option 53 occurs more than once, the last one decides. A value of 8 or a length of 2
      // makes the message malformed.
      shaped = o.length == 1 && o.value[0] >= 1 && o.value[0] <= 7;
      type = shaped ? o.value[0] : 0;
    }
  return shaped;
}

// Stops at the first bad length with earlier values already written, so the caller has to reset
// the client on false.
bool takeOffer(Client& c, const std::vector<Option>& options) {
  bool has81 = false;
  // Found in a pass of its own because option 81 may follow options 12 and 15, whose names it
  // replaces.
  for (const Option& o : options) has81 |= o.code == 81;
  c.had81 = has81;
  for (const Option& o : options) {
    switch (o.code) {
      case 1:
        if (o.length != 4) return false;
        std::memcpy(&c.mask, o.value, 4);
        break;
      case 3:
        // The value is a list of 4-byte addresses, of which the first is kept; a length of 6 is
        // refused.
        if (o.length < 4 || o.length % 4) return false;
        std::memcpy(&c.router, o.value, 4);
        break;
      case 6:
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
    // Besides the fields above, requested options are kept raw for xnet_dhcp_option_read and
    // compareAck. The first occurrence is the one stored.
    if (requested(c, o.code) && c.stored < c.store.size() && !storedOption(c, o.code)) {
      if (o.code == 42 && (o.length < 4 || o.length % 4)) return false;
      Stored& s = c.store[c.stored++];
      s.code = o.code;
      // 128 bytes are stored as they are, while 129 become the mark 255 without a value. Lengths
      // from 129 to 254 thus do not occur in the store.
      s.length = o.length > sizeof s.value ? 255 : o.length;
      if (s.length != 255) std::memcpy(s.value, o.value, o.length);
    }
  }
  return true;
}

// Goes through the acknowledgement's own options and stops at the first that fails; an option it
// leaves out is not compared.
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
      // The same mapping as in takeOffer, so a length of 130 is compared as 255 on both sides.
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
        // The second server counts only when the acknowledgement has one, so a single matching
        // address passes even if the offer held two.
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
        // One extra byte is tolerated, as from a trailing zero: for "lan", lengths 3 and 4 pass
        // and the first three bytes are compared.
        if (o.length != c.domain.size() && o.length != c.domain.size() + 1)
          return log2("[DHCP]DHCP_DOMAIN_NM len not matching with offer\n"), 0;
        if (std::memcmp(o.value, c.domain.data(), c.domain.size()) != 0)
          return log2("[DHCP]DHCP_DOMAIN_NM not matching with offer\n"), 0;
        break;
      case 51:
        if (o.length != 4) return log2("[DHCP]DHCP_LEASE_TIME length is invalid\n"), -1;
        // A changed lease time is taken over instead of refused: 3600 offered and 7200
        // acknowledged leave 7200. If the program requested option 51, the raw comparison above
        // has already refused the change.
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
        // Split into local strings so that the offer's names in c stay intact for the comparison.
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

}  // namespace xnet::dhcp
