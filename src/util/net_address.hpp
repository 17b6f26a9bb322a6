#pragma once
// Which network addresses lie outside the machine and its local networks. Transfers to
// addresses that a remote party names (media of platform tasks, catalog voice files) connect
// only to outward ones.
#include <array>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "util/net_route.hpp"

struct sockaddr;

namespace orvanta::util {

// Whether an address is globally reachable by the IANA IPv4 and IPv6 Special-Purpose Address
// Registries: false inside any block whose "Globally Reachable" is False or N/A there (the most
// specific block holding the address decides, so 2001:3::/32 inside 2001::/23 is reachable),
// and inside the multicast blocks and IPv6 site-local; true for any other address. The table,
// with its source, is in net_address.cpp. Among others: loopback, private, shared, link-local,
// documentation (192.0.2/24, 198.51.100/24, 203.0.113/24, 2001:db8::/32, 3fff::/20),
// benchmarking, reserved, discard-only, ORCHID, SRv6 SIDs, IPv4-mapped (::ffff:0:0/96), 6to4
// (2002::/16) and Teredo (2001::/32) are not.
bool is_public_ipv4(const std::array<std::uint8_t, 4>& a);
// The same for IPv6; besides, a form that carries an IPv4 address and is not refused whole
// (64:ff9b::/96, the IPv4-compatible ::a.b.c.d, the IPv4-translated ::ffff:0:a.b.c.d) follows
// that address.
bool is_public_ipv6(const std::array<std::uint8_t, 16>& a);
// The IPv4 address an IPv6 address stands for: IPv4-mapped (::ffff:a.b.c.d), IPv4-compatible
// (::a.b.c.d), IPv4-translated (::ffff:0:a.b.c.d), the well-known translation prefix
// (64:ff9b::a.b.c.d, which a NAT64 gateway turns into a.b.c.d) and 6to4 (2002:AABB:CCDD::/48,
// the site behind a.b.c.d); none for any other address.
std::optional<std::array<std::uint8_t, 4>> embedded_ipv4(const std::array<std::uint8_t, 16>& a);
// An AF_INET or AF_INET6 socket address of `len` bytes; anything else (another family, a length
// too short for its family) is not public.
bool is_public_address(const sockaddr* sa, unsigned len);

// The addresses of this machine's interfaces: a connection to any of them is delivered here,
// whatever range it lies in, to services listening on every address.
struct LocalAddresses {
  struct Link {
    std::array<std::uint8_t, 16> address;
    std::array<std::uint8_t, 16> mask;
  };
  std::vector<std::array<std::uint8_t, 4>> ipv4;
  std::vector<std::array<std::uint8_t, 16>> ipv6;
  // The on-link prefixes of the IPv6 addresses (address and netmask): the other hosts of the
  // interfaces' links.
  std::vector<Link> ipv6_links;
};
// The interfaces' addresses as they are now; none when they cannot be read.
std::optional<LocalAddresses> local_addresses();

// Whether a connection to this address leaves the machine for the public network: a public
// address that is none of `local`'s and, for IPv6, on none of its links; the IPv4 address an
// IPv6 one stands for must not be one of `local`'s either. This alone does not ask the kernel.
bool is_outward_address(const sockaddr* sa, unsigned len, const LocalAddresses& local);
// The same against the interfaces as they are at this moment (so an address added since
// counts), and the kernel's route to the address as it is at this moment (util::kernel_route, as
// a TCP connection of this process to that address and port would take it):
// outward only when the route goes through a router or over a link without neighbours of its
// own; a `local`, `broadcast`, `unreachable`, `blackhole` or `prohibit` route, a directly
// connected one (a host on one of the machine's links, whatever its prefix or the machine's own
// address's) or no route at all make it inward. The IPv4 address an IPv6 one stands for is
// inward as well when the machine reaches it on a link of its own. Nothing is outward when the
// interfaces or the routes cannot be read.
bool is_outward_address(const sockaddr* sa, unsigned len);

// The same for a TCP connection to `peer` from `local`, its own end (getsockname): the route
// is asked of the connection actually made, source address and port included, so rules of the
// policy database that route on them count. `local` is null before the connection exists.
struct ConnectionJudgement {
  bool outward = false;
  // Outward through a router the route names: that router may itself answer for the address
  // (its public address, seen from inside), which only asking it tells (util::first_hop).
  bool through_gateway = false;
  // The connection's own address on that route; before it exists, the one the kernel chose.
  std::optional<IpEndpoint> source;
};
ConnectionJudgement judge_connection(const sockaddr* peer, unsigned peer_len, const sockaddr* local = nullptr,
                                     unsigned local_len = 0);

// Whether the socket address is `host` (an IPv4 address, or an IPv6 address in brackets, as a
// URL names them) at `port`. A host name is never an address here, whatever it resolves to.
bool is_literal_endpoint(const sockaddr* sa, unsigned len, std::string_view host, long port);

}  // namespace orvanta::util
