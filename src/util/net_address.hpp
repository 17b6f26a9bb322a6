#pragma once
// Which network addresses lie outside the machine and its local networks. Transfers to
// addresses that a remote party names (media of platform tasks, catalog voice files) connect
// only to outward ones.
#include <array>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

struct sockaddr;

namespace orvanta::util {

// False for the loopback (127/8), private (10/8, 172.16/12, 192.168/16), shared (100.64/10),
// link-local (169.254/16), multicast (224/4), reserved (240/4, with 255.255.255.255), IETF
// protocol assignment (192.0.0/24), benchmarking (198.18/15) and "this network" (0/8, which
// reaches this host) ranges; true for any other address.
bool is_public_ipv4(const std::array<std::uint8_t, 4>& a);
// False for ::1, ::, unique-local (fc00::/7), link-local (fe80::/10), site-local (fec0::/10),
// multicast (ff00::/8), Teredo (2001::/32) and the local-use translation prefix (64:ff9b:1::/48);
// a form that carries an IPv4 address (see embedded_ipv4) follows that address; true for any
// other address.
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
// IPv6 one stands for must not be one of `local`'s either.
bool is_outward_address(const sockaddr* sa, unsigned len, const LocalAddresses& local);
// The same against the interfaces as they are at this moment (so an address added since
// counts); nothing is outward when they cannot be read.
bool is_outward_address(const sockaddr* sa, unsigned len);

// Whether the socket address is `host` (an IPv4 address, or an IPv6 address in brackets, as a
// URL names them) at `port`. A host name is never an address here, whatever it resolves to.
bool is_literal_endpoint(const sockaddr* sa, unsigned len, std::string_view host, long port);

}  // namespace orvanta::util
