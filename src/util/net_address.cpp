#include "util/net_address.hpp"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "util/net_route.hpp"

namespace orvanta::util {

namespace {

using V4 = std::array<std::uint8_t, 4>;
using V6 = std::array<std::uint8_t, 16>;

// A socket address of either family, read from its bytes; `family` is 0 for anything else.
struct Decoded {
  int family = 0;
  V4 v4{};
  V6 v6{};
  long port = 0;
};

Decoded decode(const sockaddr* sa, unsigned len) {
  Decoded d;
  const auto e = IpEndpoint::from(sa, len);
  if (!e) return d;
  d.family = e->family;
  d.port = e->port;
  if (e->family == AF_INET)
    std::copy_n(e->address.begin(), 4, d.v4.begin());
  else
    d.v6 = e->address;
  return d;
}

bool zero(const V6& a, std::size_t from, std::size_t to) {
  return std::all_of(a.begin() + from, a.begin() + to, [](std::uint8_t b) { return b == 0; });
}

V4 v4_at(const V6& a, std::size_t at) { return {a[at], a[at + 1], a[at + 2], a[at + 3]}; }

bool on_link(const V6& a, const LocalAddresses::Link& link) {
  for (std::size_t i = 0; i < 16; ++i)
    if ((a[i] & link.mask[i]) != (link.address[i] & link.mask[i])) return false;
  return true;
}

bool is_local_v4(const V4& a, const LocalAddresses& local) {
  return std::find(local.ipv4.begin(), local.ipv4.end(), a) != local.ipv4.end();
}

bool is_local_v6(const V6& a, const LocalAddresses& local) {
  if (std::find(local.ipv6.begin(), local.ipv6.end(), a) != local.ipv6.end()) return true;
  if (std::any_of(local.ipv6_links.begin(), local.ipv6_links.end(), [&](const auto& l) { return on_link(a, l); }))
    return true;
  const auto inner = embedded_ipv4(a);
  return inner && is_local_v4(*inner, local);
}

// One interface's address (and, for IPv6, its link) into `out`.
void add_interface_address(const ifaddrs& ifa, LocalAddresses& out) {
  if (!ifa.ifa_addr) return;
  if (ifa.ifa_addr->sa_family == AF_INET) {
    out.ipv4.push_back(decode(ifa.ifa_addr, sizeof(sockaddr_in)).v4);
  } else if (ifa.ifa_addr->sa_family == AF_INET6) {
    const V6 a = decode(ifa.ifa_addr, sizeof(sockaddr_in6)).v6;
    out.ipv6.push_back(a);
    if (ifa.ifa_netmask && ifa.ifa_netmask->sa_family == AF_INET6)
      out.ipv6_links.push_back({a, decode(ifa.ifa_netmask, sizeof(sockaddr_in6)).v6});
  }
}

// An address block and whether the registry calls it globally reachable.
struct Block {
  const char* prefix;
  unsigned length;
  bool reachable;
};

// Every entry of the IANA IPv4 and IPv6 Special-Purpose Address Registries
// (https://www.iana.org/assignments/iana-ipv4-special-registry and
// https://www.iana.org/assignments/iana-ipv6-special-registry, as they stand in 2025), with its
// "Globally Reachable" column: False and N/A are both not reachable. Blocks nest (2001::/23 holds
// 2001:3::/32, 192.0.0.0/24 holds 192.0.0.9/32); the most specific block holding an address
// decides. After them, from the IANA IPv4 and IPv6 Address Space registries, the blocks that are
// not unicast: multicast in both families and the deprecated IPv6 site-local block. An address
// in no block is globally reachable.
constexpr Block kBlocks[] = {
    // IPv4 Special-Purpose Address Registry.
    {"0.0.0.0", 8, false},          // "This network"
    {"0.0.0.0", 32, false},         // "This host on this network"
    {"10.0.0.0", 8, false},         // Private-Use
    {"100.64.0.0", 10, false},      // Shared Address Space
    {"127.0.0.0", 8, false},        // Loopback
    {"169.254.0.0", 16, false},     // Link Local
    {"172.16.0.0", 12, false},      // Private-Use
    {"192.0.0.0", 24, false},       // IETF Protocol Assignments
    {"192.0.0.0", 29, false},       // IPv4 Service Continuity Prefix
    {"192.0.0.8", 32, false},       // IPv4 dummy address
    {"192.0.0.9", 32, true},        // Port Control Protocol Anycast
    {"192.0.0.10", 32, true},       // Traversal Using Relays around NAT Anycast
    {"192.0.0.170", 32, false},     // NAT64/DNS64 Discovery
    {"192.0.0.171", 32, false},     // NAT64/DNS64 Discovery
    {"192.0.2.0", 24, false},       // Documentation (TEST-NET-1)
    {"192.31.196.0", 24, true},     // AS112-v4
    {"192.52.193.0", 24, true},     // AMT
    {"192.88.99.0", 24, false},     // Deprecated (6to4 Relay Anycast): N/A
    {"192.168.0.0", 16, false},     // Private-Use
    {"192.175.48.0", 24, true},     // Direct Delegation AS112 Service
    {"198.18.0.0", 15, false},      // Benchmarking
    {"198.51.100.0", 24, false},    // Documentation (TEST-NET-2)
    {"203.0.113.0", 24, false},     // Documentation (TEST-NET-3)
    {"240.0.0.0", 4, false},        // Reserved
    {"255.255.255.255", 32, false}, // Limited Broadcast
    // IPv6 Special-Purpose Address Registry.
    {"::1", 128, false},              // Loopback Address
    {"::", 128, false},               // Unspecified Address
    {"::ffff:0:0", 96, false},        // IPv4-mapped Address
    {"64:ff9b::", 96, true},          // IPv4-IPv6 Translation
    {"64:ff9b:1::", 48, false},       // IPv4-IPv6 Translation (local use)
    {"100::", 64, false},             // Discard-Only Address Block
    {"100:0:0:1::", 64, false},       // Dummy IPv6 Prefix
    {"2001::", 23, false},            // IETF Protocol Assignments
    {"2001::", 32, false},            // TEREDO: N/A
    {"2001:1::1", 128, true},         // Port Control Protocol Anycast
    {"2001:1::2", 128, true},         // Traversal Using Relays around NAT Anycast
    {"2001:1::3", 128, true},         // DNS-SD Service Registration Protocol Anycast
    {"2001:2::", 48, false},          // Benchmarking
    {"2001:3::", 32, true},           // AMT
    {"2001:4:112::", 48, true},       // AS112-v6
    {"2001:10::", 28, false},         // Deprecated (previously ORCHID)
    {"2001:20::", 28, true},          // ORCHIDv2
    {"2001:30::", 28, true},          // Drone Remote ID Protocol Entity Tags (DETs)
    {"2001:db8::", 32, false},        // Documentation
    {"2002::", 16, false},            // 6to4: N/A
    {"2620:4f:8000::", 48, true},     // Direct Delegation AS112 Service
    {"3fff::", 20, false},            // Documentation
    {"5f00::", 16, false},            // Segment Routing (SRv6) SIDs
    {"fc00::", 7, false},             // Unique-Local
    {"fe80::", 10, false},            // Link-Local Unicast
    // Address Space registries: not unicast, or no longer.
    {"224.0.0.0", 4, false},  // IPv4 multicast
    {"ff00::", 8, false},     // IPv6 multicast
    {"fec0::", 10, false},    // IPv6 site-local (deprecated)
};

struct ParsedBlock {
  int family;
  V6 bytes;  // an IPv4 block in the first four
  unsigned length;
  bool reachable;
};

std::vector<ParsedBlock> parse_blocks() {
  std::vector<ParsedBlock> out;
  for (const Block& b : kBlocks) {
    ParsedBlock p{AF_INET, {}, b.length, b.reachable};
    if (::inet_pton(AF_INET, b.prefix, p.bytes.data()) != 1) {
      p.family = AF_INET6;
      if (::inet_pton(AF_INET6, b.prefix, p.bytes.data()) != 1) std::abort();  // a typo in the table
    }
    out.push_back(p);
  }
  return out;
}

bool in_block(const std::uint8_t* a, const ParsedBlock& b) {
  const unsigned whole = b.length / 8, rest = b.length % 8;
  if (std::memcmp(a, b.bytes.data(), whole) != 0) return false;
  if (rest == 0) return true;
  const auto mask = static_cast<std::uint8_t>(0xff << (8 - rest));
  return (a[whole] & mask) == (b.bytes[whole] & mask);
}

// Whether the registries call the address (4 or 16 bytes, as `family` says) globally reachable.
bool globally_reachable(int family, const std::uint8_t* a) {
  static const std::vector<ParsedBlock> blocks = parse_blocks();
  const ParsedBlock* best = nullptr;
  for (const ParsedBlock& b : blocks)
    if (b.family == family && in_block(a, b) && (!best || b.length > best->length)) best = &b;
  return !best || best->reachable;
}

// The route of a connection to this address (from `local` once it exists) when the kernel's
// routes take it beyond the machine's links; none otherwise.
std::optional<Route> routed_beyond(const Decoded& d, std::optional<IpEndpoint> local) {
  RouteQuery q;
  q.destination.family = d.family;
  q.destination.port = static_cast<std::uint16_t>(d.port);
  if (d.family == AF_INET) std::copy(d.v4.begin(), d.v4.end(), q.destination.address.begin());
  else if (d.family == AF_INET6) q.destination.address = d.v6;
  else return std::nullopt;
  q.source = local;
  Route route = kernel_route(q);
  if (route.kind != RouteKind::Beyond) return std::nullopt;
  if (d.family == AF_INET) return route;
  // A translator or relay hands the IPv4 address on: one that this machine reaches on a link of
  // its own is that link's host, wherever the translator stands. No IPv4 route (an IPv6-only
  // machine) says nothing of it.
  const auto inner = embedded_ipv4(d.v6);
  if (inner && kernel_route(*inner) == RouteKind::Inward) return std::nullopt;
  return route;
}

}  // namespace

bool is_public_ipv4(const std::array<std::uint8_t, 4>& a) { return globally_reachable(AF_INET, a.data()); }

std::optional<std::array<std::uint8_t, 4>> embedded_ipv4(const std::array<std::uint8_t, 16>& a) {
  if (zero(a, 0, 10) && a[10] == 0xff && a[11] == 0xff) return v4_at(a, 12);  // ::ffff:a.b.c.d
  if (zero(a, 0, 12)) return v4_at(a, 12);                                    // ::a.b.c.d, ::, ::1
  if (zero(a, 0, 8) && a[8] == 0xff && a[9] == 0xff && a[10] == 0 && a[11] == 0) return v4_at(a, 12);
  if (a[0] == 0x00 && a[1] == 0x64 && a[2] == 0xff && a[3] == 0x9b && zero(a, 4, 12)) return v4_at(a, 12);
  if (a[0] == 0x20 && a[1] == 0x02) return v4_at(a, 2);  // 2002::/16
  return std::nullopt;
}

bool is_public_ipv6(const std::array<std::uint8_t, 16>& a) {
  if (!globally_reachable(AF_INET6, a.data())) return false;
  // 64:ff9b::/96, ::a.b.c.d and ::ffff:0:a.b.c.d (::ffff:0:0/96 and 2002::/16 are in the table).
  if (const auto inner = embedded_ipv4(a)) return is_public_ipv4(*inner);
  return true;
}

bool is_public_address(const sockaddr* sa, unsigned len) {
  const Decoded d = decode(sa, len);
  if (d.family == AF_INET) return is_public_ipv4(d.v4);
  if (d.family == AF_INET6) return is_public_ipv6(d.v6);
  return false;
}

std::optional<LocalAddresses> local_addresses() {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return std::nullopt;
  LocalAddresses out;
  for (const ifaddrs* ifa = list; ifa; ifa = ifa->ifa_next) add_interface_address(*ifa, out);
  ::freeifaddrs(list);
  return out;
}

bool is_outward_address(const sockaddr* sa, unsigned len, const LocalAddresses& local) {
  const Decoded d = decode(sa, len);
  if (d.family == AF_INET) return is_public_ipv4(d.v4) && !is_local_v4(d.v4, local);
  if (d.family == AF_INET6) return is_public_ipv6(d.v6) && !is_local_v6(d.v6, local);
  return false;
}

ConnectionJudgement judge_connection(const sockaddr* peer, unsigned peer_len, const sockaddr* local, unsigned local_len) {
  ConnectionJudgement out;
  if (!is_public_address(peer, peer_len)) return out;
  const auto addresses = local_addresses();
  if (!addresses || !is_outward_address(peer, peer_len, *addresses)) return out;
  const auto own = IpEndpoint::from(local, local_len);
  if (local && !own) return out;
  const auto route = routed_beyond(decode(peer, peer_len), own);
  if (!route) return out;
  out.outward = true;
  out.through_gateway = route->gateway;
  out.source = route->source;
  return out;
}

bool is_outward_address(const sockaddr* sa, unsigned len) { return judge_connection(sa, len, nullptr, 0).outward; }

bool is_literal_endpoint(const sockaddr* sa, unsigned len, std::string_view host, long port) {
  const Decoded d = decode(sa, len);
  if (d.family == 0 || d.port != port) return false;
  if (d.family == AF_INET) {
    V4 want{};
    return ::inet_pton(AF_INET, std::string(host).c_str(), want.data()) == 1 && want == d.v4;
  }
  if (host.size() < 2 || host.front() != '[' || host.back() != ']') return false;
  V6 want{};
  const std::string inside(host.substr(1, host.size() - 2));
  return ::inet_pton(AF_INET6, inside.c_str(), want.data()) == 1 && want == d.v6;
}

}  // namespace orvanta::util
